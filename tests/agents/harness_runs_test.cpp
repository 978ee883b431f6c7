// The parts of a harness run that need no program: the start settings'
// fingerprint, the warm table with its sweep and eviction, the bridge lookup,
// the interaction ids and the two texts the chat keeps of an interaction.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "agents/harness_bridge.hpp"
#include "agents/harness_event_loop.hpp"
#include "agents/harness_interactions.hpp"
#include "harness/harness_service.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The expected digest comes from running sha256sum on the same text, so no stored hash has to
// follow changes in the settings. The loop covers a run with a key and one without.
TEST(HarnessFingerprint, IsTheSha256OfTheStartSettingsText) {
  agents::HarnessRequestFields fields;
  fields.cwd = "/p/demo";
  fields.model = "chat-noreasoning";
  fields.provider = "other";
  fields.source_chat = "chat-1";
  fields.mcp_servers.push_back(json::Object{{"name", "x"}});
  for (const std::optional<std::string>& key :
       {std::optional<std::string>("sk-1"), std::optional<std::string>()}) {
    // One text is both hashed by the program and piped to the tool, so the two digests must agree
    // byte for byte. A missing key has to appear as an explicit null instead of dropping the
    // field.
    std::string text = json::to_text(agents::harness_start_settings(fields, key, "0"));
    if (!key) EXPECT_NE(text.find("\"apiKey\":null,"), std::string::npos) << text;
    platform::SpawnOptions options;
    options.argv = {"sha256sum"};
    auto run = platform::run_child(options, text, std::chrono::seconds(10));
    ASSERT_TRUE(run) << run.error();
    // sha256sum prints 64 hex digits followed by a file name column; only the digits are compared.
    EXPECT_EQ(harness::harness_config_fingerprint(text), run->out.substr(0, 64));
  }
}

// A record around a `cat` that ends when its input closes.
harness::HarnessRun record(const std::string& chat_id, int64_t last_used) {
  platform::SpawnOptions options;
  options.argv = {"cat"};
  // Both outputs are discarded, so the child cannot block on a full pipe that no test reads.
  options.stdout_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child) << child.error();
  return harness::HarnessRun{std::move(*child),
                             chat_id,
                             "",
                             "",
                             std::make_shared<PoisonMutex<std::optional<std::string>>>(),
                             last_used};
}

// Polls every 10 ms for at most 10 seconds. Signal 0 delivers nothing and only asks whether the
// pid exists. An exited but uncollected child still exists in that sense, so true also means its
// exit status was collected.
bool ends_soon(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The two records were last used one millisecond apart, which puts the limit between them: at
// 1600001 the first has been idle for 600001 ms and goes, while the second, at exactly 600000 ms,
// stays.
TEST(HarnessSweep, RetiresOnlyWhatWasIdleLongerThanTenMinutes) {
  struct Case {
    int64_t now_ms;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {1000000 + 600000, {"a", "b"}},  // exactly the limit stays
      {1000000 + 600001, {"b"}},       // one more retires the first
      {-5, {"a", "b"}},                // before 1970 nothing is idle
  };
  for (const auto& c : cases) {
    // The sweep changes the map, so each case builds its own with fresh children.
    harness::RunMap warm;
    warm.emplace("a", record("a", 1000000));
    warm.emplace("b", record("b", 1000001));
    // Read before the sweep, because afterwards the entry may be gone and its pid with it.
    pid_t first = warm.at("a").child.pid();
    // The clock is passed in as a function, so a case can set the time without waiting.
    harness::sweep_warm(warm,
                        [&] { return Clock::time_point(std::chrono::milliseconds(c.now_ms)); });
    std::vector<std::string> left;
    for (const auto& entry : warm) left.push_back(entry.first);
    EXPECT_EQ(left, c.left) << c.now_ms;
    if (left.size() == 1) EXPECT_TRUE(ends_soon(first));
  }
}

// Age goes by the time given to keep_warm, not by order of insertion: with a at 10, b at 30 and c
// at 20, the third insert drops a, and c is then the oldest although it came last.
TEST(HarnessWarm, AThirdWarmProcessRetiresTheOldestAndAReplacedOneIsLetGo) {
  harness::RunMap warm;
  harness::keep_warm(warm, record("a", 0), 10);
  pid_t oldest = warm.at("a").child.pid();
  harness::keep_warm(warm, record("b", 0), 30);
  harness::keep_warm(warm, record("c", 0), 20);
  EXPECT_FALSE(warm.contains("a"));
  EXPECT_EQ(warm.size(), 2u);
  EXPECT_TRUE(ends_soon(oldest));
  EXPECT_EQ(harness::oldest_entry(warm), std::optional<std::string>("c"));
  pid_t replaced = warm.at("b").child.pid();
  // The same chat id again: the earlier child must end and not linger unowned, and the entry takes
  // the new time, 40.
  harness::keep_warm(warm, record("b", 0), 40);
  EXPECT_TRUE(ends_soon(replaced));
  EXPECT_EQ(warm.at("b").last_used, 40);
  EXPECT_EQ(harness::oldest_entry(harness::RunMap{}), std::nullopt);
}

TEST(HarnessBridgeLookup, ResourceScriptFirstThenEngineByVariableOrBesideIt) {
  testing::TempHome home;
  fs::path resources = home.root() / "res";
  fs::path development = home.root() / "tree" / "src";
  fs::create_directories(resources / "bridge");
  fs::create_directories(development.parent_path() / "bridge");
  platform::BridgeFolders folders{resources, development};
  // Clears a value the developer's own environment may hold, which would otherwise decide the
  // engine lookups below.
  testing::ScopedEnv no_variable({{"VELKA_DSH_BIN", std::nullopt}});

  // Both bridge folders exist but are empty, so the folder alone is not enough. The development
  // script is looked up beside the given folder, in tree/bridge for tree/src.
  EXPECT_EQ(platform::harness_bridge_script(folders).error(), "Harness-Brücke fehlt.");
  std::ofstream(development.parent_path() / "bridge/harness.mjs") << "";
  EXPECT_EQ(*platform::harness_bridge_script(folders),
            development.parent_path() / "bridge/harness.mjs");
  std::ofstream(resources / "bridge/harness.mjs") << "";
  EXPECT_EQ(*platform::harness_bridge_script(folders), resources / "bridge/harness.mjs");

  EXPECT_EQ(platform::dsh_bin_path(folders).error(),
            "DeepSeek Harness ist nicht im Velka-Installer enthalten.");
  fs::path engine = resources / "bridge/node_modules/@deepseek-ai/dsh/lib/bin.js";
  fs::create_directories(engine.parent_path());
  std::ofstream(engine) << "";
  EXPECT_EQ(*platform::dsh_bin_path(folders), engine);
  {
    // A variable that names a folder is passed over, and the engine beside the script is still
    // found.
    testing::ScopedEnv folder_variable({{"VELKA_DSH_BIN", home.root().string()}});
    EXPECT_EQ(*platform::dsh_bin_path(folders), engine);
  }
  fs::path chosen = home.root() / "dsh.js";
  std::ofstream(chosen) << "";
  testing::ScopedEnv file_variable({{"VELKA_DSH_BIN", chosen.string()}});
  EXPECT_EQ(*platform::dsh_bin_path(folders), chosen);
  // With both scripts gone, the engine named by the variable is still found, while the script
  // lookup fails on its own.
  fs::remove(resources / "bridge/harness.mjs");
  fs::remove(development.parent_path() / "bridge/harness.mjs");
  EXPECT_EQ(*platform::dsh_bin_path(folders), chosen);
  EXPECT_EQ(platform::harness_bridge_script(folders).error(), "Harness-Brücke fehlt.");
}

TEST(HarnessInteractionIds, AcceptsTheStandardUuidForms) {
  // The fourth rejected row keeps the length of 36 and all four hyphens but has one in the wrong
  // place, so counting characters would not catch it.
  const std::pair<const char*, bool> cases[] = {
      {"3f2c8a52-51a5-4a4b-9a53-0a1b2c3d4e5f", true},
      {"3F2C8A52-51A5-4A4B-9A53-0A1B2C3D4E5F", true},
      {"{3f2c8a52-51a5-4a4b-9a53-0a1b2c3d4e5f}", true},
      {"urn:uuid:3f2c8a52-51a5-4a4b-9a53-0a1b2c3d4e5f", true},
      {"3f2c8a5251a54a4b9a530a1b2c3d4e5f", true},
      {"abc", false},
      {"3f2c8a52-51a5-4a4b-9a53-0a1b2c3d4e5", false},
      {"3f2c8a5251a5-4a4b-9a53-0a1b2c3d4e5f-", false},
      {"{3f2c8a52-51a5-4a4b-9a53-0a1b2c3d4e5f", false},
      {"3g2c8a5251a54a4b9a530a1b2c3d4e5f", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(agents::is_uuid_text(id), ok) << id;
}

std::optional<std::string> question_text(const char* event) {
  return agents::question_event_text(*json::parse(event));
}

std::optional<std::string> answer_text(const char* answer) {
  return agents::interaction_answer_text(*json::parse(answer));
}

// In the first question row the entry without a question and the one with a number are skipped
// without leaving blank lines, and five texts are kept, so "7" is dropped.
TEST(HarnessInteractionTexts, QuestionsAndAnswersAsTheChatKeepsThem) {
  const std::pair<const char*, std::optional<std::string>> questions[] = {
      {R"({"kind":"question","questions":[{"question":"1"},{"question":"2"},{"id":"x"},)"
       R"({"question":3},{"question":"4"},{"question":"5"},{"question":"6"},{"question":"7"}]})",
       "1\n2\n4\n5\n6"},
      {R"({"kind":"question","questions":[]})", std::nullopt},
      {R"({"kind":"approval","questions":[{"question":"1"}]})", std::nullopt},
      {R"({"kind":"question","questions":{"question":"1"}})", std::nullopt},
  };
  for (const auto& [event, want] : questions) EXPECT_EQ(question_text(event), want) << event;
  // Choices are joined by commas, the custom text follows a semicolon, and each answer with
  // content gets its own line. Values of the wrong type are skipped, custom text keeps its spaces,
  // and a reply with nothing usable gives no text at all, not an empty one.
  const std::pair<const char*, std::optional<std::string>> answers[] = {
      {R"({"answers":[{"selected":["MCP","SSH"],"custom":"später"},{"selected":[]}]})",
       "MCP, SSH; später"},
      {R"({"answers":[{"selected":["A",1,"B"]},{"custom":" x "}]})", "A, B\n x "},
      {R"({"answers":[{"selected":"A","custom":7}]})", std::nullopt},
      {R"({"outcome":"rejected"})", std::nullopt},
  };
  for (const auto& [answer, want] : answers) EXPECT_EQ(answer_text(answer), want) << answer;
}

}  // namespace
}  // namespace velka
