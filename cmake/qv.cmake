# Shared build helpers. Every module lives in src/<name>/ with its own CMakeLists.txt,
# every suite in tests/<name>/; the parent lists pick them up by globbing, so adding a
# module never edits a shared file.

set(QV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# qv_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(qv_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# qv_test(<target> LABEL unit|integration|e2e SOURCES ... [DEPS ...] [TIMEOUT s] [SERIAL])
# One GoogleTest binary; every TEST becomes a CTest case carrying the label.
function(qv_test target)
  cmake_parse_arguments(A "SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(props LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
endfunction()

# Includes every immediate subdirectory of the current source dir that has a CMakeLists.txt.
macro(qv_add_subdirectories)
  file(GLOB _qv_children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qv_children)
  foreach(_qv_child ${_qv_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_child}/CMakeLists.txt)
      add_subdirectory(${_qv_child})
    endif()
  endforeach()
endmacro()

# qv_check_no_sqlite_exports(<target>): a unit test that fails when the linked program
# exports SQLite symbols, which would let the system libsqlite3 loaded by WebKit bind to our
# SQLCipher copy (or the reverse).
function(qv_check_no_sqlite_exports target)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${target}_exports_no_sqlite
    COMMAND sh -c "! nm -D --defined-only \"$1\" | grep -E ' (sqlite3|sqlcipher)_'" sh $<TARGET_FILE:${target}>)
  set_tests_properties(${target}_exports_no_sqlite PROPERTIES LABELS unit)
endfunction()
