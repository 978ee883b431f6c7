# Generated sources of the core: the embedded web UI.

set(VELKA_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(GLOB_RECURSE VELKA_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
list(FILTER VELKA_UI_FILES EXCLUDE REGEX "/ui/vendor/")
find_program(NODE_EXECUTABLE node REQUIRED)

add_custom_command(
  OUTPUT ${VELKA_GENERATED}/embedded_assets.cpp ${VELKA_GENERATED}/embedded_assets.hpp
         ${VELKA_GENERATED}/embedded_assets.S ${VELKA_GENERATED}/embedded_assets.blob
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-assets.mjs ${CMAKE_SOURCE_DIR}
          ${VELKA_GENERATED}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen-assets.mjs ${VELKA_UI_FILES}
          ${CMAKE_SOURCE_DIR}/src/shell/page/shell-api.js
          ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Embedding the web UI"
  VERBATIM)
set_source_files_properties(${VELKA_GENERATED}/embedded_assets.S PROPERTIES
  OBJECT_DEPENDS ${VELKA_GENERATED}/embedded_assets.blob)
target_sources(velka_core PRIVATE ${VELKA_GENERATED}/embedded_assets.cpp
                                  ${VELKA_GENERATED}/embedded_assets.S)

# The Brotli decoder of the embedded UI and the session bus (the file
# manager's service that shows a file selected) are opened at first use.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
velka_runtime_library_headers(velka_core PkgConfig::BROTLI PkgConfig::GIO)
