// The browser view's six commands in the program itself, through the headless
// shell: the child web view `velka-web` of `main` as window_state shows it, and
// its engine reports played in with webview_input.
#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"
#include "json/write.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"

namespace velka::artifacts {
namespace {

using json::Value;
using testing::HeadlessVelka;
using testing::TempHome;

constexpr const char* kPageA = "http://127.0.0.1:4711/tok/index.html";

struct Program {
  TempHome home;
  HeadlessVelka velka{env()};
  std::map<std::string, std::optional<std::string>> env() {
    auto e = home.env();
    e["VELKA_TEST_HOOKS"] = "1";
    return e;
  }
  std::string call(const std::string& cmd, Value args = Value(json::Object{})) {
    return velka.call(cmd, args).ok_text();
  }
  // The browser view's row of window_state, or null when there is none.
  Value view() {
    Value state = velka.test(Value::object({{"test", "window_state"}, {"window", "main"}}));
    for (const auto& row : state.find("webviews")->as_array()) {
      if (row.find("label")->as_string() == "velka-web") return row;
    }
    return Value();
  }
  Value main_view() {
    Value state = velka.test(Value::object({{"test", "window_state"}, {"window", "main"}}));
    for (const auto& row : state.find("webviews")->as_array()) {
      if (row.find("label")->as_string() == "main") return row;
    }
    return Value();
  }
  Value input(const std::string& action, const std::string& value = "") {
    return velka.test(Value::object({{"test", "webview_input"},
                                     {"webview", "velka-web"},
                                     {"action", action},
                                     {"value", value}}));
  }
  // The next velka://web event; every one must go to main only.
  std::string next_event() {
    auto line = velka.wait_for([](const Value& v) {
      const Value* e = v.find("event");
      return e && e->is_string() && e->as_string() == "velka://web";
    });
    if (!line) return "none";
    const Value* target = line->find("target");
    EXPECT_TRUE(target && target->as_string() == "main") << line->raw;
    return json::to_text(*line->find("payload"));
  }
};

std::string error_of(HeadlessVelka& velka, const std::string& cmd, const Value& args) {
  return velka.call(cmd, args).error();
}

TEST(WebViewCommands, OpenMakesAHiddenOnePixelChildOfMain) {
  Program p;
  EXPECT_EQ(p.call("web_open", Value::object({{"url", "https://example.org/a"}})), "null");
  Value view = p.view();
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view.find("url")->as_string(), "https://example.org/a");
  EXPECT_FALSE(view.find("visible")->as_bool());
  EXPECT_EQ(view.find("x")->get_f64(), 0.0);
  EXPECT_EQ(view.find("width")->get_f64(), 1.0);
  EXPECT_EQ(view.find("height")->get_f64(), 1.0);

  EXPECT_EQ(p.call("web_bounds", Value::object({{"bounds", Value::array({Value(10), Value(20.5),
                                                                         Value(0), Value(0.5)})}})),
            "null");
  view = p.view();
  EXPECT_EQ(view.find("x")->get_f64(), 10.0);
  EXPECT_EQ(view.find("y")->get_f64(), 20.5);
  EXPECT_EQ(view.find("width")->get_f64(), 1.0);
  EXPECT_EQ(view.find("height")->get_f64(), 1.0);

  EXPECT_EQ(p.call("web_visible", Value::object({{"visible", true}})), "null");
  EXPECT_TRUE(p.view().find("visible")->as_bool());

  for (const char* action : {"back", "forward", "reload"}) {
    EXPECT_EQ(p.call("web_nav", Value::object({{"action", action}})), "null") << action;
  }
  view = p.view();
  EXPECT_EQ(json::to_text(*view.find("scripts")), R"j(["history.back()","history.forward()"])j");
  EXPECT_EQ(view.find("reloads")->get_i64(), 1);
  EXPECT_EQ(error_of(p.velka, "web_nav", Value::object({{"action", "fly"}})), "Unbekannte Aktion.");

  // A second open navigates the same view.
  EXPECT_EQ(p.call("web_open", Value::object({{"url", "https://example.org/b"}})), "null");
  EXPECT_EQ(p.view().find("url")->as_string(), "https://example.org/b");
}

TEST(WebViewCommands, CloseFocusesMainAndANewOpenStartsAfresh) {
  Program p;
  EXPECT_EQ(p.call("web_close"), "null");
  EXPECT_TRUE(p.main_view().find("focused")->as_bool());
  EXPECT_EQ(p.call("web_nav", Value::object({{"action", "fly"}})), "null");

  p.call("web_open", Value::object({{"url", "https://example.org/"}}));
  p.call("web_visible", Value::object({{"visible", true}}));
  EXPECT_EQ(p.call("web_close"), "null");
  EXPECT_TRUE(p.view().is_null());
  EXPECT_EQ(error_of(p.velka, "web_navigate", Value::object({{"url", "https://example.org/"}})),
            "Keine Webseite geöffnet.");

  p.call("web_open", Value::object({{"url", "https://example.org/x"}}));
  Value view = p.view();
  EXPECT_FALSE(view.find("visible")->as_bool());
  EXPECT_EQ(view.find("width")->get_f64(), 1.0);
}

TEST(WebViewCommands, RefusedInputMakesNoView) {
  Program p;
  struct Case {
    Value args;
    const char* error;
  } cases[] = {
      {Value::object({{"url", "wetter berlin"}}), "Keine gültige Adresse."},
      {Value::object({{"url", "file:///etc/passwd"}}), "Diese Adresse kann Velka nicht öffnen."},
      {Value::object({{"url", "https://u:p@example.org/"}}),
       "Diese Adresse kann Velka nicht öffnen."},
      {Value::object({{"url", "https://example.org/"}, {"lockOrigin", "ja"}}), "lockOrigin"},
      {Value::object({{"url", Value(3)}}), "url"},
  };
  for (const auto& c : cases) {
    std::string error = error_of(p.velka, "web_open", c.args);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  EXPECT_TRUE(p.view().is_null());
  // lockOrigin may be missing or null.
  EXPECT_EQ(
      p.call("web_open", Value::object({{"url", "https://example.org/"}, {"lockOrigin", Value()}})),
      "null");
  EXPECT_EQ(p.call("web_navigate", Value::object({{"url", "https://example.org/n"}})), "null");
}

TEST(WebViewCommands, AFailedHideClosesTheNewView) {
  Program p;
  p.velka.test(
      Value::object({{"test", "fail_window_call"}, {"window", "velka-web"}, {"name", "hide"}}));
  std::string error =
      error_of(p.velka, "web_open", Value::object({{"url", "https://example.org/"}}));
  EXPECT_NE(error.find("hide"), std::string::npos) << error;
  EXPECT_TRUE(p.view().is_null());
  EXPECT_EQ(error_of(p.velka, "web_navigate", Value::object({{"url", "https://example.org/"}})),
            "Keine Webseite geöffnet.");
  p.velka.test(Value::object(
      {{"test", "fail_window_call"}, {"window", "velka-web"}, {"name", "hide"}, {"clear", true}}));
  EXPECT_EQ(p.call("web_open", Value::object({{"url", "https://example.org/"}})), "null");
  EXPECT_TRUE(p.view().is_object());
}

TEST(WebViewCommands, TheLockAndTheEngineReports) {
  Program p;
  p.call("web_open", Value::object({{"url", kPageA}, {"lockOrigin", true}}));
  EXPECT_EQ(p.view().find("url")->as_string(), kPageA);

  // Within the origin the view moves; a link to another port stays outside.
  EXPECT_TRUE(p.input("navigate", "http://127.0.0.1:4711/tok/b.html").find("allowed")->as_bool());
  EXPECT_FALSE(p.input("navigate", "http://127.0.0.1:4712/").find("allowed")->as_bool());
  EXPECT_EQ(p.next_event(), R"({"kind":"external","url":"http://127.0.0.1:4712/"})");
  EXPECT_EQ(p.view().find("url")->as_string(), "http://127.0.0.1:4711/tok/b.html");

  // Load reports, a title, a download; about:blank reports nothing.
  p.input("load_started");
  p.input("load_finished");
  EXPECT_EQ(p.next_event(),
            R"({"kind":"loading","loading":true,"url":"http://127.0.0.1:4711/tok/b.html"})");
  EXPECT_EQ(p.next_event(),
            R"({"kind":"loading","loading":false,"url":"http://127.0.0.1:4711/tok/b.html"})");
  EXPECT_EQ(p.next_event(), R"({"kind":"navigated","url":"http://127.0.0.1:4711/tok/b.html"})");
  p.input("title", "Seite");
  EXPECT_EQ(p.next_event(), R"({"kind":"title","title":"Seite"})");
  p.input("download", "http://127.0.0.1:4711/f.zip");
  EXPECT_EQ(p.next_event(), R"({"kind":"download","url":"http://127.0.0.1:4711/f.zip"})");

  // A pop-up of the own origin loads in the view; about:blank does nothing.
  p.input("new_window", "about:blank");
  p.input("new_window", "http://127.0.0.1:4711/tok/pop.html");
  p.velka.test(Value::object({{"test", "window_state"}, {"window", "main"}}));
  EXPECT_EQ(p.view().find("url")->as_string(), "http://127.0.0.1:4711/tok/pop.html");

  // Sent on without the lock, the way back to the artifact server is closed.
  p.call("web_navigate", Value::object({{"url", "https://example.org/"}, {"lockOrigin", false}}));
  EXPECT_FALSE(p.input("navigate", kPageA).find("allowed")->as_bool());
  EXPECT_EQ(p.next_event(), std::string(R"({"kind":"blocked","url":")") + kPageA + "\"}");
  p.input("navigate", "about:blank");
  p.input("load_started");
  p.input("load_finished");
  p.input("title", "fertig");
  EXPECT_EQ(p.next_event(), R"({"kind":"title","title":"fertig"})")
      << "about:blank reports no load";
}

}  // namespace
}  // namespace velka::artifacts
