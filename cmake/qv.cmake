# Shared build helpers. Every module lives in src/<name>/ with its own CMakeLists.txt,
# every suite in tests/<name>/; the parent lists pick them up by globbing, so adding a
# module never edits a shared file.

set(QV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Sanitizer builds (build/asan, build/fuzz): every target, third-party code included, so that
# a fault is caught wherever our data goes. Any UBSan finding aborts (no recovery), so a test
# that meets one fails.
if(QV_FUZZ)
  set(QV_SANITIZE ON)
endif()
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
# Build speed. Every target is compiled with -pthread, as the pkg-config flags of GLib,
# GMime and FUSE ask anyway, so that one precompiled header fits nearly every target.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
# A faster linker when the machine has one (scripts/setup installs lld).
option(QV_LLD "Link with lld when it is installed" ON)
if(QV_LLD)
  find_program(QV_LD_LLD ld.lld)
  if(QV_LD_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
# Lighter debug info: the sanitizer trees need line tables for their reports only; the
# debug tree keeps full debug info in .dwo files beside the objects, which the linker skips,
# unless QV_DEBUG_INFO=lines (the test command on CI: a tree built to be run once, whose
# crash reports still name files and lines), which compiles in about a sixth less time.
set(QV_DEBUG_INFO full CACHE STRING "Debug info of a Debug build: full (in .dwo files) or lines")
set_property(CACHE QV_DEBUG_INFO PROPERTY STRINGS full lines)
if(QV_SANITIZE)
  add_compile_options(-g1)
  # The test programs themselves (GoogleTest cases, heavy on templates and cheap to run)
  # are compiled without optimisation and without line tables: the sanitizers check them
  # the same and a report still names each test's functions, and they build in well under
  # two thirds of the time. The code under test keeps -O1 and its line tables.
  set(QV_TEST_COMPILE_OPTIONS -O0 -g0)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug" AND QV_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-gsplit-dwarf)
endif()
# Unity builds in the sanitizer tree: each target's files are compiled eight at a time as one
# file, so that the code every file instantiates from the same headers (the standard
# library, JSON, GoogleTest), which is most of the work under the sanitizers, is generated
# once per batch rather than once per file; it takes about a third off that tree's compile
# time. The debug tree keeps compiling every file on its own, so a file that compiles only
# after another one of its batch still fails there. Files whose file-local helpers share a
# name with another file's of the same target are listed in QV_UNITY_ALONE and compiled on
# their own: a clash is a compile error in this tree ("redefinition of", an ambiguous call),
# fixed by naming the helper apart or listing its file here.
if(QV_SANITIZE AND NOT QV_FUZZ)
  option(QV_UNITY "Compile each target's files in batches (unity build)" ON)
  if(QV_UNITY)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  endif()
endif()
set(QV_UNITY_ALONE
  src/crypto/decrypt.cpp src/crypto/keygen.cpp src/drive/folder_changes.cpp src/drive/settings.cpp
  src/files/local.cpp src/imapsync/body.cpp src/imapsync/changes.cpp src/net/cookie_jar.cpp
  src/net/relay.cpp src/store/mail.cpp src/util/panic.cpp src/util/random.cpp
  tests/mime/content_test.cpp tests/share_keys/commands_test.cpp tests/share_keys/pinned_keys_test.cpp
  tests/share_keys/signatures_test.cpp tests/util/file_sink_test.cpp)
# qv_unity_alone(): marks the files of QV_UNITY_ALONE, in the directory that builds each
# (its own); called once every directory is added.
function(qv_unity_alone)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  foreach(f ${QV_UNITY_ALONE})
    get_filename_component(dir ${PROJECT_SOURCE_DIR}/${f} DIRECTORY)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${f})
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${f} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
# ccache caches compilations that use a precompiled header only with this sloppiness.
foreach(_qv_lang C CXX)
  if(CMAKE_${_qv_lang}_COMPILER_LAUNCHER MATCHES "ccache$" AND NOT CMAKE_${_qv_lang}_COMPILER_LAUNCHER MATCHES "SLOPPINESS")
    set(CMAKE_${_qv_lang}_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${_qv_lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

# Coverage feedback for the fuzzer: GCC has trace-pc and trace-cmp (not trace-pc-guard); only
# our own libraries carry it (see tests/fuzz/coverage_shim.cpp).
set(QV_FUZZ_COVERAGE)
if(QV_FUZZ)
  set(QV_FUZZ_COVERAGE -fsanitize-coverage=trace-pc,trace-cmp)
endif()

# Precompiled headers: the standard library, nlohmann/json and (for the suites) GoogleTest
# and GoogleMock are parsed once per tree rather than once per file. Two donors build them
# (libraries are compiled -fPIC, programs -fPIE, and GCC wants the same for a header and
# its users); every library and suite reuses one. A file whose flags do not fit (another
# optimisation level, FUSE's defines) compiles the headers itself, with the same result.
option(QV_PCH "Precompile the heavy headers shared by every file" ON)
set(QV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <stdexcept>
  <string> <string_view> <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
macro(qv_precompiled_headers)
  if(QV_PCH)
    add_library(qv_pch_lib STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_donor.cpp)
    target_compile_options(qv_pch_lib PRIVATE ${QV_WARNINGS} ${QV_FUZZ_COVERAGE})
    target_link_libraries(qv_pch_lib PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(qv_pch_lib PRIVATE ${QV_PCH_HEADERS})
    if(QV_BUILD_TESTS AND NOT QV_FUZZ)
      add_executable(qv_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch_donor.cpp)
      target_compile_options(qv_pch_test PRIVATE ${QV_WARNINGS} ${QV_TEST_COMPILE_OPTIONS})
      target_link_libraries(qv_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock Threads::Threads)
      target_precompile_headers(qv_pch_test PRIVATE ${QV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    endif()
  endif()
endmacro()
# qv_use_precompiled_headers(<target> <donor>)
function(qv_use_precompiled_headers target donor)
  if(TARGET ${donor})
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

# qv_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(qv_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS} ${QV_FUZZ_COVERAGE})
  target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  qv_use_precompiled_headers(${target} qv_pch_lib)
endfunction()

# qv_test(<target> LABEL unit|integration|e2e SOURCES ... [DEPS ...] [TIMEOUT s] [SERIAL])
# One GoogleTest binary; every TEST becomes a CTest case carrying the label.
function(qv_test target)
  if(QV_FUZZ)
    return()  # the coverage build holds the fuzz targets only
  endif()
  cmake_parse_arguments(A "SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  # Suites that need the desktop app (GTK, WebKitGTK; label `e2e` or `app`) are built by the
  # target `qv_app_suites`: a sanitizer build has no app, so the test command runs only
  # these in the debug tree and every other suite once, under the sanitizers.
  if(QV_APP_SUITES)
    if(NOT A_LABEL MATCHES "^(e2e|app)$")
      message(FATAL_ERROR "${target}: a suite that needs the app is labelled e2e or app")
    endif()
    set_property(GLOBAL APPEND PROPERTY QV_APP_SUITE_TARGETS ${target})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS} ${QV_TEST_COMPILE_OPTIONS})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  qv_sanitizer_hooks(${target})
  qv_use_precompiled_headers(${target} qv_pch_test)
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
  set(label unit)
  if(QV_APP_SUITES)
    set(label app)
  endif()
  set_tests_properties(${target}_exports_no_sqlite PROPERTIES LABELS ${label})
endfunction()

# qv_sanitizer_hooks(<target>): the sanitizer runtimes' default options and leak
# suppressions (cmake/sanitizer_hooks.cpp), for every program of a sanitizer build. The file
# is compiled once, without the precompiled headers, and its object linked into each program.
function(qv_sanitizer_hooks target)
  if(QV_SANITIZE)
    if(NOT TARGET qv_sanitizer_hooks)
      add_library(qv_sanitizer_hooks OBJECT ${PROJECT_SOURCE_DIR}/cmake/sanitizer_hooks.cpp)
      set_target_properties(qv_sanitizer_hooks PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:qv_sanitizer_hooks>)
  endif()
endfunction()

# The libFuzzer runtime of Debian's clang (libclang-rt-14-dev) supplies main() and the
# fuzzing engine. GCC instruments with trace-pc, which that runtime refuses: the coverage
# build links a copy whose trace-pc hooks are weak, so that tests/fuzz/coverage_shim.cpp
# feeds the engine instead.
if(QV_SANITIZE AND QV_BUILD_TESTS)
  file(GLOB _qv_libfuzzer /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  if(NOT _qv_libfuzzer)
    message(FATAL_ERROR "libFuzzer runtime missing: run scripts/setup (libclang-rt-14-dev)")
  endif()
  list(GET _qv_libfuzzer 0 QV_LIBFUZZER)
  if(QV_FUZZ)
    find_program(QV_OBJCOPY objcopy REQUIRED)
    set(_qv_weak ${CMAKE_BINARY_DIR}/libfuzzer_weak_trace_pc.a)
    execute_process(COMMAND ${QV_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc
                            --weaken-symbol=__sanitizer_cov_trace_pc_guard
                            --weaken-symbol=__sanitizer_cov_trace_pc_guard_init ${QV_LIBFUZZER} ${_qv_weak}
                    RESULT_VARIABLE _qv_rc)
    if(NOT _qv_rc EQUAL 0)
      message(FATAL_ERROR "objcopy of the libFuzzer runtime failed")
    endif()
    set(QV_LIBFUZZER ${_qv_weak})
  endif()
endif()

# qv_fuzz(<name> SOURCES ... [DEPS ...]): the fuzz target fuzz_<name>, a file defining
# LLVMFuzzerTestOneInput. Its seed corpus is corpus/<name>/ and its regression inputs
# regressions/<name>/ beside the calling CMakeLists.txt. Built in sanitizer builds only: in
# build/asan one CTest case (label `fuzz`) runs every seed and regression input once; in
# build/fuzz the target carries coverage feedback for long runs (bench/fuzz/run).
function(qv_fuzz name)
  if(NOT QV_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS} ${QV_FUZZ_COVERAGE})
  target_link_libraries(${target} PRIVATE ${A_DEPS} ${QV_LIBFUZZER} Threads::Threads ${CMAKE_DL_LIBS})
  qv_sanitizer_hooks(${target})
  if(QV_FUZZ)
    target_link_libraries(${target} PRIVATE qv_fuzz_coverage)
    return()
  endif()
  file(GLOB inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false
       ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}/* ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${name}/*)
  if(NOT inputs)
    message(FATAL_ERROR "fuzz target ${name}: no seed corpus in ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  endif()
  list(SORT inputs)
  add_test(NAME ${target} COMMAND ${target} ${inputs})
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# qv_app_suites_target(): the target `qv_app_suites`, which builds what the suites labelled
# `e2e` or `app` run (their test programs, the apps they start, the command runner). Called once the
# tests are defined.
function(qv_app_suites_target)
  get_property(targets GLOBAL PROPERTY QV_APP_SUITE_TARGETS)
  add_custom_target(qv_app_suites)
  foreach(t ${targets} quorvelle quorvelle-e2e qv-run)
    if(TARGET ${t})
      add_dependencies(qv_app_suites ${t})
    endif()
  endforeach()
endfunction()
