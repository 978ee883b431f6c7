// The program end to end through the headless shell.
#include <gtest/gtest.h>

#include <chrono>

#include "json/write.hpp"
#include "support/headless_velka.hpp"

namespace velka {
namespace {

using testing::HeadlessVelka;
using Clock = std::chrono::steady_clock;

TEST(HeadlessRun, SnapshotFollowsTheEnvironment) {
  struct Row {
    std::optional<std::string> theme, controls;
    const char* want;
  } rows[] = {
      {" ORX ", "0", R"({"state":"listening","theme":"orx","show_controls":false})"},
      {"\xc2\xa0orx\xc2\xa0", "", R"({"state":"listening","theme":"orx","show_controls":true})"},
      {"opus", "no", R"({"state":"listening","theme":"opus","show_controls":true})"},
      {std::nullopt, " 0", R"({"state":"listening","theme":"velka","show_controls":true})"},
  };
  for (const auto& row : rows) {
    HeadlessVelka velka({{"VELKA_THEME", row.theme}, {"VELKA_CONTROLS", row.controls},
                         {"VELKA_DEMO", std::nullopt}});
    EXPECT_EQ(velka.call("velka_snapshot").ok_text(), row.want);
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
}

TEST(HeadlessRun, UiChangesAreStoredAndReported) {
  HeadlessVelka velka({{"VELKA_THEME", std::nullopt}, {"VELKA_DEMO", std::nullopt}});
  auto changed = velka.call("velka_ui_changed", json::Value::object({{"change", json::Value::object(
                                                     {{"value", "opus"}, {"kind", "theme"}})}}));
  EXPECT_EQ(changed.ok_text(), "null");
  EXPECT_EQ(velka.call("velka_snapshot").ok_text(),
            R"({"state":"listening","theme":"opus","show_controls":true})");

  auto refused = velka.call("velka_ui_changed", json::Value::object({{"change", json::Value::object(
                                                     {{"kind", "state"}, {"value", "orx"}})}}));
  EXPECT_EQ(refused.error().rfind(
                "invalid args `change` for command `velka_ui_changed`: ", 0),
            0u);
  auto missing = velka.call("velka_ui_changed", json::Object{});
  EXPECT_EQ(missing.error(),
            "invalid args `change` for command `velka_ui_changed`: command velka_ui_changed "
            "missing required key change");
  EXPECT_EQ(velka.call("velka_snapshot").ok_text(),
            R"({"state":"listening","theme":"opus","show_controls":true})");
  EXPECT_EQ(velka.call("nope").error(), "Command nope not found");

  auto status = velka.close_and_wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  auto lines = velka.plain_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Velka: Schalter geklickt → Theme(Opus)");
}

TEST(HeadlessRun, DemoModeDrivesTheScene) {
  HeadlessVelka velka({{"VELKA_DEMO", std::string()}});
  auto start = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto next_event = [&](std::chrono::milliseconds timeout) {
    return velka.wait_for([](const json::Value& v) { return v.find("event") != nullptr; }, timeout);
  };
  // The loop waits 0.8 s after the start (plus however long the start took),
  // then listens for 3 s and thinks for 4 s.
  struct Expect {
    const char* state;
    double after_first;
  } states[] = {{"listening", 0.0}, {"thinking", 3.0}, {"speaking", 7.0}};
  double first = 0;
  for (const auto& want : states) {
    auto e = next_event(std::chrono::seconds(6));
    ASSERT_TRUE(e) << want.state;
    EXPECT_EQ(e->find("event")->as_string(), "velka://state");
    EXPECT_EQ(json::to_text(*e->find("payload")), std::string("\"") + want.state + "\"");
    if (want.after_first == 0.0) {
      first = seconds();
      EXPECT_GE(first, 0.8) << want.state;
    }
    EXPECT_NEAR(seconds() - first, want.after_first, 0.3) << want.state;
  }
  std::vector<double> levels;
  std::vector<double> times;
  for (int i = 0; i < 150; ++i) {
    auto e = next_event(std::chrono::seconds(2));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->find("event")->as_string(), "velka://level");
    levels.push_back(e->find("payload")->get_f64().value_or(-1));
    times.push_back(seconds());
  }
  EXPECT_DOUBLE_EQ(levels[0], 0.3);
  EXPECT_NEAR(levels[1], 0.4085, 1e-4);
  for (double l : levels) {
    EXPECT_GE(l, 0.0);
    EXPECT_LE(l, 1.0);
  }
  double spacing = (times.back() - times.front()) / 149.0;
  EXPECT_NEAR(spacing, 0.033, 0.01);
  auto end = next_event(std::chrono::seconds(2));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->find("event")->as_string(), "velka://level");
  EXPECT_TRUE(end->find("payload")->is_null());
  auto again = next_event(std::chrono::seconds(2));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_text(*again->find("payload")), "\"listening\"");
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka
