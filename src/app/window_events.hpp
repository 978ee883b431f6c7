#pragma once
// Window events, the tray menu and the one shutdown routine: closing the main
// window hides it while the wake word listens, the tray brings it back, and
// every exit stops the services that own child processes or threads.

#include <string>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::app {

void on_window_event(shell::App& app, const std::string& window_label,
                     const shell::WindowEvent& event, shell::CloseRequest* close);

// Sizes the web view `main` to the inner size of the window `main` (physical
// pixels, automatic resizing off); nothing for another window or a zero size.
void fit_main_webview(shell::App& app, const std::string& window_label);

// The tray icon with "Velka öffnen", "Zuhören ein/aus" and "Velka beenden".
Result<void> build_tray(shell::App& app);
void on_tray_menu_event(shell::App& app, const std::string& item_id);

// Closes the artifact windows, stops the Codex connection, the Claude and
// harness runs and the wake-word service. Safe to run more than once.
void shutdown_services(shell::App& app);

// The restart after a profile switch or a requested merge: a thread that
// waits 300 ms, so that the command's reply reaches the page, then stops the
// services and asks the shell to start the program again.
void restart_after_profile_change(shell::App& app);

}  // namespace velka::app
