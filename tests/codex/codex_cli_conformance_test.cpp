// The real Codex CLI (the version pinned in tests/package.json) driven through
// our connection against a model service on loopback, inside a network
// namespace of its own that has nothing but loopback, so nothing leaves the
// machine. The outer test makes the namespace and runs the inner one there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "codex/auto_run.hpp"
#include "codex/codex_messages.hpp"
#include "codex/codex_service.hpp"
#include "codex/permission_reset.hpp"
#include "harness/harness_service.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/fake_codex.hpp"
#include "support/headless_velka.hpp"
#include "support/port_line.hpp"
#include "support/private_network.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/waits.hpp"

namespace velka::codex {
namespace {

namespace fs = std::filesystem;
using testing::kind_is;

const fs::path kTests = fs::path(VELKA_SOURCE_DIR) / "tests";
constexpr const char* kAnswer = "Hallo aus dem Testmodell.";

const testing::PinnedCli kCodex{"@openai/codex", kTests / "node_modules" / ".bin" / "codex"};

TEST(CodexCliConformance, RealAppServerInAPrivateNetwork) {
  testing::run_in_private_network(kCodex, "CodexCliConformance.DISABLED_InsideAPrivateNetwork",
                                  "VELKA_CODEX_CONFORMANCE");
}

TEST(CodexCliConformance, TurnCommandsInAPrivateNetwork) {
  testing::run_in_private_network(kCodex, "CodexCliConformance.DISABLED_TurnCommandsInside",
                                  "VELKA_CODEX_CONFORMANCE");
}

// The loopback model service with a CODEX_HOME in the root whose
// configuration points the CLI at it.
struct LoopbackCodex : testing::LoopbackModel {
  void start(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(start_model(name, "fake-model-server.mjs", kAnswer));
    codex_home = root / "codex-home";
    fs::create_directories(codex_home);
    std::ofstream(codex_home / "config.toml") << "model = \"velka-test-model\"\n"
                                                 "model_provider = \"loopback\"\n"
                                                 "check_for_update_on_startup = false\n"
                                                 "[model_providers.loopback]\n"
                                                 "name = \"Loopback\"\n"
                                                 "base_url = \"http://127.0.0.1:"
                                              << port
                                              << "/v1\"\n"
                                                 "wire_api = \"responses\"\n";
  }

  // The environment of the program under test: the pinned CLI with this
  // CODEX_HOME.
  std::map<std::string, std::optional<std::string>> env() const {
    auto env = home_env();
    env["VELKA_CODEX_PATH"] = kCodex.program.string();
    env["CODEX_HOME"] = codex_home.string();
    return env;
  }

  fs::path codex_home;
};

TEST(CodexCliConformance, DISABLED_InsideAPrivateNetwork) {
  if (std::getenv("VELKA_CODEX_CONFORMANCE") == nullptr) {
    GTEST_SKIP() << "runs only inside the network namespace of its outer test";
  }
  ASSERT_EQ(testing::network_interfaces(), std::vector<std::string>{"lo"})
      << "not in a private network";

  LoopbackCodex loopback;
  ASSERT_NO_FATAL_FAILURE(loopback.start("codex-conformance"));
  testing::ScopedEnv env(loopback.env());
  auto events = std::make_shared<testing::RecordedEvents>();
  auto app = testing::make_recording_app(events);
  auto journal = std::make_shared<codex::ResetJournal>();
  journal->path = loopback.root / "data" / "codex-auto-run-pending.json";
  app->manage(journal);
  auto harness = *harness::open_harness_db(":memory:");
  app->manage(harness);
  auto service = std::make_shared<codex::CodexService>();
  app->manage(service);

  auto connection = codex::codex_connection(*service, *app);
  ASSERT_TRUE(connection) << connection.error();
  auto& c = **connection;
  pid_t pid = (*c.child.lock_ignoring_poison())->pid();

  auto started = codex::codex_request(c, "thread/start",
                                      json::Value::object({{"cwd", loopback.work.string()}}));
  ASSERT_TRUE(started) << started.error();
  const json::Value* thread = started->find("thread");
  ASSERT_TRUE(thread != nullptr);
  ASSERT_TRUE(codex::cache_thread(c, *thread, true));
  const std::string thread_id = thread->find("id")->as_string();

  // An auto-run turn as the turn command sends it: journaled first, so that
  // its completion sets the rights back.
  ASSERT_TRUE(codex::reset_journal_add(*journal, thread_id, loopback.work.string()));
  auto turn = codex::codex_request(
      c, "turn/start",
      codex::turn_start_params(thread_id,
                               {json::Value::object({{"text", "Hallo"}, {"type", "text"}})}, true));
  ASSERT_TRUE(turn) << turn.error();
  const json::Value* turn_id = codex::value_at(*turn, "/turn/id");
  ASSERT_TRUE(turn_id != nullptr && turn_id->is_string()) << json::to_text(*turn);

  auto is_notification = [&](std::string_view method) {
    return [&, method](const json::Value& p) {
      return kind_is("notification")(p) && *p.find("method") == json::Value(std::string(method)) &&
             codex::value_at(p, "/params/threadId") != nullptr &&
             *codex::value_at(p, "/params/threadId") == json::Value(thread_id);
    };
  };
  auto completed = events->wait_for("velka://codex", is_notification("turn/completed"),
                                    std::chrono::seconds(60));
  ASSERT_TRUE(completed) << "no turn/completed";
  EXPECT_EQ(*codex::value_at(*completed, "/params/turn/status"), json::Value("completed"));
  EXPECT_EQ(*codex::value_at(*completed, "/params/turn/id"), *turn_id);
  EXPECT_EQ(events->count("velka://codex", is_notification("turn/started")), 1u);

  std::string streamed;
  for (const auto& p : events->of("velka://codex")) {
    if (is_notification("item/agentMessage/delta")(p) &&
        *codex::value_at(p, "/params/turnId") == *turn_id) {
      streamed += codex::value_at(p, "/params/delta")->as_string();
    }
  }
  EXPECT_EQ(streamed, kAnswer);

  // The completed turn of the journaled thread starts its permission reset.
  // This CLI does not always ask the model for the empty reset turn; when it
  // does, thread/read reports that turn as "interrupted" while it still runs
  // (the history is rebuilt from the rollout file). The reset then ends as
  // the rule for an interrupted reset turn says. Either way the outcome must
  // be consistent: reported, journal and error event agree.
  auto reset = events->wait_for(
      "velka://auto-run-reset", [](const json::Value&) { return true; }, std::chrono::seconds(90));
  ASSERT_TRUE(reset) << "no reset report";
  const json::Value* success = reset->find("success");
  ASSERT_TRUE(success != nullptr && success->is_bool()) << json::to_text(*reset);
  EXPECT_EQ(*reset->find("cwd"), json::Value(loopback.work.string()));
  if (!success->as_bool()) {
    // The error event may follow the report.
    EXPECT_TRUE(events->wait_for("velka://codex", kind_is("error"), std::chrono::seconds(10)));
  }
  std::string errors;
  for (const auto& p : events->of("velka://codex")) {
    if (kind_is("error")(p)) errors += p.find("message")->as_string() + "\n";
  }
  auto entries = codex::reset_journal_entries(*journal);
  ASSERT_TRUE(entries);
  if (success->as_bool()) {
    EXPECT_TRUE(entries->empty());
    EXPECT_EQ(platform::read_file(journal->path).value_or(""), "{}\n");
    EXPECT_EQ(errors, "");
  } else {
    EXPECT_EQ(entries->size(), 1u);
    EXPECT_EQ(errors,
              "Codex Auto-Run konnte nicht zurückgesetzt werden: Codex-Rücksetzung endete mit "
              "interrupted.\n");
  }
  EXPECT_EQ(events->count("velka://codex", kind_is("unsupportedRequest")), 0u);
  // A reset turn the CLI still runs when it is reported ends soon after.
  EXPECT_TRUE(
      testing::eventually([&] { return service->running->lock_ignoring_poison()->empty(); }));

  // The first turn's token usage was recorded once.
  {
    auto db = harness->db->lock_ignoring_poison();
    auto rows = db->query_row("SELECT printf('%d|%s', count(*), min(id)) FROM model_usage", {},
                              [](const platform::SqliteStatement& s) { return s.column_text(0); });
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_NE(rows->find("codex:" + thread_id + ":" + turn_id->as_string() + ":49"),
              std::string::npos)
        << *rows;
  }

  // The model service was asked for the answer.
  std::size_t asked = 0;
  for (const auto& line : testing::FakeCodex::lines_of(loopback.model_log())) {
    asked += line.find("/v1/responses") != std::string::npos;
  }
  EXPECT_GE(asked, 1u);

  codex::shutdown_codex_service(*service);
  EXPECT_TRUE(testing::wait_process_gone(pid));
  loopback.server->kill_group();
}

// The turn commands of the program itself (headless shell) against the real
// CLI: a thread made by codex_thread_new, with the program's MCP bridge in its
// configuration, and a turn started by codex_turn_start whose answer streams
// back as events.
TEST(CodexCliConformance, DISABLED_TurnCommandsInside) {
  if (std::getenv("VELKA_CODEX_CONFORMANCE") == nullptr) {
    GTEST_SKIP() << "runs only inside the network namespace of its outer test";
  }
  ASSERT_EQ(testing::network_interfaces(), std::vector<std::string>{"lo"})
      << "not in a private network";

  LoopbackCodex loopback;
  ASSERT_NO_FATAL_FAILURE(loopback.start("codex-turns"));
  auto env = loopback.env();
  testing::knowledge_limit(env, testing::kKnowledgeOnALoadedMachine);
  testing::HeadlessVelka velka(env);
  auto added = velka.call("project_add", json::Value::object({{"path", loopback.work.string()}}));
  ASSERT_TRUE(added.find("ok")) << added.raw;
  const std::string project = added.find("ok")->find("path")->as_string();

  // The calls that talk to the CLI wait as long as the program itself may:
  // 30 s for each reply of the app server, its start included.
  const auto as_long_as_the_program = std::chrono::seconds(70);
  auto made = velka.call("codex_thread_new", json::Value::object({{"cwd", project}}), "main",
                         as_long_as_the_program);
  ASSERT_TRUE(made.find("ok")) << made.raw << velka.stderr_text();
  const json::Value* id = codex::value_at(*made.find("ok"), "/thread/id");
  ASSERT_TRUE(id != nullptr && id->is_string()) << made.raw;
  const std::string thread_id = id->as_string();

  auto started = velka.call(
      "codex_turn_start",
      json::Value::object({{"cwd", project}, {"threadId", thread_id}, {"text", "  Hallo  "}}),
      "main", as_long_as_the_program);
  ASSERT_TRUE(started.find("ok")) << started.raw << velka.stderr_text();
  EXPECT_EQ(*codex::value_at(*started.find("ok"), "/autoRun"), json::Value(false));
  const json::Value* turn_id = codex::value_at(*started.find("ok"), "/turn/id");
  ASSERT_TRUE(turn_id != nullptr && turn_id->is_string()) << started.raw;

  // The answer streams back, in order, until the turn completes.
  std::string streamed;
  bool completed = false;
  while (!completed) {
    auto line = velka.wait_for(
        [&](const json::Value& v) {
          const json::Value* payload = v.find("payload");
          if (v.find("event") == nullptr || *v.find("event") != json::Value("velka://codex") ||
              payload == nullptr) {
            return false;
          }
          const json::Value* method = payload->find("method");
          const json::Value* thread = codex::value_at(*payload, "/params/threadId");
          return method != nullptr && thread != nullptr && *thread == json::Value(thread_id) &&
                 (*method == json::Value("item/agentMessage/delta") ||
                  *method == json::Value("turn/completed"));
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(line) << "no turn/completed\n" << velka.stderr_text();
    const json::Value& payload = *line->find("payload");
    if (*payload.find("method") == json::Value("turn/completed")) {
      EXPECT_EQ(*codex::value_at(payload, "/params/turn/status"), json::Value("completed"));
      EXPECT_EQ(*codex::value_at(payload, "/params/turn/id"), *turn_id);
      completed = true;
    } else {
      streamed += codex::value_at(payload, "/params/delta")->as_string();
    }
  }
  EXPECT_EQ(streamed, kAnswer);

  // Codex started the program's MCP bridge from the thread's configuration.
  auto bridge = velka.wait_for(
      [](const json::Value& v) {
        const json::Value* payload = v.find("payload");
        return payload != nullptr && codex::value_at(*payload, "/method") != nullptr &&
               *codex::value_at(*payload, "/method") ==
                   json::Value("mcpServer/startupStatus/updated") &&
               *codex::value_at(*payload, "/params/name") == json::Value("velka") &&
               *codex::value_at(*payload, "/params/status") == json::Value("ready");
      },
      as_long_as_the_program);
  EXPECT_TRUE(bridge) << "the MCP bridge did not become ready";

  // The model got the trimmed text, and the chat is free for the next turn.
  bool asked_hallo = false;
  for (const auto& line : testing::FakeCodex::lines_of(loopback.model_log())) {
    asked_hallo = asked_hallo || line.find("Hallo") != std::string::npos;
  }
  EXPECT_TRUE(asked_hallo);
  auto steer =
      velka.call("codex_turn_steer",
                 json::Value::object({{"cwd", project}, {"threadId", thread_id}, {"text", "noch"}}),
                 "main", as_long_as_the_program);
  EXPECT_EQ(steer.error(), "Der Auftrag läuft nicht mehr. Bitte den Hinweis erneut senden.");
  EXPECT_EQ(velka.close_and_wait(std::chrono::seconds(20)).code, 0);
  loopback.server->kill_group();
}

}  // namespace
}  // namespace velka::codex
