// The hooks of the artifact windows' and the MCP setup window's web views in
// the program, through the headless shell: engine reports played in with the
// test entry `webview_input`, the decisions, the stored outside link and the
// events that reach the window's toolbar.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"

namespace velka::artifacts {
namespace {

using testing::HeadlessVelka;
using testing::TempHome;

// Plays browser-engine reports into a running headless program and checks what comes back: the
// decision in the answer, the events written for the window's toolbar, and the state the program
// keeps. A test builds its own Program, opens views with open(), plays reports with input() and
// then reads the results through events(), outside_link() and view_state(). A view has to be
// opened before reports can be played into it, apart from "main", which the program already has.
// State in the program outlives a single report, so the order of the rows in a table can matter
// for the checks after it.
constexpr const char* kOrigin = "http://127.0.0.1:4711";
constexpr const char* kLinkRefused =
    R"({"kind":"error","message":"Diesen Link kann Velka nicht öffnen."})";

std::map<std::string, std::optional<std::string>> hooks_env(const TempHome& home) {
  auto env = home.env();
  env["VELKA_TEST_HOOKS"] = "1";
  return env;
}

struct Program {
  // Declared before velka because members are built in declaration order and velka's environment
  // is taken from it. Destruction runs the other way round, so the program object goes before its
  // home directory object.
  TempHome home;
  HeadlessVelka velka{hooks_env(home)};

  json::Value open(const std::string& window, const std::string& label, const std::string& url,
                   json::Value hooks) {
    json::Value entry = json::Value::object(
        {{"test", "open_webview"}, {"window", window}, {"label", label}, {"url", url}});
    // The hook settings are laid flat into the entry, beside "window" and "label", not nested
    // under a key of their own. A setting with the name of one of the four fields above would
    // overwrite it.
    for (const auto& [key, value] : hooks.as_object()) entry[key] = value;
    return velka.test(entry);
  }
  // The shape of the answer depends on the action: a navigation carries "allowed", an app request
  // carries "status", "headers" and "body", and a bad entry carries "error" or "missing". Callers
  // pick the field that fits what they played in.
  json::Value input(const std::string& webview, const std::string& action,
                    const std::string& value) {
    return velka.test(json::Value::object(
        {{"test", "webview_input"}, {"webview", webview}, {"action", action}, {"value", value}}));
  }
  // The artifact-window events written so far, as "<target> <payload>". An
  // entry's events are written before its answer, so none is still coming.
  std::vector<std::string> events() {
    std::vector<std::string> seen;
    // A zero timeout turns the wait into a poll, so the loop ends as soon as no matching line is
    // left. It relies on wait_for handing out a line once; a second call to events() therefore
    // returns just what was written since the first.
    while (auto line = velka.wait_for(
               [](const json::Value& v) {
                 const json::Value* event = v.find("event");
                 return event && event->is_string() &&
                        event->as_string() == "velka://artifact-window";
               },
               std::chrono::milliseconds(0))) {
      const json::Value* target = line->find("target");
      // An event without a target is marked "(alle)", so a broadcast to all windows cannot pass
      // for one addressed to a toolbar: the expected text starts with the label, such as
      // "artifact-bar-1 ".
      seen.push_back((target ? target->as_string() : "(alle)") + " " +
                     json::to_text(*line->find("payload")));
    }
    return seen;
  }
  // Folds three outcomes into one string: the stored link, "null" when the field is there but
  // holds no string, and "error: " plus the whole answer when the field is missing.
  std::string outside_link(uint32_t number) {
    json::Value links =
        velka.test(json::Value::object({{"test", "artifact_window_links"}, {"number", number}}));
    const json::Value* link = links.find("outsideLink");
    return link == nullptr ? "error: " + json::to_text(links)
                           : (link->is_string() ? link->as_string() : "null");
  }
  // The pointer leads to the member view_, which the next successful call overwrites, so read what
  // you need from one view before asking for another. Null means that no view in the window has
  // this label. The window itself must exist, since "webviews" is read without a check.
  const json::Value* view_state(const std::string& window, const std::string& label) {
    state_ = velka.test(json::Value::object({{"test", "window_state"}, {"window", window}}));
    for (const auto& view : state_.find("webviews")->as_array()) {
      if (view.find("label")->as_string() == label) {
        view_ = view;
        return &view_;
      }
    }
    return nullptr;
  }
  json::Value state_, view_;
};

TEST(ArtifactHooksProgram, ThePageViewStaysOnItsOriginAndReportsToItsToolbarOnly) {
  Program p;
  const std::string page = std::string(kOrigin) + "/tok-a/";
  ASSERT_EQ(p.open("artifact-1", "artifact-bar-1", "artifact-window.html",
                   json::Value::object({{"hooks", "artifact-bar"}}))
                .find("url")
                ->as_string(),
            "velka://localhost/artifact-window.html");
  // The page hooks need the window number, which picks the toolbar "artifact-bar-1" and the stored
  // link, and the origin that navigations are compared with.
  json::Value opened =
      p.open("artifact-1", "artifact-view-1", page,
             json::Value::object({{"hooks", "artifact-page"}, {"number", 1}, {"origin", kOrigin}}));
  ASSERT_EQ(opened.find("url")->as_string(), page) << json::to_text(opened);
  EXPECT_EQ(p.outside_link(1), "null");

  const std::string external = R"({"kind":"external","url":")";
  struct Row {
    const char* action;
    std::string value;
    // Empty means the answer must not contain "allowed" at all, which differs from a refusal with
    // false.
    std::optional<bool> allowed;  // navigations only
    std::vector<std::string> events;
  };
  const std::string bar = "artifact-bar-1 ";
  const std::vector<Row> rows = {
      {"navigate", std::string(kOrigin) + "/tok-b/", true, {}},
      {"navigate", std::string(kOrigin) + "/key/lib/marked.min.js", true, {}},
      {"navigate", "about:blank", true, {}},
      {"navigate", "http://127.0.0.1:4712/", false, {bar + external + "http://127.0.0.1:4712/\"}"}},
      {"navigate", "about:blank#x", false, {bar + kLinkRefused}},
      {"navigate", "http://localhost:4711/", false, {bar + external + "http://localhost:4711/\"}"}},
      {"new_window", "about:blank", std::nullopt, {}},
      {"new_window",
       "https://example.org/neu",
       std::nullopt,
       {bar + external + "https://example.org/neu\"}"}},
      {"navigate", "mailto:a@example.org", false, {bar + kLinkRefused}},
      {"navigate", "http://ipc.velka.localhost/x", false, {bar + kLinkRefused}},
      {"download", page + "daten.bin", std::nullopt, {bar + external + page + "daten.bin\"}"}},
      {"title",
       "[velka-comment:1]Plan",
       std::nullopt,
       {bar + R"({"active":true,"kind":"comment-state"})"}},
      {"title",
       "[velka-comment:0]Plan",
       std::nullopt,
       {bar + R"({"active":false,"kind":"comment-state"})"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.action) + " " + row.value);
    json::Value answer = p.input("artifact-view-1", row.action, row.value);
    ASSERT_NE(answer.find("ok"), nullptr) << json::to_text(answer);
    const json::Value* allowed = answer.find("allowed");
    if (row.allowed) {
      ASSERT_NE(allowed, nullptr);
      EXPECT_EQ(allowed->as_bool(), *row.allowed);
    } else {
      EXPECT_EQ(allowed, nullptr);
    }
    // Reading drains the events, so a row sees its own and not those of the row before. An empty
    // list checks that the report stayed silent.
    EXPECT_EQ(p.events(), row.events);
  }
  // The last address allowed is the page's; the link refused last that the
  // address check took is the one stored (not the mailto, not the IPC host).
  EXPECT_EQ(p.view_state("artifact-1", "artifact-view-1")->find("url")->as_string(), "about:blank");
  EXPECT_EQ(p.outside_link(1), page + "daten.bin");
  // Reads the copy left in view_ by the view_state call above for the page view. It has to come
  // before the next call, which replaces that copy with the toolbar's view.
  EXPECT_NE(p.view_.find("startScript")->as_string().find("__VELKA_COMMENT_TOOLBAR__ = true"),
            std::string::npos);
  EXPECT_EQ(p.view_state("artifact-1", "artifact-bar-1")->find("startScript"), nullptr);
}

TEST(ArtifactHooksProgram, AppRequestsOfThePageViewGet403WithNothingElse) {
  Program p;
  p.open("artifact-2", "artifact-view-2", std::string(kOrigin) + "/t/",
         json::Value::object({{"hooks", "artifact-page"}, {"number", 2}, {"origin", kOrigin}}));
  // The same address is played into the page view and into "main", so the different answers come
  // from the view that asks and not from the path.
  json::Value refused = p.input("artifact-view-2", "app_request", "velka://localhost/index.html");
  // Comparing the whole answer as text also rules out extra fields: the body is empty and no
  // header, not even a content type, is sent along.
  EXPECT_EQ(json::to_text(refused),
            R"({"body":"","headers":{},"ok":true,"status":403,"test":"webview_input"})");
  json::Value served = p.input("main", "app_request", "velka://localhost/index.html");
  EXPECT_EQ(served.find("status")->get_i64(), 200);
  EXPECT_EQ(json::to_text(*served.find("headers")),
            R"({"content-type":"text/html; charset=utf-8"})");
  EXPECT_NE(served.find("body")->as_string().find("<html"), std::string::npos);
  EXPECT_TRUE(p.events().empty());
}

TEST(ArtifactHooksProgram, TheToolbarAndTheMcpSetupWindowStayOnTheAppOrigin) {
  Program p;
  p.open("artifact-3", "artifact-bar-3", "artifact-window.html",
         json::Value::object({{"hooks", "artifact-bar"}}));
  ASSERT_EQ(p.open("mcp-setup", "mcp-setup", "mcp-window.html?x=1",
                   json::Value::object({{"hooks", "mcp-setup"}}))
                .find("url")
                ->as_string(),
            "velka://localhost/mcp-window.html?x=1");
  struct Row {
    const char* webview;
    const char* url;
    bool allowed;
  };
  const Row rows[] = {
      {"artifact-bar-3", "https://example.org/", false},
      {"artifact-bar-3", "velka://other/artifact-window.html", false},
      {"artifact-bar-3", "velka://localhost/artifact-window.html?n=3", true},
      {"artifact-bar-3", "http://velka.localhost:8080/x", true},
      {"mcp-setup", "velka://localhost/index.html", false},
      {"mcp-setup", "https://example.org/mcp-window.html", false},
      {"mcp-setup", "http://localhost:8080/mcp-window.html", false},
      {"mcp-setup", "http://velka.localhost/mcp-window.html?y=2", true},
      {"mcp-setup", "velka://localhost/mcp-window.html", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.webview) + " " + row.url);
    EXPECT_EQ(p.input(row.webview, "navigate", row.url).find("allowed")->as_bool(), row.allowed);
  }
  // New windows and downloads of the toolbar are refused without a word.
  p.input("artifact-bar-3", "new_window", "https://example.org/neu");
  p.input("artifact-bar-3", "download", "https://example.org/d.bin");
  EXPECT_TRUE(p.events().empty());
  // The ":8080" row was the last navigation allowed in this view. The later rows went to the other
  // window, and the refused new window and download left the address alone.
  EXPECT_EQ(p.view_state("artifact-3", "artifact-bar-3")->find("url")->as_string(),
            "http://velka.localhost:8080/x");
}

TEST(ArtifactHooksProgram, BadEntriesAreAnsweredWithTheirReason) {
  Program p;
  EXPECT_EQ(p.open("artifact-4", "artifact-view-4", "about:blank",
                   json::Value::object({{"hooks", "fremd"}}))
                .find("error")
                ->as_string(),
            "unbekannte Hooks: fremd");
  // The number is given and just the origin is absent, yet the message names both fields: they are
  // required together.
  EXPECT_EQ(p.open("artifact-4", "artifact-view-4", "about:blank",
                   json::Value::object({{"hooks", "artifact-page"}, {"number", 4}}))
                .find("error")
                ->as_string(),
            "\"number\" und \"origin\" fehlen");
  // A label that no view carries is reported through "missing" and not through an error text,
  // unlike an unknown action on an existing view in the next check.
  EXPECT_EQ(p.input("nirgends", "navigate", "about:blank").find("missing")->as_bool(), true);
  EXPECT_EQ(p.input("main", "tippen", "x").find("error")->as_string(), "unbekannte Eingabe");
  EXPECT_EQ(p.input("main", "app_request", "https://example.org/").find("error")->as_string(),
            "keine Adresse der App");
  // No window 9 was opened, so the answer has no "outsideLink" and outside_link() returns the
  // whole answer behind its "error: " prefix.
  EXPECT_EQ(p.outside_link(9),
            "error: {\"error\":\"Das Artifact-Fenster ist nicht mehr "
            "offen.\",\"test\":\"artifact_window_links\"}");
}

}  // namespace
}  // namespace velka::artifacts
