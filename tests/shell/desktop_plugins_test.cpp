#include "shell/desktop_plugins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/context.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/shell.hpp"
#include "shell/test_hooks.hpp"
#include "support/scoped_env.hpp"

namespace velka::shell {
namespace {

TEST(DesktopPlugins, TheOpenerTakesWebAddressesOnly) {
  struct Row {
    const char* url;
    bool allowed;
  } rows[] = {
      {"https://example.org/", true},
      {"http://127.0.0.1:5173/x?y=1;$(id)", true},
      {"HTTPS://EXAMPLE.ORG", true},
      {"https://", false},
      {"mailto:a@example.org", false},
      {"tel:123", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"-h https://example.org", false},
      {"https://example.org/a b", false},
      {"https://example.org/\nx", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(opener_url_allowed(row.url), row.allowed) << row.url;
}

TEST(DesktopPlugins, DialogOptionsAreReadLeniently) {
  // Of the three filters only the first survives: "leer" has no extensions and 7 is not an object.
  // Inside the first one the empty extension is dropped and "JPG" keeps its case.
  auto options = json::parse(
      R"({"title":"Bild","multiple":true,"defaultPath":"/tmp","filters":[)"
      R"({"name":"Bilder","extensions":["png","JPG",""]},{"name":"leer","extensions":[]},7]})");
  ASSERT_TRUE(options);
  OpenDialogOptions o = open_dialog_options(&*options);
  EXPECT_EQ(o.title, "Bild");
  EXPECT_TRUE(o.multiple);
  EXPECT_FALSE(o.directory);
  EXPECT_EQ(o.default_path, "/tmp");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].extensions, (std::vector<std::string>{"png", "JPG"}));
  // A null pointer stands for a call without options and gives the defaults.
  OpenDialogOptions none = open_dialog_options(nullptr);
  EXPECT_FALSE(none.multiple);
  EXPECT_TRUE(none.filters.empty());
}

TEST(DesktopPlugins, NotificationsBecomeOneLine) {
  // The line break and the escape character each become one space. The rest of the colour
  // sequence, "[31m", stays as harmless text.
  EXPECT_EQ(notification_line({"Fertig", "Zeile 1\nZeile 2\x1b[31m"}),
            "Velka: Benachrichtigung: Fertig – Zeile 1 Zeile 2 [31m");
  // An empty body also leaves out the dash, so the line does not end in a separator.
  EXPECT_EQ(notification_line({"Nur Titel", ""}), "Velka: Benachrichtigung: Nur Titel");
}

struct Recorded : ReplySink {
  std::vector<std::string> replies;
  void ok_json(std::string t) override { replies.push_back("ok " + t); }
  void ok_raw(std::string b) override { replies.push_back("raw " + b); }
  void error(std::string m) override { replies.push_back("error " + m); }
};

// Sends one command as window "main" and returns its first reply. The args must be valid JSON
// because the parse result is dereferenced unchecked. "(none)" appears only if a copy of the call
// is still held when handle_invoke returns; a call that was dropped has already been answered with
// an error.
std::string call(App& app, const std::string& cmd, const std::string& args) {
  auto sink = std::make_shared<Recorded>();
  app.handle_invoke(Invoke(cmd, *json::parse(args), "main", "main", sink));
  return sink->replies.empty() ? "(none)" : sink->replies.front();
}

TEST(DesktopPlugins, WithoutADesktopTheCallsAnswerAndTheOpenerRunsXdgOpen) {
  // The process id in the name keeps test runs at the same time out of each other's directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("velka-opener-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto log = dir / "opened.txt";
  {
    std::ofstream script(dir / "xdg-open");
    // The script appends each of its arguments as one line. An address that was split or expanded
    // on the way would therefore not match the lines expected below.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  }
  ::chmod((dir / "xdg-open").c_str(), 0755);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The directory goes in front of the old PATH, so the script wins over an installed xdg-open
  // while other programs are still found. This has to happen before the first opener call.
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  App app(make_headless_backend(), std::make_shared<Context>());
  register_desktop_plugins(app, std::make_shared<DesktopServices>());
  // Without a desktop an open dialog answers null, the same as one closed without a choice.
  EXPECT_EQ(call(app, "plugin:dialog|open", R"({"options":{"multiple":true}})"), "ok null");
  EXPECT_EQ(call(app, "plugin:notification|is_permission_granted", "{}"), "ok true");
  EXPECT_EQ(call(app, "plugin:notification|request_permission", "{}"), "ok \"granted\"");
  EXPECT_EQ(call(app, "plugin:opener|open_url", R"({"url":"mailto:a@b"})"),
            "error Not allowed to open url mailto:a@b");
  // The address itself would be allowed; the named program alone causes the refusal. The next call
  // passes null for "with" and goes through.
  EXPECT_EQ(call(app, "plugin:opener|open_url", R"({"url":"https://a.example/","with":"firefox"})"),
            "error Not allowed to open with a chosen program");
  EXPECT_EQ(
      call(app, "plugin:opener|open_url", R"x({"url":"https://a.example/x?$(id)","with":null})x"),
      "ok null");
  EXPECT_EQ(call(app, "plugin:opener|reveal_item_in_dir", R"({"paths":["relative.txt"]})"),
            "error Pfad nicht gefunden: relative.txt");
  // The file must exist, since a missing path is an error as shown above. Its folder, not the
  // file, is what the log must contain later.
  std::string file = (dir / "f.txt").string();
  std::ofstream(file) << "x";
  EXPECT_EQ(call(app, "plugin:opener|reveal_item_in_dir", R"({"paths":[")" + file + R"("]})"),
            "ok null");
  EXPECT_EQ(call(app, "plugin:opener|open_path", R"({"path":"/tmp"})"),
            "error Command plugin:opener|open_path not found");

  std::string lines;
  // The commands answer without waiting for the program, so the log is polled, at most 100 times
  // 20 ms or about two seconds. Two lines are enough: the refused calls start nothing, leaving one
  // line for the address and one for the folder.
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    lines = text.str();
    if (std::count(lines.begin(), lines.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Two children write in any order.
  EXPECT_NE(lines.find("https://a.example/x?$(id)\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(dir.string() + "\n"), std::string::npos) << lines;
  // PATH belongs to the whole process, so it is put back for the tests that run after this one.
  setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(DesktopPlugins, NotificationPermissionFailingSendsAndTheRecordThroughTheTestEntries) {
  testing::ScopedEnv hooks({{"VELKA_TEST_HOOKS", std::string("1")}});
  App app(make_headless_backend(), std::make_shared<Context>());
  register_desktop_plugins(app, std::make_shared<DesktopServices>());
  auto entry = [&](const std::string& line) { return run_test_entry(app, *json::parse(line)); };
  struct Row {
    const char* state;
    const char* granted;
    const char* requested;
    const char* after;
  } rows[] = {
      {"granted", "ok true", "ok \"granted\"", "granted"},
      {"denied", "ok false", "ok \"denied\"", "denied"},
      {"prompt", "ok null", "ok \"granted\"", "granted"},
  };
  // The request stands between the two reads because it can change the state: "prompt" reads as
  // null, the request grants it, and the state is "granted" afterwards. "denied" stays denied even
  // after a request.
  for (const auto& row : rows) {
    EXPECT_EQ(json::to_text(entry(std::string(R"({"test":"notification_permission","state":")") +
                                  row.state + "\"}")),
              R"({"ok":true,"test":"notification_permission"})");
    EXPECT_EQ(call(app, "plugin:notification|is_permission_granted", "{}"), row.granted)
        << row.state;
    EXPECT_EQ(call(app, "plugin:notification|request_permission", "{}"), row.requested)
        << row.state;
    EXPECT_EQ(call(app, "plugin:notification|permission_state", "{}"),
              std::string("ok \"") + row.after + "\"")
        << row.state;
  }
  // An unknown state is answered with the list of valid ones. The last row has left the permission
  // at "granted" for the sends that follow.
  EXPECT_EQ(entry(R"({"test":"notification_permission","state":"ja"})").find("error")->as_string(),
            "state: granted, denied oder prompt");

  EXPECT_EQ(call(app, "plugin:notification|notify",
                 R"({"options":{"title":"Freigabe nötig","body":"a <b>"}})"),
            "ok null");
  EXPECT_EQ(json::to_text(entry(R"({"test":"notify_fail"})")),
            R"({"ok":true,"test":"notify_fail"})");
  // Two sends fail in a row, which shows that the failure lasts until it is cleared and is not
  // used up by the first one.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call(app, "plugin:notification|notify", R"({"options":{"title":"x","body":"y"}})"),
              "error Benachrichtigung nicht gesendet (Testeintrag).");
  }
  // The reply is not checked here; the successful send that follows shows that the failure is
  // gone.
  entry(R"({"test":"notify_fail","clear":true})");
  EXPECT_EQ(call(app, "plugin:notification|notify", R"({"options":{"title":"Fertig"}})"),
            "ok null");

  // Attention requests of a window without a toolkit are kept with their kind;
  // a null value cancels one and is no request.
  WindowConfig main;
  main.label = "main";
  main.width = 800;
  main.height = 600;
  ASSERT_TRUE(app.create_window(main));
  // The kinds follow from the values: 2 is recorded as informational and 1 as critical, in the
  // order of the calls. The null answers ok as well but adds no entry.
  for (const char* value : {"2", "1", "null"}) {
    EXPECT_EQ(call(app, "plugin:window|request_user_attention",
                   std::string(R"({"label":"main","value":)") + value + "}"),
              "ok null");
  }
  // The two failed sends with title "x" are missing, so only sends that went through are kept.
  // "Fertig" was sent without a body and is recorded with an empty one.
  EXPECT_EQ(
      json::to_text(entry(R"({"test":"notifications"})")),
      R"({"attention":[{"kind":"informational","window":"main"},{"kind":"critical","window":"main"}],)"
      R"("sends":[{"body":"a <b>","title":"Freigabe nötig"},{"body":"","title":"Fertig"}],)"
      R"("test":"notifications"})");
  // Reading empties the record.
  EXPECT_EQ(json::to_text(entry(R"({"test":"notifications"})")),
            R"({"attention":[],"sends":[],"test":"notifications"})");
}

TEST(DesktopPlugins, TheFileDialogEntryAnswersTheWindowsNextDialogOnce) {
  App app(make_headless_backend(), std::make_shared<Context>());
  register_desktop_plugins(app, std::make_shared<DesktopServices>());
  auto entry = [&](const std::string& text) {
    return json::to_text(run_test_entry(app, *json::parse(text)));
  };

  // The entry both stores an answer and returns the dialogs opened so far, which are none yet.
  EXPECT_EQ(entry(R"({"test":"file_dialog","answer":["/tmp/a b.pdf","/tmp/c.png"]})"),
            R"({"opened":[],"test":"file_dialog"})");
  // This answer is for another window. It must not replace the one stored for main, which the next
  // dialog receives.
  EXPECT_EQ(entry(R"({"test":"file_dialog","window":"other","answer":"/tmp/x"})"),
            R"({"opened":[],"test":"file_dialog"})");
  EXPECT_EQ(
      call(app, "plugin:dialog|open",
           R"({"options":{"multiple":true,"filters":[{"name":"Bilder","extensions":["png"]}]}})"),
      R"(ok ["/tmp/a b.pdf","/tmp/c.png"])");
  // The answer is used once; the next dialog is the desktop's again.
  EXPECT_EQ(call(app, "plugin:dialog|open", R"({"options":{"directory":true}})"), "ok null");
  // Both dialogs are recorded, the one answered by the entry as well as the one left to the
  // desktop. Options that were not given appear with their defaults, for example a null
  // defaultPath and an empty title.
  EXPECT_EQ(entry(R"({"test":"file_dialog"})"),
            R"({"opened":[{"defaultPath":null,"directory":false,"filters":[{"extensions":["png"],)"
            R"("name":"Bilder"}],"multiple":true,"title":""},{"defaultPath":null,"directory":true,)"
            R"("filters":[],"multiple":false,"title":""}],"test":"file_dialog"})");
  // Naming "main" finds nothing more, so the entry without a window had already read and emptied
  // main's record.
  EXPECT_EQ(entry(R"({"test":"file_dialog","window":"main"})"),
            R"({"opened":[],"test":"file_dialog"})");
}

}  // namespace
}  // namespace velka::shell
