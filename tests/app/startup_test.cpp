// The start of the program: the set-up order's failures, the stores that
// survive a damaged file, window events, the tray and the shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "app/window_events.hpp"
#include "codex/auto_run.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "shell/virtual_window.hpp"
#include "support/command_harness.hpp"
#include "support/fake_codex.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::TempHome;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Startup, DamagedAutoRunFileIsReportedOnceAndTheProgramRuns) {
  TempHome home;
  write(home.app_dir() / "auto-run.json", "{");
  HeadlessVelka velka(home.env());
  EXPECT_EQ(velka.call("velka_snapshot").ok_text(),
            R"({"state":"listening","theme":"velka","show_controls":true})");
  EXPECT_EQ(velka.close_and_wait().code, 0);
  EXPECT_EQ(velka.stderr_text(),
            "Velka: Auto-Run-Einstellungen sind beschädigt: EOF while parsing an object at line 1 "
            "column 1\n");
}

TEST(Startup, DamagedStoresKeepTheirMessage) {
  TempHome home;
  write(home.app_dir() / "auto-run.json", R"({"/p":{"harness":true}})");
  write(home.app_dir() / "codex-auto-run-pending.json", "[]");
  auto store = codex::load_auto_run_store(home.app_dir() / "auto-run.json");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(),
            "Auto-Run-Einstellungen sind beschädigt: missing field `claude` at line 1 column 22");
  auto journal = codex::load_reset_journal(home.app_dir() / "codex-auto-run-pending.json");
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().rfind("Codex-Rücksetzliste ist beschädigt: invalid type: sequence", 0),
            0u)
      << journal.error();
  auto empty = codex::empty_auto_run_store_on_load_error("/x/auto-run.json", store.error());
  EXPECT_EQ(empty->load_error, store.error());
  EXPECT_TRUE(empty->switches.lock_ignoring_poison()->empty());
  // The damaged file is left as it was.
  std::ifstream in(home.app_dir() / "auto-run.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"/p":{"harness":true}})");
}

TEST(Startup, MissingStoreFilesAreNoErrorAndAreNotCreated) {
  TempHome home;
  HeadlessVelka velka(home.env());
  EXPECT_TRUE(velka.call("velka_snapshot").find("ok"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
  EXPECT_EQ(velka.stderr_text(), "");
  EXPECT_FALSE(fs::exists(home.app_dir() / "auto-run.json"));
  EXPECT_FALSE(fs::exists(home.app_dir() / "codex-auto-run-pending.json"));
}

TEST(Startup, DamagedProjectListEndsTheStart) {
  struct Row {
    const char* projects;
    const char* backup;
    const char* want_prefix;
  } rows[] = {
      {"garbage", nullptr,
       "Fehler beim Starten der Velka-App: Projektliste ist beschädigt: expected value"},
      {"{kaputt", "[{\"path\":\"/p\",\"name\":\"p\"}]", nullptr},
      {"{kaputt", "nope",
       "Fehler beim Starten der Velka-App: Projektliste ist beschädigt: invalid type: map, "
       "expected a sequence at line 1 column 0; Backup: expected ident at line 1 column 2"},
  };
  for (const auto& row : rows) {
    TempHome home;
    write(home.app_dir() / "projects.json", row.projects);
    if (row.backup) write(home.app_dir() / "projects.json.bak", row.backup);
    HeadlessVelka velka(home.env());
    if (row.want_prefix == nullptr) {
      EXPECT_TRUE(velka.call("velka_snapshot").find("ok"));
      EXPECT_EQ(velka.close_and_wait().code, 0);
      continue;
    }
    auto status = velka.close_and_wait();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 101);
    EXPECT_EQ(velka.stderr_text().rfind(row.want_prefix, 0), 0u) << velka.stderr_text();
  }
}

TEST(WindowEvents, CloseOfMainHidesWhileTheWakeWordListens) {
  for (const char* phase : {"armed", "paused", "capturing"}) {
    TempHome home;
    auto env = home.env();
    env["VELKA_TEST_HOOKS"] = "1";
    HeadlessVelka velka(env);
    velka.test(json::Value::object({{"test", "wake_status"}, {"enabled", true}, {"phase", phase}}));
    velka.test(json::Value::object({{"test", "close_requested"}, {"window", "main"}}));
    auto state = velka.test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
    EXPECT_FALSE(state.find("visible")->as_bool()) << phase;
    EXPECT_TRUE(velka.call("velka_snapshot").find("ok")) << "the program lives";
    velka.test(json::Value::object({{"test", "tray"}, {"item", "open"}}));
    state = velka.test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
    EXPECT_TRUE(state.find("visible")->as_bool()) << phase;
    EXPECT_TRUE(state.find("focused")->as_bool()) << phase;
    velka.test(json::Value::object({{"test", "tray"}, {"item", "quit"}}));
    auto status = velka.close_and_wait();
    EXPECT_EQ(status.code, 0);
  }
}

TEST(WindowEvents, CloseOfMainExitsWhenTheWakeWordIsOffOrFailed) {
  struct Row {
    bool enabled;
    const char* phase;
  } rows[] = {{true, "error"}, {false, "off"}};
  for (const auto& row : rows) {
    TempHome home;
    auto env = home.env();
    env["VELKA_TEST_HOOKS"] = "1";
    HeadlessVelka velka(env);
    velka.test(json::Value::object(
        {{"test", "wake_status"}, {"enabled", row.enabled}, {"phase", row.phase}}));
    velka.send_line(R"({"test":"close_requested","window":"main"})");
    auto status = velka.close_and_wait(std::chrono::seconds(5));
    EXPECT_TRUE(status.exited) << row.phase;
    EXPECT_EQ(status.code, 0) << row.phase;
  }
}

// A page that listens hears a close request of its window before the core:
// it may keep the window, let the request pass, or not answer at all; what
// passes (or times out) takes the core's close rule, never a bare destroy.
TEST(WindowEvents, CloseRequestReachesAListeningPageFirst) {
  enum class Answer { kPass, kNone };
  struct Row {
    const char* name;
    bool wake_on;
    Answer answer;
    bool exits;
  } rows[] = {
      {"pass, wake word off", false, Answer::kPass, true},
      {"no answer, wake word off", false, Answer::kNone, true},
      {"pass, wake word on", true, Answer::kPass, false},
  };
  auto close_event = [](const json::Value& v) {
    const json::Value* e = v.find("event");
    return e && e->is_string() && e->as_string() == "velka-shell://close-requested";
  };
  for (const auto& row : rows) {
    TempHome home;
    auto env = home.env();
    env["VELKA_TEST_HOOKS"] = "1";
    HeadlessVelka velka(env);
    velka.test(json::Value::object({{"test", "wake_status"},
                                    {"enabled", row.wake_on},
                                    {"phase", row.wake_on ? "armed" : "off"}}));
    ASSERT_TRUE(velka
                    .call("plugin:event|listen",
                          json::Value::object({{"event", "velka-shell://close-requested"}}))
                    .find("ok"))
        << row.name;

    // Kept by the page: the program and its window stay.
    velka.send_line(R"({"test":"close_requested","window":"main"})");
    auto asked = velka.wait_for(close_event);
    ASSERT_TRUE(asked) << row.name;
    auto id = asked->find("payload")->find("id")->get_u64().value_or(0);
    EXPECT_EQ(asked->find("payload")->find("label")->as_string(), "main");
    EXPECT_TRUE(velka
                    .call("plugin:window|close_request_answer",
                          json::Value::object({{"id", id}, {"prevented", true}}))
                    .find("ok"));
    auto state = velka.test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
    EXPECT_TRUE(state.find("visible")->as_bool()) << row.name;

    velka.send_line(R"({"test":"close_requested","window":"main"})");
    asked = velka.wait_for(close_event);
    ASSERT_TRUE(asked) << row.name;
    id = asked->find("payload")->find("id")->get_u64().value_or(0);
    if (row.answer == Answer::kPass) {
      velka.call("plugin:window|close_request_answer",
                 json::Value::object({{"id", id}, {"prevented", false}}));
    }
    if (row.exits) {
      auto status = velka.wait_exit(std::chrono::seconds(5));
      ASSERT_TRUE(status) << row.name;
      EXPECT_TRUE(status->exited) << row.name;
      EXPECT_EQ(status->code, 0) << row.name;
      continue;
    }
    // Hidden by the core's rule, not destroyed: the tray brings it back.
    state = velka.test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
    EXPECT_EQ(state.find("missing"), nullptr) << row.name;
    EXPECT_FALSE(state.find("visible")->as_bool()) << row.name;
    velka.test(json::Value::object({{"test", "tray"}, {"item", "open"}}));
    state = velka.test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
    EXPECT_TRUE(state.find("visible")->as_bool()) << row.name;
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
}

// The web and headless shells keep their windows as a desktop does: the work
// area for centring and maximising, the monitor for fullscreen, 0 x 0 far off
// screen while minimised, and the events a desktop sends on each change.
TEST(WindowShell, VirtualWindowActsAsADesktopWindow) {
  TempHome home;
  auto env = home.env();
  env["VELKA_TEST_HOOKS"] = "1";
  HeadlessVelka velka(env);
  auto geometry = [&] {
    auto s = velka.test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
    std::string flags;
    for (const char* f : {"fullscreen", "maximized", "minimized"}) {
      if (s.find(f)->as_bool()) flags += std::string(" ") + f;
    }
    return std::to_string(s.find("x")->get_i64().value_or(0)) + "," +
           std::to_string(s.find("y")->get_i64().value_or(0)) + " " +
           std::to_string(s.find("width")->get_u64().value_or(0)) + "x" +
           std::to_string(s.find("height")->get_u64().value_or(0)) + flags;
  };
  auto window_call = [&](const std::string& name, json::Value value = json::Value()) {
    json::Value args = json::Value::object({{"label", "main"}});
    if (!value.is_null()) args["value"] = std::move(value);
    return velka.call("plugin:window|" + name, args);
  };
  auto logical = [](int w, int h) {
    return json::Value::object({{"type", "Logical"}, {"width", w}, {"height", h}});
  };
  auto test = [&](const char* kind) {
    velka.test(json::Value::object({{"test", kind}, {"window", "main"}}));
  };

  EXPECT_EQ(geometry(), "0,0 1920x1080 fullscreen");
  window_call("set_fullscreen", json::Value(false));
  EXPECT_EQ(geometry(), "410,140 1100x760");
  window_call("set_size", logical(800, 600));
  window_call("center");
  EXPECT_EQ(geometry(), "560,220 800x600");
  test("maximize");
  EXPECT_EQ(geometry(), "0,0 1920x1040 maximized");
  auto resized = velka.wait_for([](const json::Value& v) {
    const json::Value* e = v.find("event");
    const json::Value* p = v.find("payload");
    return e && e->as_string() == "velka-shell://resized" && p &&
           p->find("height")->get_u64().value_or(0) == 1040;
  });
  EXPECT_TRUE(resized);
  window_call("unmaximize");
  EXPECT_EQ(geometry(), "560,220 800x600");
  test("minimize");
  EXPECT_EQ(geometry(), "-32000,-32000 0x0 minimized");
  velka.test(json::Value::object({{"test", "tray"}, {"item", "open"}}));
  EXPECT_EQ(geometry(), "560,220 800x600");
  velka.test(json::Value::object({{"test", "move"}, {"window", "main"}, {"x", 300}, {"y", 200}}));
  EXPECT_EQ(geometry(), "300,200 800x600");

  // Another monitor at scale 2: the window takes its scale, the work area its place.
  auto monitors = velka.test(*json::parse(
      R"({"test":"monitors","monitors":[{"x":0,"y":0,"width":3840,"height":2160,"scale":2,"primary":true,"workArea":{"x":0,"y":0,"width":3840,"height":2080}}]})"));
  EXPECT_TRUE(monitors.find("ok")->as_bool());
  auto primary =
      velka.call("plugin:window|primary_monitor", json::Value::object({{"label", "main"}}));
  EXPECT_NE(primary.raw.find(R"("scaleFactor":2.0)"), std::string::npos) << primary.raw;
  EXPECT_NE(primary.raw.find(
                R"("workArea":{"position":{"x":0,"y":0},"size":{"height":2080,"width":3840}})"),
            std::string::npos)
      << primary.raw;
  auto state = velka.test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
  EXPECT_EQ(state.find("scale")->get_f64().value_or(0), 2.0);
  window_call("set_position", json::Value::object({{"type", "Logical"}, {"x", 1356}, {"y", 536}}));
  EXPECT_EQ(geometry(), "2712,1072 800x600");

  // A refused window function, until cleared; the calls since the last read.
  velka.test(*json::parse(R"({"test":"fail_window_call","window":"main","name":"set_resizable"})"));
  EXPECT_EQ(window_call("set_resizable", json::Value(false)).error(),
            "Fensterfunktion set_resizable abgelehnt (Testeintrag).");
  state = velka.test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
  EXPECT_TRUE(state.find("resizable")->as_bool());
  EXPECT_EQ(json::to_text(*state.find("calls")), R"([{"name":"set_resizable","value":false}])");
  velka.test(*json::parse(
      R"({"test":"fail_window_call","window":"main","name":"set_resizable","clear":true})"));
  EXPECT_TRUE(window_call("set_resizable", json::Value(false)).find("ok"));
  window_call("set_min_size", logical(360, 380));
  window_call("set_always_on_top", json::Value(true));
  window_call("set_decorations", json::Value(false));
  state = velka.test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
  EXPECT_FALSE(state.find("resizable")->as_bool());
  EXPECT_FALSE(state.find("decorated")->as_bool());
  EXPECT_TRUE(state.find("alwaysOnTop")->as_bool());
  EXPECT_EQ(json::to_text(*state.find("minSize")), R"({"height":760,"width":720})");
  EXPECT_EQ(state.find("calls")->as_array().size(), 4u);
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(Tray, ListenTwiceLeavesTheSavedSwitchAndQuitExits) {
  TempHome home;
  write(home.app_dir() / "speech.json", "{\n  \"wake_enabled\": false\n}");
  auto env = home.env();
  env["VELKA_TEST_HOOKS"] = "1";
  HeadlessVelka velka(env);
  velka.test(json::Value::object({{"test", "tray"}, {"item", "listen"}}));
  velka.test(json::Value::object({{"test", "tray"}, {"item", "listen"}}));
  auto status = velka.call("wake_status");
  EXPECT_EQ(status.ok_text(), R"({"enabled":false,"phase":"off","captureId":null,"error":null})");
  velka.send_line(R"({"test":"tray","item":"quit"})");
  EXPECT_EQ(velka.close_and_wait(std::chrono::seconds(5)).code, 0);
  std::ifstream in(home.app_dir() / "speech.json");
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("\"wake_enabled\": false"), std::string::npos) << text;
}

TEST(WindowEvents, ResizeOfMainFitsItsWebView) {
  TempHome home;
  auto env = home.env();
  env["VELKA_TEST_HOOKS"] = "1";
  HeadlessVelka velka(env);
  auto bounds = [&] {
    auto state = velka.test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
    const auto& view = state.find("webviews")->as_array().at(0);
    return json::to_text(view);
  };
  velka.test(json::Value::object(
      {{"test", "resize"}, {"window", "main"}, {"width", 800}, {"height", 600}}));
  std::string fitted = bounds();
  for (const char* part : {R"("autoResize":false,)", R"("height":600.0,)", R"("label":"main")"}) {
    EXPECT_NE(fitted.find(part), std::string::npos) << fitted;
  }
  EXPECT_NE(fitted.find(R"("width":800.0,"x":0.0,"y":0.0)"), std::string::npos) << fitted;
  velka.test(
      json::Value::object({{"test", "resize"}, {"window", "main"}, {"width", 0}, {"height", 600}}));
  EXPECT_EQ(bounds(), fitted);
  velka.test(json::Value::object({{"test", "open_webview"},
                                  {"window", "artifact-1"},
                                  {"label", "artifact-bar-1"},
                                  {"url", "artifact-window.html"}}));
  velka.test(json::Value::object(
      {{"test", "resize"}, {"window", "artifact-1"}, {"width", 300}, {"height", 200}}));
  EXPECT_EQ(bounds(), fitted);
  velka.test(json::Value::object({{"test", "scale"}, {"window", "main"}, {"scale", 2.0}}));
  EXPECT_EQ(bounds(), fitted);
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(Shutdown, NoChildOutlivesTheProgram) {
  TempHome home;
  testing::FakeCodex codex;
  auto env = home.env();
  for (const auto& [name, value] : codex.env()) env[name] = value;
  env["VELKA_TEST_HOOKS"] = "1";
  HeadlessVelka velka(env);
  // The start-up thread starts the app server ahead of the first command.
  ASSERT_TRUE(codex.wait_received_line(R"({"jsonrpc":"2.0","method":"initialized"})"));
  pid_t child = static_cast<pid_t>(*codex.starts().at(0).find("pid")->get_i64());
  EXPECT_EQ(::kill(child, 0), 0);
  velka.send_line(R"({"test":"tray","item":"quit"})");
  EXPECT_EQ(velka.close_and_wait(std::chrono::seconds(5)).code, 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child))) << "the app server lives on";
}

// The output of a program that has ended, read from its pipe.
std::string drain(platform::UniqueFd fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

TEST(CommandLine, HelpVersionAndUnknownOptions) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out_starts, err;
  } rows[] = {
      {{"--help"}, 0, "Aufruf: velka [--shell gtk|web|headless] [--port N]\n", ""},
      {{"--shell", "headless", "--help"}, 0, "Aufruf: velka", ""},
      {{"--version"}, 0, "Velka 0.4.32\n", ""},
      {{"--hilfe"}, 2, "", "Velka: Unbekannte Option: --hilfe\n"},
      {{"--shell", "tui"}, 2, "", "Velka: Unbekannte Oberfläche: tui (gtk, web oder headless)\n"},
  };
  for (const Row& row : rows) {
    TempHome home;
    platform::SpawnOptions options;
    options.argv = {VELKA_EXE};
    options.argv.insert(options.argv.end(), row.args.begin(), row.args.end());
    options.env = home.env();
    auto run = platform::run_child(options, "", std::chrono::seconds(10));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, row.code) << row.args[0];
    EXPECT_TRUE(run->out.starts_with(row.out_starts)) << run->out;
    EXPECT_EQ(run->err, row.err) << row.args[0];
    if (row.args.back() == "--help") {
      for (const char* named :
           {"--shell gtk", "--shell web", "--shell headless", "--port N", "VELKA_THEME",
            "VELKA_CONTROLS", "VELKA_DEMO", "VELKA_TEST_HOOKS"}) {
        EXPECT_NE(run->out.find(named), std::string::npos) << named;
      }
    }
  }
}

// The web shell has no tray and says nothing about one; SIGTERM and SIGINT end
// it through the services' shutdown, as the desktop shell's signals do.
TEST(Shutdown, WebShellEndsOnSignalsThroughTheShutdown) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempHome home;
    testing::FakeCodex codex;
    platform::SpawnOptions options;
    options.argv = {VELKA_EXE, "--shell", "web"};
    options.env = home.env();
    for (const auto& [name, value] : codex.env()) options.env[name] = value;
    options.stdin_mode = platform::Stdio::kNull;
    auto velka = platform::spawn(options);
    ASSERT_TRUE(velka) << velka.error();
    ASSERT_TRUE(codex.wait_received_line(R"({"jsonrpc":"2.0","method":"initialized"})"));
    pid_t server = static_cast<pid_t>(*codex.starts().at(0).find("pid")->get_i64());
    ASSERT_EQ(::kill(velka->pid(), sig), 0);
    auto status = velka->wait_or_kill(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, 0);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(server))) << "the app server lives on";
    std::string out = drain(velka->take_stdout());
    EXPECT_NE(out.find("Velka: Hauptfenster unter http://127.0.0.1:"), std::string::npos) << out;
    EXPECT_EQ(drain(velka->take_stderr()), "");
  }
}

}  // namespace
}  // namespace velka

namespace velka::app {
namespace {

TEST(FitMainWebview, ZeroSizeIsLeftForTheLaterFit) {
  auto app = testing::make_test_app();
  shell::WindowConfig config;
  config.label = "main";
  config.url = "index.html";
  config.width = 0;
  config.height = 0;
  ASSERT_TRUE(app->create_window(config));
  fit_main_webview(*app, "main");
  EXPECT_TRUE(app->webview("main")->auto_resize()) << "a zero size is not fitted";
  // The window gets its size (no handler listens in this test), then the
  // delayed fit comes.
  dynamic_cast<shell::VirtualWindow*>(app->window("main"))->simulate_resize({1280, 720});
  fit_main_webview(*app, "main");
  EXPECT_FALSE(app->webview("main")->auto_resize());
  EXPECT_EQ(app->webview("main")->bounds(), (shell::Rect{0, 0, 1280, 720}));
  fit_main_webview(*app, "artifact-1");  // another window: nothing
}

}  // namespace
}  // namespace velka::app
