# The desktop backend (src/shell/gtk) on GTK 3, WebKitGTK 4.1 and Ayatana
# AppIndicator, with EGL to tell a software renderer. It is a module of its
# own, libvelka-gtk.so beside the executable, loaded only when the desktop
# shell starts: the web and headless shells (and every test that starts
# them) never load the toolkit's 170-odd libraries. The module takes the core's symbols from the executable.

pkg_check_modules(VELKA_GTK REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11 egl)

file(GLOB VELKA_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_library(velka_gtk MODULE ${VELKA_GTK_SOURCES})
set_target_properties(velka_gtk PROPERTIES OUTPUT_NAME velka-gtk
                                           LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(velka_gtk PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_options(velka_gtk PRIVATE ${VELKA_WARNINGS})
target_link_libraries(velka_gtk PRIVATE PkgConfig::VELKA_GTK)
# The generated headers of the core (embedded assets) exist before the module
# is compiled.
add_dependencies(velka_gtk velka_core)

# The executable keeps every core object and exports it to the module.
set_target_properties(velka PROPERTIES ENABLE_EXPORTS ON)
target_link_libraries(velka PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,velka_core>" ${CMAKE_DL_LIBS})
add_dependencies(velka velka_gtk)

# A bare WebKitGTK window showing one page from a custom scheme: the yardstick
# of the desktop shell's start time and memory (bench/gtk_shell.mjs).
add_executable(velka_bare_webview ${CMAKE_SOURCE_DIR}/tools/bare_webview.cpp)
target_compile_options(velka_bare_webview PRIVATE ${VELKA_WARNINGS})
target_link_libraries(velka_bare_webview PRIVATE PkgConfig::VELKA_GTK)

# Reports when a program's page appears on the screen (bench/gtk_shell.mjs).
add_executable(velka_paint_probe ${CMAKE_SOURCE_DIR}/tools/paint_probe.cpp)
target_compile_options(velka_paint_probe PRIVATE ${VELKA_WARNINGS})
pkg_check_modules(VELKA_XEXT REQUIRED IMPORTED_TARGET xext)
target_link_libraries(velka_paint_probe PRIVATE PkgConfig::VELKA_GTK PkgConfig::VELKA_XEXT)

# Drags files onto the screen through XTest (tests/e2e/gtk_shell.test.mjs);
# built where the XTest library is there.
pkg_check_modules(VELKA_XTST IMPORTED_TARGET xtst)
if(VELKA_XTST_FOUND)
  add_executable(velka_drag_files ${CMAKE_SOURCE_DIR}/tools/drag_files.cpp)
  target_compile_options(velka_drag_files PRIVATE ${VELKA_WARNINGS})
  target_link_libraries(velka_drag_files PRIVATE PkgConfig::VELKA_GTK PkgConfig::VELKA_XTST)
endif()
