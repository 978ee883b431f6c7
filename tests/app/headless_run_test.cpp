// The program end to end through the headless shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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
    HeadlessVelka velka({{"VELKA_THEME", row.theme},
                         {"VELKA_CONTROLS", row.controls},
                         {"VELKA_DEMO", std::nullopt}});
    EXPECT_EQ(velka.call("velka_snapshot").ok_text(), row.want);
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
}

TEST(HeadlessRun, UiChangesAreStoredAndReported) {
  HeadlessVelka velka({{"VELKA_THEME", std::nullopt}, {"VELKA_DEMO", std::nullopt}});
  auto changed =
      velka.call("velka_ui_changed",
                 json::Value::object(
                     {{"change", json::Value::object({{"value", "opus"}, {"kind", "theme"}})}}));
  EXPECT_EQ(changed.ok_text(), "null");
  EXPECT_EQ(velka.call("velka_snapshot").ok_text(),
            R"({"state":"listening","theme":"opus","show_controls":true})");

  auto refused =
      velka.call("velka_ui_changed",
                 json::Value::object(
                     {{"change", json::Value::object({{"kind", "state"}, {"value", "orx"}})}}));
  EXPECT_EQ(refused.error().rfind("invalid args `change` for command `velka_ui_changed`: ", 0), 0u);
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

bool is_reply(const json::Value& v) {
  return v.find("id") && (v.find("ok") || v.find("error") || v.find("ok_b64"));
}

// Each input line gets exactly one reply, its id as written; a line whose id
// cannot be used gets "id":null. The label is the caller's web view: only a
// missing one means main, and the guard refuses any it does not know.
TEST(HeadlessRun, EveryLineGetsOneReplyWithItsIdAsWritten) {
  const std::string snapshot = R"({"state":"listening","theme":"velka","show_controls":true})";
  const std::string long_name(300, 'x');
  struct Row {
    std::string line, want;
  } rows[] = {
      {R"({"id":12345678901234567890123,"cmd":"velka_snapshot"})",
       R"({"id":12345678901234567890123,"ok":)" + snapshot + "}"},
      {R"({"id":-0,"cmd":"velka_snapshot"})", R"({"id":-0,"ok":)" + snapshot + "}"},
      {R"({"id":1.50e0,"cmd":"velka_snapshot"})", R"({"id":1.50e0,"ok":)" + snapshot + "}"},
      {R"({"id": {"z":1, "a":[2]} ,"cmd":"velka_snapshot"})",
       R"({"id":{"z":1, "a":[2]},"ok":)" + snapshot + "}"},
      {R"({"id":"A","id":"zweite","cmd":"velka_snapshot"})",
       R"({"id":"zweite","ok":)" + snapshot + "}"},
      {R"({"cmd":"velka_snapshot"})", R"({"id":null,"ok":)" + snapshot + "}"},
      {R"({"id":1,"label":"main","cmd":"velka_snapshot"})", R"({"id":1,"ok":)" + snapshot + "}"},
      {R"({"id":2,"label":"","cmd":"velka_snapshot"})", R"({"id":2,"error":"Nicht erlaubt."})"},
      {R"({"id":3,"label":"velka-web","cmd":"velka_snapshot"})",
       R"({"id":3,"error":"Nicht erlaubt."})"},
      {R"({"id":4,"label":5,"cmd":"velka_snapshot"})",
       R"({"id":4,"error":"Ungültige Eingabezeile: label ist kein Text"})"},
      {R"({"id":5,"label":null,"cmd":"velka_snapshot"})",
       R"({"id":5,"error":"Ungültige Eingabezeile: label ist kein Text"})"},
      {R"({"id":6,"cmd":"attachment_save","body_b64":"%%"})",
       R"({"id":6,"error":"Ungültige Eingabezeile: body_b64 ist kein Base64"})"},
      {R"({"id":7,"cmd":")" + long_name + R"("})",
       R"({"id":7,"error":"Command )" + long_name.substr(0, 256) + R"(… not found"})"},
      {"kein JSON",
       R"({"id":null,"error":"Ungültige Eingabezeile: expected value at line 1 column 1"})"},
      {R"([1,2])", R"({"id":null,"error":"Ungültige Eingabezeile: kein JSON-Objekt"})"},
  };
  HeadlessVelka velka({{"VELKA_THEME", std::nullopt}, {"VELKA_DEMO", std::nullopt}});
  for (const Row& row : rows) {
    velka.send_line(row.line);
    auto reply = velka.wait_for(is_reply);
    ASSERT_TRUE(reply) << row.line;
    EXPECT_EQ(reply->raw, row.want) << row.line;
  }
  EXPECT_EQ(velka.close_and_wait().code, 0);
  EXPECT_FALSE(velka.wait_for(is_reply, std::chrono::milliseconds(0))) << "one reply per line";
}

// Commands still running when the input ends are answered before the
// program shuts down.
TEST(HeadlessRun, EndOfInputWaitsForTheRepliesOwed) {
  HeadlessVelka velka({{"VELKA_DEMO", std::nullopt}});
  const char* lines[] = {
      R"({"id":"a","cmd":"auto_run_set","args":{"cwd":"/nirgends","provider":"claude","enabled":true}})",
      R"({"id":"b","cmd":"web_open","args":{"url":"https://a.example"}})",
      R"({"id":"c","cmd":"velka_snapshot"})",
  };
  for (const char* line : lines) velka.send_line(line);
  auto status = velka.close_and_wait();
  EXPECT_EQ(status.code, 0);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_TRUE(velka.wait_for(
        [&](const json::Value& v) {
          const json::Value* got = v.find("id");
          return is_reply(v) && got->is_string() && got->as_string() == id;
        },
        std::chrono::milliseconds(0)))
        << id;
  }
}

TEST(HeadlessRun, DemoModeDrivesTheScene) {
  // Room for the start's rewrite of the skill files, whose time-out on a
  // busy machine would be one more event.
  std::map<std::string, std::optional<std::string>> env{{"VELKA_DEMO", std::string()}};
  testing::knowledge_limit(env, testing::kKnowledgeOnALoadedMachine);
  HeadlessVelka velka(env);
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
    // An event is never due early; a loaded machine may hand it over late
    // (seen: half a second), though not as late as the next phase.
    EXPECT_GE(seconds() - first, want.after_first - 0.3) << want.state;
    EXPECT_LE(seconds() - first, want.after_first + 0.9) << want.state;
  }
  std::vector<double> levels;
  std::vector<double> times;
  // The test's own 33 ms sleeps over the same frames: on a busy machine a
  // sleep ends late, and the program's frames may be as late as these.
  std::atomic<bool> framing{true};
  auto own_period = std::async(std::launch::async, [&] {
    auto from = Clock::now();
    int sleeps = 0;
    for (; framing.load(); ++sleeps) std::this_thread::sleep_for(std::chrono::milliseconds(33));
    return std::chrono::duration<double>(Clock::now() - from).count() / std::max(sleeps, 1);
  });
  struct StopFraming {
    std::atomic<bool>& framing;
    ~StopFraming() { framing.store(false); }
  } stop_framing{framing};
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
  framing.store(false);
  double spacing = (times.back() - times.front()) / 149.0;
  EXPECT_GE(spacing, 0.033 - 0.01);
  // Each frame of the program costs it a wake-up from its sleep and the
  // write of the event, where the test's sleeper only wakes: under load the
  // program's frames may be later by a share of that period, not by a
  // second frame's worth.
  EXPECT_LE(spacing, 1.5 * std::max(0.033, own_period.get()) + 0.01);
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
