#include "app/lib.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agents/claude_service.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "app/velka.hpp"
#include "artifacts/artifact_state.hpp"
#include "codex/codex_service.hpp"
#include "common/diag.hpp"
#include "config/app_config.hpp"
#include "platform/process.hpp"
#include "platform/restart.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/shell.hpp"
#include "shell/web/web_backend.hpp"

namespace velka::app {

namespace {

struct Options {
  std::string shell = "gtk";
  uint16_t port = 0;
  bool help = false;
  bool version = false;
};

constexpr const char* kUsage =
    "Aufruf: velka [--shell gtk|web|headless] [--port N]\n"
    "\n"
    "  --shell gtk       Desktop-Fenster mit GTK und WebKitGTK (Voreinstellung)\n"
    "  --shell web       die Seiten für einen Browser unter http://127.0.0.1:PORT/\n"
    "  --shell headless  ohne Fenster: Befehle als JSON-Zeilen auf der Standardeingabe,\n"
    "                    Antworten und Ereignisse auf der Standardausgabe\n"
    "  --port N          der Port der Web-Oberfläche (sonst ein freier)\n"
    "  --help            diese Hilfe\n"
    "  --version         die Version\n"
    "\n"
    "Umgebungsvariablen:\n"
    "  VELKA_THEME       Look beim Start: velka, opus oder orx\n"
    "  VELKA_CONTROLS    0 blendet die Schalter der Szene aus\n"
    "  VELKA_DEMO        (beliebiger Wert) die Szene bewegt sich von selbst\n"
    "  VELKA_TEST_HOOKS  1 nimmt Testeinträge an (Web- und Desktop-Oberfläche)";

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> Result<std::string> {
      if (i + 1 >= argc) return fail("Option " + std::string(name) + " braucht einen Wert.");
      return std::string(argv[++i]);
    };
    if (a == "--shell") {
      o.shell = VELKA_TRY(value(a));
    } else if (a.rfind("--shell=", 0) == 0) {
      o.shell = std::string(a.substr(8));
    } else if (a == "--port" || a.rfind("--port=", 0) == 0) {
      std::string text = a == "--port" ? VELKA_TRY(value(a)) : std::string(a.substr(7));
      char* end = nullptr;
      unsigned long port = std::strtoul(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port > 65535) return fail("Ungültiger Port: " + text);
      o.port = static_cast<uint16_t>(port);
    } else if (a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else {
      return fail("Unbekannte Option: " + std::string(a));
    }
  }
  if (o.shell != "gtk" && o.shell != "web" && o.shell != "headless") {
    return fail("Unbekannte Oberfläche: " + o.shell + " (gtk, web oder headless)");
  }
  return o;
}

Result<std::unique_ptr<shell::Backend>> make_backend(const Options& o) {
  if (o.shell == "headless") return shell::make_headless_backend();
  if (o.shell == "web") return shell::make_web_backend({.port = o.port});
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return fail(
        "keine grafische Anzeige gefunden (weder DISPLAY noch WAYLAND_DISPLAY ist gesetzt); "
        "ohne Anzeige startet Velka mit --shell web oder --shell headless");
  }
  return shell::make_gtk_backend();
}

}  // namespace

int run(int argc, char** argv) {
  // Before anything changes the signal dispositions: a restart begins again
  // from the start as it was.
  platform::remember_start(argc, argv);
  platform::init_process_globals();
  auto options = parse_options(argc, argv);
  if (!options) {
    write_stderr_line("Velka: " + options.error());
    return 2;
  }
  if (options->help) {
    write_stdout_line(kUsage);
    return 0;
  }
  if (options->version) {
    write_stdout_line(std::string(config::kProductName) + " " + std::string(config::kVersion));
    return 0;
  }

  // The managed state objects that exist before anything is built, in this
  // order; the set-up hook registers the rest from the profile's data folder.
  auto velka = std::make_shared<Velka>(scene_options_from_env());
  auto codex = std::make_shared<codex::CodexService>();
  auto claude = std::make_shared<agents::ClaudeService>();
  auto web_view = std::make_shared<artifacts::WebView>();
  auto artifact_server = std::make_shared<artifacts::ArtifactServer>();
  auto artifact_windows = std::make_shared<artifacts::ArtifactWindows>();

  auto context = config::build_context_on_thread(&shell::Assets::embedded());

  auto backend = make_backend(*options);
  if (!backend) {
    write_stderr_line("Fehler beim Starten der Velka-App: " + backend.error());
    return 101;
  }
  // Threads of the services (the delayed fit, the demo loop, the Codex
  // start-up and readers) hold the application by reference and may still
  // run when the loop ends; the process ends with the application still in
  // place, so it is never torn down under them.
  static shell::App* const application = new shell::App(std::move(*backend), context);
  shell::App& app = *application;
  app.manage(velka);
  app.manage(codex);
  app.manage(claude);
  app.manage(web_view);
  app.manage(artifact_server);
  app.manage(artifact_windows);
  app.set_invoke_handler(guard_invoke);
  app.set_byte_arguments(is_byte_argument);
  app.set_window_event_handler(on_window_event);

  return app.run(setup_app, [&app](const std::string& message) {
    write_stderr_line("Fehler beim Starten der Velka-App: " + message);
    app.exit(101);
  });
}

}  // namespace velka::app
