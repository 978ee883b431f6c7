#pragma once
// Window events, the tray menu and the one shutdown routine: closing the main
// window hides it while the wake word listens, the tray brings it back, and
// every exit stops the services that own child processes or threads.

#include <string>

#include "shell/shell.hpp"

namespace velka::app {

// Sizes the web view `main` to the inner size of the window `main` (physical
// pixels, automatic resizing off); nothing for another window or a zero size.
void fit_main_webview(shell::App& app, const std::string& window_label);

}  // namespace velka::app
