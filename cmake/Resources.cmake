# Embeds the page folder, the page's npm packages and the window icon into the
# program as a GResource bundle.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB_RECURSE VT_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frontend/*)
set(VT_VENDOR_FILES
  ${CMAKE_SOURCE_DIR}/node_modules/@xterm/xterm/lib/xterm.mjs
  ${CMAKE_SOURCE_DIR}/node_modules/@xterm/xterm/css/xterm.css
  ${CMAKE_SOURCE_DIR}/node_modules/@xterm/addon-fit/lib/addon-fit.mjs
  ${CMAKE_SOURCE_DIR}/node_modules/@xterm/addon-unicode11/lib/addon-unicode11.mjs
  ${CMAKE_SOURCE_DIR}/node_modules/@xterm/addon-web-links/lib/addon-web-links.mjs)
set(VT_RESOURCE_XML ${CMAKE_BINARY_DIR}/vantrel.gresource.xml)
set(VT_RESOURCE_C ${CMAKE_BINARY_DIR}/vantrel_resources.c)
add_custom_command(
  OUTPUT ${VT_RESOURCE_C}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/gen-resources.py ${CMAKE_SOURCE_DIR} ${VT_RESOURCE_XML}
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --target=${VT_RESOURCE_C} ${VT_RESOURCE_XML}
  DEPENDS ${VT_PAGE_FILES} ${VT_VENDOR_FILES} ${CMAKE_SOURCE_DIR}/src/shell/icon/vantrel-icon.png
          ${CMAKE_SOURCE_DIR}/scripts/gen-resources.py
  COMMENT "Embedding page files")
