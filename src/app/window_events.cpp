#include "app/window_events.hpp"

#include <chrono>
#include <thread>

#include <algorithm>

#include "agents/claude_service.hpp"
#include "artifacts/artifact_windows.hpp"
#include "codex/codex_service.hpp"
#include "common/diag.hpp"
#include "harness/harness_service.hpp"
#include "voice/speech/speech.hpp"
#include "voice/wake/wake_service.hpp"

namespace velka::app {

void on_window_event(shell::App& app, const std::string& window_label,
                     const shell::WindowEvent& event, shell::CloseRequest* close) {
  artifacts::on_artifact_window_event(app, window_label, event);
  switch (event.kind) {
    case shell::WindowEventKind::kCloseRequested: {
      if (window_label != "main") return;
      if (close != nullptr) close->prevent();
      bool keep_listening = false;
      // Without a tray nothing could bring a hidden window back.
      if (app.backend().has_tray_host()) {
        if (auto wake = app.state<voice::WakeService>()) {
          records::WakeStatus status = voice::wake_status(*wake);
          keep_listening = status.enabled && status.phase != "error";
        }
      }
      if (keep_listening) {
        if (shell::WindowImpl* w = app.window("main")) w->hide();
      } else {
        app.shutdown_and_exit(0);
      }
      return;
    }
    case shell::WindowEventKind::kResized:
    case shell::WindowEventKind::kScaleFactorChanged:
      fit_main_webview(app, window_label);
      return;
    case shell::WindowEventKind::kDestroyed:
      if (window_label == "main") shutdown_services(app);
      return;
    default:
      return;
  }
}

void fit_main_webview(shell::App& app, const std::string& window_label) {
  if (window_label != "main") return;
  shell::WindowImpl* window = app.window("main");
  if (window == nullptr) return;
  shell::PhysicalSize size = window->inner_size();
  if (size.width == 0 || size.height == 0) return;
  auto views = app.webview_labels_of("main");
  if (std::find(views.begin(), views.end(), "main") == views.end()) return;
  shell::WebviewImpl* view = app.webview("main");
  view->set_auto_resize(false);
  view->set_bounds(
      shell::Rect{0, 0, static_cast<double>(size.width), static_cast<double>(size.height)});
}

Result<void> build_tray(shell::App& app) {
  app.set_tray_handler(on_tray_menu_event);
  if (!app.backend().has_tray()) return {};
  if (!app.backend().has_tray_host()) {
    write_stderr_line(
        "Velka: Kein Infobereich für das Tray-Symbol gefunden; Schließen des Hauptfensters "
        "beendet Velka.");
    return {};
  }
  return app.backend().create_tray(
      app, {{"open", "Velka öffnen"}, {"listen", "Zuhören ein/aus"}, {"quit", "Velka beenden"}});
}

void on_tray_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == "listen") {
    auto wake = app.state<voice::WakeService>();
    auto speech = app.state<voice::Speech>();
    if (wake && speech) {
      bool enabled = voice::wake_status(*wake).enabled;
      (void)voice::wake_set_enabled(*wake, *speech, !enabled);
    }
  } else if (item_id == "open") {
    if (shell::WindowImpl* w = app.window("main")) {
      w->show();
      w->set_focus();
    }
  } else if (item_id == "quit") {
    app.shutdown_and_exit(0);
  }
}

void restart_after_profile_change(shell::App& app) {
  std::thread([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Windows belong to the event loop; the services are stopped there too.
    app.post([&app] {
      shutdown_services(app);
      app.request_restart();
    });
  }).detach();
}

void shutdown_services(shell::App& app) {
  artifacts::close_artifact_windows(app);
  if (auto codex = app.state<codex::CodexService>()) codex::shutdown_codex_service(*codex);
  if (auto claude = app.state<agents::ClaudeService>()) agents::stop_claude_runs(*claude);
  if (auto harness = app.state<harness::HarnessService>()) harness::harness_stop_all(*harness);
  if (auto wake = app.state<voice::WakeService>()) wake->shutdown();
}

}  // namespace velka::app
