#include "app/setup.hpp"

#include <cstdlib>
#include <thread>

#include "app/dispatch.hpp"
#include "app/velka.hpp"
#include "common/diag.hpp"

namespace velka::app {

void guard_invoke(shell::App& app, const shell::Invoke& call) {
  const std::string& label = call.webview_label();
  if (!artifact_bar_allows(label, call.cmd()) && !mcp_setup_command_allowed(label, call.cmd())) {
    call.reject("Nicht erlaubt.");
    return;
  }
  if (!dispatch_command(app, call)) call.reject("Command " + call.cmd() + " not found");
}

Result<void> setup_app(shell::App& app) {
  if (std::getenv("VELKA_DEMO") != nullptr) {
    auto velka = app.state<Velka>();
    try {
      std::thread([&app, velka] { demo_animation_loop(app, *velka, true); }).detach();
    } catch (const std::system_error&) {
      return fail("failed to spawn thread");
    }
  }
  return {};
}

void on_window_event(shell::App&, const std::string&, const shell::WindowEvent&,
                     shell::CloseRequest*) {}

}  // namespace velka::app
