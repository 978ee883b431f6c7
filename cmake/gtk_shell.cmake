# The desktop backend (src/shell/gtk) on GTK 3, WebKitGTK 4.1 and Ayatana
# AppIndicator. Its sources are an object library of their own, so that the
# toolkit's include folders reach these files only; the core links the
# libraries.

pkg_check_modules(VELKA_GTK REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11)

file(GLOB VELKA_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_library(velka_gtk OBJECT ${VELKA_GTK_SOURCES})
target_include_directories(velka_gtk PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_options(velka_gtk PRIVATE ${VELKA_WARNINGS})
target_link_libraries(velka_gtk PRIVATE PkgConfig::VELKA_GTK)
target_sources(velka_core PRIVATE $<TARGET_OBJECTS:velka_gtk>)
target_link_libraries(velka_core PUBLIC $<LINK_ONLY:PkgConfig::VELKA_GTK>)

# A bare WebKitGTK window showing one page from a custom scheme: the yardstick
# of the desktop shell's start time and memory (bench/gtk_shell.mjs).
add_executable(velka_bare_webview ${CMAKE_SOURCE_DIR}/tools/bare_webview.cpp)
target_compile_options(velka_bare_webview PRIVATE ${VELKA_WARNINGS})
target_link_libraries(velka_bare_webview PRIVATE PkgConfig::VELKA_GTK)

# Reports when a program's page appears on the screen (bench/gtk_shell.mjs).
add_executable(velka_paint_probe ${CMAKE_SOURCE_DIR}/tools/paint_probe.cpp)
target_compile_options(velka_paint_probe PRIVATE ${VELKA_WARNINGS})
target_link_libraries(velka_paint_probe PRIVATE PkgConfig::VELKA_GTK)

# Drags files onto the screen through XTest (tests/e2e/gtk_shell.test.mjs);
# built where the XTest library is there.
pkg_check_modules(VELKA_XTST IMPORTED_TARGET xtst)
if(VELKA_XTST_FOUND)
  add_executable(velka_drag_files ${CMAKE_SOURCE_DIR}/tools/drag_files.cpp)
  target_compile_options(velka_drag_files PRIVATE ${VELKA_WARNINGS})
  target_link_libraries(velka_drag_files PRIVATE PkgConfig::VELKA_GTK PkgConfig::VELKA_XTST)
endif()
