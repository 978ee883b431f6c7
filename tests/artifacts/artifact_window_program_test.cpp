// The artifact windows in the program, through the headless shell: a window
// made by `artifact_window_open`, its toolbar's commands called with the
// toolbar's label, the notices to the main window, and the end of the program,
// which closes the windows without notices.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/write.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"

namespace velka::testing {
namespace {

namespace fs = std::filesystem;

// Lines without an event field, or with one that is not a string, are simply no match, so this can
// be run over everything the program writes.
bool is_event(const json::Value& v, const std::string& name) {
  const json::Value* event = v.find("event");
  return event && event->is_string() && event->as_string() == name;
}

// "<target> <payload>" of the next event of that name, or "none".
std::string next_event(HeadlessVelka& velka, const std::string& name) {
  // The wait is zero, so the event must already be there when this is called. The reload below
  // meets that, as its event is expected to precede its reply.
  auto line = velka.wait_for([&](const json::Value& v) { return is_event(v, name); },
                             std::chrono::milliseconds(0));
  if (!line) return "none";
  const json::Value* target = line->find("target");
  // An event without a target is shown as going to all, so a notice sent to everyone by mistake
  // would fail a comparison with a label.
  return (target && target->is_string() ? target->as_string() : "(alle)") + " " +
         json::to_text(*line->find("payload"));
}

TEST(ArtifactWindowProgram, OpenToolbarCommandsAndTheEnd) {
  TempHome home;
  std::string project = fs::canonical(home.root()).string() + "/App";
  fs::create_directories(project);
  fs::path folder = home.app_dir() / ".velka" / "artifacts" / "plan-abc123";
  // Version 2 is missing on purpose of the check: the newest version is 3, while counting the
  // entries would give 2.
  put(folder / "meta.json",
      R"({"id":"plan-abc123","title":"T plan","kind":"markdown","versions":[{"n":1,"created":5},)"
      R"({"n":3,"created":7}]})");
  put(folder / "v1.md", "# 1");
  put(folder / "v3.md", "# 3");
  auto env = home.env();
  env["VELKA_TEST_HOOKS"] = "1";
  HeadlessVelka velka(env);
  // The project must be registered before one of its artifacts is opened.
  ASSERT_TRUE(velka.call("project_add", json::Value::object({{"path", project}})).find("ok"));
  json::Value open = json::Value::object({{"project", project}, {"id", "plan-abc123"}});
  ASSERT_EQ(velka.call("artifact_window_open", open).ok_text(), "null");

  json::Value state =
      velka.test(json::Value::object({{"test", "window_state"}, {"window", "artifact-1"}}));
  EXPECT_FALSE(state.find("decorated")->as_bool());
  EXPECT_EQ(json::to_text(*state.find("minSize")), R"({"height":280,"width":360})");
  const auto& views = state.find("webviews")->as_array();
  // The size is asserted first because the lines below index both views. The toolbar is the first
  // and the page the second.
  ASSERT_EQ(views.size(), 2u) << json::to_text(state);
  EXPECT_EQ(views[0].find("url")->as_string(), "velka://localhost/artifact-window.html");
  EXPECT_TRUE(views[0].find("takesFocus")->as_bool());
  EXPECT_EQ(views[1].find("label")->as_string(), "artifact-view-1");
  EXPECT_FALSE(views[1].find("takesFocus")->as_bool());
  // The default height of 560 less the 52 of the toolbar.
  EXPECT_EQ(views[1].find("height")->get_f64(), 508);

  // The toolbar's commands take the window from the caller's label.
  const std::string bar = "artifact-bar-1";
  // The third argument is the label the call appears to come from. The same command without it is
  // refused, since no window number can be taken from the caller.
  EXPECT_EQ(velka.call("artifact_window_info", json::Object{}, bar).ok_text(),
            R"({"title":"T plan","kind":"markdown","version":3,"pinned":false})");
  EXPECT_EQ(velka.call("artifact_window_info").error(),
            "Nur aus der Werkzeugleiste eines Artifact-Fensters.");
  EXPECT_EQ(velka.call("artifact_window_control", json::Value::object({{"action", "status"}}), bar)
                .ok_text(),
            "false");
  // An unknown action fails while the arguments are read, so the message names the argument and
  // the command instead of the window.
  std::string refused =
      velka.call("artifact_window_control", json::Value::object({{"action", "fly"}}), bar).error();
  EXPECT_TRUE(refused.starts_with("invalid args `action` for command `artifact_window_control`"))
      << refused;
  // The toolbar's label may use the window commands but not those for the artifact list, even with
  // a valid project.
  EXPECT_EQ(
      velka.call("ai_artifact_list", json::Value::object({{"project", project}}), bar).error(),
      "Nicht erlaubt.");
  ASSERT_EQ(velka.call("artifact_window_reload", json::Object{}, bar).ok_text(), "null");
  EXPECT_EQ(next_event(velka, "velka://artifact-window"), bar + R"( {"kind":"info"})");
  std::string listed = velka.call("artifact_window_list").ok_text();
  // Only the start of the position is compared, as no geometry was given and the test does not fix
  // where the window goes.
  EXPECT_NE(listed.find(R"("version":3,"geometry":{"x":)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("width":720.0,"height":560.0,"pinned":false})"), std::string::npos)
      << listed;

  // A window that ends is reported once; at the program's end nothing is.
  velka.test(json::Value::object({{"test", "destroyed"}, {"window", "artifact-1"}}));
  // The notice is awaited here, which also proves that the output holds at least one closed notice
  // for the comparison at the end.
  ASSERT_TRUE(velka.wait_for([](const json::Value& v) {
    return is_event(v, "velka://artifact-windows") &&
           json::to_text(*v.find("payload")).find("closed") != std::string::npos;
  }));
  EXPECT_EQ(velka.call("artifact_window_list").ok_text(), "[]");
  // A window has to be open when the program ends, or the silence at the end would prove nothing.
  ASSERT_EQ(velka.call("artifact_window_open", open).ok_text(), "null");
  EXPECT_EQ(velka.close_and_wait().code, 0);
  std::string out = velka.output_text();
  // The first and last match are the same only if there is no second one. No match at all would
  // pass too, but the wait above has already seen one.
  EXPECT_EQ(out.find("\"closed\""), out.rfind("\"closed\"")) << "one notice only";
}

}  // namespace
}  // namespace velka::testing
