// The real Claude Code (the version pinned in tests/package.json) driven by
// the program through its own bridge against a Messages API on loopback,
// inside a network namespace that has nothing but loopback, so nothing leaves
// the machine. The outer test makes the namespace and runs the inner one there.
#include <gtest/gtest.h>
#include <unistd.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "support/headless_velka.hpp"
#include "support/private_network.hpp"

namespace velka::agents {
namespace {

namespace fs = std::filesystem;

const fs::path kTests = fs::path(VELKA_SOURCE_DIR) / "tests";
constexpr const char* kAnswer = "Fertig aus dem Testmodell.";
// The command the model service asks Claude Code to run.
constexpr const char* kProbeFile = "velka-probe.txt";

// Claude Code's own native program; the package's launcher is only replaced by
// it in an install script.
const testing::PinnedCli kClaudeCode{
    "@anthropic-ai/claude-code",
    kTests / "node_modules" / "@anthropic-ai" / "claude-code-linux-x64" / "claude"};

TEST(ClaudeCodeConformance, TurnsThroughTheBridgeInAPrivateNetwork) {
  testing::run_in_private_network(kClaudeCode, "ClaudeCodeConformance.DISABLED_TurnsInside",
                                  "VELKA_CLAUDE_CONFORMANCE");
}

// The loopback Messages API with a Claude home and a temporary folder in the
// root.
struct LoopbackClaude : testing::LoopbackModel {
  void start() {
    ASSERT_NO_FATAL_FAILURE(start_model("claude-conformance", "fake-anthropic-api.mjs", kAnswer));
    fs::create_directories(root / "claude-home");
    fs::create_directories(root / "tmp");
  }

  // The program under test: the pinned Claude Code with its home in the root,
  // the loopback service and a key that is no one's.
  std::map<std::string, std::optional<std::string>> env() const {
    auto env = home_env();
    env["VELKA_CLAUDE_PATH"] = kClaudeCode.program.string();
    env["CLAUDE_CONFIG_DIR"] = (root / "claude-home").string();
    env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
    env["ANTHROPIC_API_KEY"] = "sk-ant-velka-test";
    env["ANTHROPIC_AUTH_TOKEN"] = std::nullopt;
    env["TMPDIR"] = (root / "tmp").string();
    return env;
  }
};

json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  return json::Value::object(members);
}

// One turn through the commands: its events up to "completed", every
// approval answered "allow".
std::vector<json::Value> turn(testing::HeadlessVelka& velka, const std::string& project,
                              const std::string& run_id, std::optional<std::string> thread_id) {
  json::Value request =
      object({{"cwd", project}, {"text", "Lege die Probe an."}, {"runId", run_id}});
  if (thread_id) request.as_object()["threadId"] = *thread_id;
  auto started = velka.call("claude_turn_start", object({{"request", request}}));
  EXPECT_EQ(started.ok_text(), R"({"autoRun":false})") << velka.stderr_text();
  std::vector<json::Value> events;
  while (events.empty() || *events.back().find("kind") != json::Value("completed")) {
    auto line = velka.wait_for(
        [&](const json::Value& v) {
          const json::Value* payload = v.find("payload");
          return v.find("event") && *v.find("event") == json::Value("velka://claude") && payload &&
                 *payload->find("runId") == json::Value(run_id);
        },
        std::chrono::seconds(90));
    if (!line) {
      ADD_FAILURE() << "the turn did not complete\n" << velka.stderr_text();
      break;
    }
    json::Value event = *line->find("payload")->find("event");
    if (*event.find("kind") == json::Value("approval")) {
      auto answered =
          velka.call("claude_approval_reply",
                     object({{"runId", run_id}, {"id", *event.find("id")}, {"decision", "allow"}}));
      EXPECT_EQ(answered.ok_text(), "null");
    }
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<std::string> kinds_of(const std::vector<json::Value>& events) {
  std::vector<std::string> kinds;
  for (const json::Value& e : events) kinds.push_back(e.find("kind")->as_string());
  return kinds;
}

const json::Value* last_of(const std::vector<json::Value>& events, const char* kind) {
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    if (*e->find("kind") == json::Value(kind)) return &*e;
  }
  return nullptr;
}

TEST(ClaudeCodeConformance, DISABLED_TurnsInside) {
  if (std::getenv("VELKA_CLAUDE_CONFORMANCE") == nullptr) {
    GTEST_SKIP() << "runs only inside the network namespace of its outer test";
  }
  ASSERT_EQ(testing::network_interfaces(), std::vector<std::string>{"lo"})
      << "not in a private network";

  LoopbackClaude loopback;
  ASSERT_NO_FATAL_FAILURE(loopback.start());
  testing::HeadlessVelka velka(loopback.env());
  auto added = velka.call("project_add", object({{"path", loopback.work.string()}}));
  ASSERT_TRUE(added.find("ok")) << added.raw;
  const std::string project = added.find("ok")->find("path")->as_string();

  // A new chat: Claude Code asks before it runs the command, runs it once
  // allowed, answers and reports its usage.
  auto first = turn(velka, project, "0d4c1f9e-5a7b-4c3d-9e8f-102132435465", std::nullopt);
  EXPECT_EQ(kinds_of(first), (std::vector<std::string>{"started", "tool", "approval", "message",
                                                       "usage", "completed"}))
      << json::to_text(json::Value(json::Array(first.begin(), first.end())));
  const json::Value* started = last_of(first, "started");
  ASSERT_TRUE(started && started->find("sessionId") && started->find("sessionId")->is_string());
  const std::string session = started->find("sessionId")->as_string();
  const json::Value* approval = last_of(first, "approval");
  ASSERT_TRUE(approval);
  EXPECT_EQ(*approval->find("title"), json::Value("Bash"));
  EXPECT_TRUE(fs::exists(loopback.work / kProbeFile)) << "the allowed command ran";
  EXPECT_EQ(*last_of(first, "message")->find("text"), json::Value(kAnswer));
  EXPECT_TRUE(last_of(first, "usage")->find("usage")->find("input_tokens"));
  const json::Value* completed = last_of(first, "completed");
  EXPECT_EQ(*completed->find("success"), json::Value(true));
  EXPECT_EQ(*completed->find("sessionId"), json::Value(session));

  // The usage row of the run carries the model Claude Code named.
  auto usage = json::parse(velka.call("usage_since", object({{"sinceMs", 0}})).ok_text());
  ASSERT_TRUE(usage && usage->is_array() && usage->as_array().size() == 1u);
  EXPECT_EQ(*usage->as_array()[0].find("provider"), json::Value("claude"));
  EXPECT_NE(*usage->as_array()[0].find("model"), json::Value("Claude"));

  // The second turn resumes the chat.
  fs::remove(loopback.work / kProbeFile);
  auto second = turn(velka, project, "0d4c1f9e-5a7b-4c3d-9e8f-102132435466", session);
  EXPECT_EQ(*last_of(second, "started")->find("sessionId"), json::Value(session));
  EXPECT_EQ(*last_of(second, "completed")->find("success"), json::Value(true));
  EXPECT_EQ(*last_of(second, "completed")->find("sessionId"), json::Value(session));
  EXPECT_TRUE(fs::exists(loopback.work / kProbeFile));

  // The chat is listed and reads back with both turns.
  auto listed = json::parse(velka.call("claude_thread_list", object({{"cwd", project}})).ok_text());
  ASSERT_TRUE(listed && listed->find("sessions")) << velka.stderr_text();
  ASSERT_EQ(listed->find("sessions")->as_array().size(), 1u) << json::to_text(*listed);
  EXPECT_EQ(*listed->find("sessions")->as_array()[0].find("id"), json::Value(session));
  EXPECT_EQ(*listed->find("sessions")->as_array()[0].find("title"),
            json::Value("Lege die Probe an."));
  auto read = json::parse(
      velka.call("claude_thread_read", object({{"cwd", project}, {"threadId", session}}))
          .ok_text());
  ASSERT_TRUE(read && read->find("messages"));
  std::vector<std::string> texts;
  for (const json::Value& m : read->find("messages")->as_array()) {
    texts.push_back(m.find("role")->as_string() + ": " + m.find("text")->as_string());
  }
  const std::string asked = std::string("user: Lege die Probe an.");
  const std::string answered = std::string("assistant: ") + kAnswer;
  EXPECT_EQ(texts, (std::vector<std::string>{asked, answered, asked, answered}));
  EXPECT_EQ(velka.close_and_wait(std::chrono::seconds(20)).code, 0);
}

}  // namespace
}  // namespace velka::agents
