# Builds the page and its resource bundle (run by src/shell/CMakeLists.txt as a build step):
#   cmake -DQV_GLIB_COMPILE_RESOURCES=... -DQV_PAGE_OUT=<page_resources.c> -DQV_PAGE_DIST=<dir>
#         [-DQV_NODE=<node> -DQV_UI=<ui>] -P page.cmake
# With QV_UI, Vite builds ui/ into QV_PAGE_DIST first; then every file there is embedded,
# compressed, under /com/quorvelle/page.
if(QV_UI)
  execute_process(
    COMMAND ${QV_NODE} ${QV_UI}/node_modules/vite/bin/vite.js build --logLevel warn
            --outDir ${QV_PAGE_DIST} --emptyOutDir
    WORKING_DIRECTORY ${QV_UI}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the page build (vite build in ${QV_UI}) failed")
  endif()
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${QV_PAGE_DIST} ${QV_PAGE_DIST}/*)
if(NOT files)
  message(FATAL_ERROR "no page files in ${QV_PAGE_DIST}")
endif()
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/quorvelle/page\">\n")
foreach(f ${files})
  string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
get_filename_component(out_dir ${QV_PAGE_OUT} DIRECTORY)
file(WRITE ${out_dir}/page.gresource.xml "${xml}")
execute_process(
  COMMAND ${QV_GLIB_COMPILE_RESOURCES} --sourcedir=${QV_PAGE_DIST} --generate-source --manual-register
          --c-name qv_page --target=${QV_PAGE_OUT} ${out_dir}/page.gresource.xml
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed on ${QV_PAGE_DIST}")
endif()
