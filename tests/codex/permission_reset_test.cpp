// The permission reset of a thread that ran with auto-run: its requests, how
// each outcome is reported, and the reset that a completed turn starts.
#include <gtest/gtest.h>

#include <future>

#include "codex/auto_run.hpp"
#include "codex/codex_messages.hpp"
#include "codex/permission_reset.hpp"
#include "codex_rig.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"

namespace velka {
namespace {

using testing::CodexRig;
using testing::kind_is;

// Both resumes of a reset send exactly this text, with the keys in the writer's sorted order. The
// thread and folder must match the t1 and /tmp/w/App used in the tests. Requests spell the sandbox
// "workspace-write", while the answers say "workspaceWrite".
constexpr const char* kResetParams =
    R"({"approvalPolicy":"on-request","config":{"approval_policy":"on-request","sandbox_mode":"workspace-write"},"cwd":"/tmp/w/App","sandbox":"workspace-write","threadId":"t1"})";
// A reset counts as confirmed when both parts hold: approval on request, and a sandbox object
// whose type is workspaceWrite. Two of the failure rows below each break one part.
constexpr const char* kConfirmed =
    R"({"approvalPolicy":"on-request","sandbox":{"type":"workspaceWrite"}})";

// The rules of a reset whose turn shows `statuses` on its reads (the last
// one repeating) and whose confirming resume answers `confirm`.
std::string reset_rules(const std::string& turn_start_reply, std::vector<std::string> statuses,
                        const std::string& confirm) {
  // This rule serves one resume, so the second resume falls through to the last rule and gets
  // `confirm`. The first answer still shows full rights, which must not end the reset, because the
  // verdict comes from the second.
  std::string rules =
      R"({"method":"thread/resume","times":1,"actions":[{"reply":{"approvalPolicy":"never","sandbox":{"type":"dangerFullAccess"}}}]},)";
  rules += R"({"method":"turn/start","actions":[{"reply":)" + turn_start_reply + "}]},";
  // All statuses but the last are used once. With "inProgress", null and "completed", the third
  // read and later ones see "completed". The statuses are raw JSON, which allows null. The
  // finished turn "old" stands first in the list, so a reset that did not look for its own id "rt"
  // would end too early.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    rules += R"({"method":"thread/read",)";
    if (i + 1 < statuses.size()) rules += R"("times":1,)";
    rules +=
        R"("actions":[{"reply":{"thread":{"id":"t1","turns":[{"id":"old","status":"completed"},{"id":"rt","status":)" +
        statuses[i] + "}]}}}]},";
  }
  rules += R"({"method":"thread/resume","actions":[{"reply":)" + confirm + "}]}";
  return rules;
}

json::Value script_of(const std::string& rules) {
  // The result is dereferenced directly, so the rules passed in must form valid JSON.
  return *json::parse(R"({"rules":[)" + rules + "]}");
}

std::string journal_text(CodexRig& rig) {
  // The fallback text keeps an unreadable journal apart from an empty one.
  return platform::read_file(rig.journal->path).value_or("(missing)");
}

// Walks through a whole reset: resume, a turn with empty input, reads until that turn is final,
// and a second resume that confirms the rights.
TEST(PermissionReset, ConfirmedResetDropsTheJournalEntry) {
  auto timings = testing::quick_timings();
  timings.reset_poll_interval = std::chrono::milliseconds(100);
  // Neither "inProgress" nor null is a final status, so the reset reads three times, with the 100
  // millisecond interval between the reads.
  CodexRig rig(script_of(reset_rules(R"({"turn":{"id":"rt","status":"inProgress"}})",
                                     {R"("inProgress")", R"(null)", R"("completed")"}, kConfirmed)),
               timings);
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t1", "/tmp/w/App"));
  // The second entry is there to show that a reset removes its own thread and leaves the others.
  ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t2", "/tmp/w/Other"));

  auto started = std::chrono::steady_clock::now();
  auto reset = codex::reset_codex_thread(**connection, "t1", "/tmp/w/App");
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200))
      << "two waits between three reads";

  // The first two lines are the handshake, hence the offset of two below and the request ids that
  // start at 2. Six requests follow, eight lines in all, so an additional request would fail the
  // size check.
  auto lines = rig.fake.received();
  std::vector<std::string> expected = {
      std::string(R"({"id":2,"jsonrpc":"2.0","method":"thread/resume","params":)") + kResetParams +
          "}",
      R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"approvalPolicy":"on-request","input":[],"sandboxPolicy":{"type":"workspaceWrite"},"threadId":"t1"}})",
      R"({"id":4,"jsonrpc":"2.0","method":"thread/read","params":{"includeTurns":true,"threadId":"t1"}})",
      R"({"id":5,"jsonrpc":"2.0","method":"thread/read","params":{"includeTurns":true,"threadId":"t1"}})",
      R"({"id":6,"jsonrpc":"2.0","method":"thread/read","params":{"includeTurns":true,"threadId":"t1"}})",
      std::string(R"({"id":7,"jsonrpc":"2.0","method":"thread/resume","params":)") + kResetParams +
          "}",
  };
  ASSERT_EQ(lines.size(), expected.size() + 2);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 2], expected[i]);
  EXPECT_EQ(journal_text(rig), "{\n  \"t2\": {\n    \"cwd\": \"/tmp/w/Other\"\n  }\n}\n");
  auto reports = rig.events->of("velka://auto-run-reset");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::to_text(reports[0]), R"({"cwd":"/tmp/w/App","success":true})");
  // The thread's mark is cleared at the end; if it stayed, a later reset of t1 would be refused as
  // already running.
  EXPECT_TRUE((*connection)->resetting.lock_ignoring_poison()->empty());
}

// Each row stops the reset at a different point. Whatever the reason, the caller gets the error
// text, the journal stays as it was, and one report with success false goes out.
TEST(PermissionReset, FailuresKeepTheEntryAndReportSuccessFalse) {
  struct Row {
    const char* name;
    std::string rules;
    std::string error;
    // How many thread/read requests the row expects: 0 means that the reset ended before polling,
    // and 4 in "never final" is the limit set in the loop below.
    std::size_t reads;
  } rows[] = {
      {"no turn id", reset_rules(R"({"turn":{}})", {R"("completed")"}, kConfirmed),
       "Codex hat keine Rücksetz-Turn-ID gemeldet.", 0},
      {"turn id not text", reset_rules(R"({"turn":{"id":5}})", {R"("completed")"}, kConfirmed),
       "Codex hat keine Rücksetz-Turn-ID gemeldet.", 0},
      {"interrupted",
       reset_rules(R"({"turn":{"id":"rt"}})", {R"("running")", R"("interrupted")"}, kConfirmed),
       "Codex-Rücksetzung endete mit interrupted.", 2},
      {"failed", reset_rules(R"({"turn":{"id":"rt"}})", {R"("failed")"}, kConfirmed),
       "Codex-Rücksetzung endete mit failed.", 1},
      {"never final", reset_rules(R"({"turn":{"id":"rt"}})", {R"("inProgress")"}, kConfirmed),
       "Codex-Rücksetzung wurde nicht bestätigt.", 4},
      {"still full access",
       reset_rules(R"({"turn":{"id":"rt"}})", {R"("completed")"},
                   R"({"approvalPolicy":"never","sandbox":{"type":"workspaceWrite"}})"),
       "Codex meldet weiterhin uneingeschränkte Rechte.", 1},
      {"sandbox not confirmed",
       reset_rules(R"({"turn":{"id":"rt"}})", {R"("completed")"},
                   R"({"approvalPolicy":"on-request","sandbox":"workspaceWrite"})"),
       "Codex meldet weiterhin uneingeschränkte Rechte.", 1},
      {"app server refuses",
       R"({"method":"thread/resume","actions":[{"replyError":{"code":-1,"message":"no rollout found"}}]})",
       "no rollout found", 0},
  };
  for (const Row& row : rows) {
    auto timings = testing::quick_timings();
    timings.reset_poll_reads = 4;
    // A new rig for each row lets the event lists and request counts start from zero.
    CodexRig rig(script_of(row.rules), timings);
    auto connection = rig.connect();
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t1", "/tmp/w/App"));
    // Taken after the entry was added, so the later comparison shows that the journal text did not
    // change at all.
    std::string before = journal_text(rig);

    auto reset = codex::reset_codex_thread(**connection, "t1", "/tmp/w/App");
    ASSERT_FALSE(reset) << row.name;
    EXPECT_EQ(reset.error(), row.error) << row.name;
    EXPECT_EQ(rig.fake.requests("thread/read").size(), row.reads) << row.name;
    EXPECT_EQ(journal_text(rig), before) << row.name;
    auto reports = rig.events->of("velka://auto-run-reset");
    ASSERT_EQ(reports.size(), 1u) << row.name;
    EXPECT_EQ(json::to_text(reports[0]), R"({"cwd":"/tmp/w/App","success":false})") << row.name;
    // The caller already has the error in its hands here, so no error event is sent; that event
    // belongs to resets started by a completed turn.
    EXPECT_TRUE(rig.events->of("velka://codex").empty()) << row.name;
  }
}

TEST(PermissionReset, SecondResetOfTheSameThreadIsRefusedAtOnce) {
  std::string rules = reset_rules(R"({"turn":{"id":"rt"}})", {R"("completed")"}, kConfirmed);
  // The first resume answers late, so that the reset is surely under way.
  rules.replace(rules.find(R"("actions":[)"), 11, R"("actions":[{"delayMs":400},)");
  CodexRig rig(script_of(rules));
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t1", "/tmp/w/App"));
  auto first = std::async(std::launch::async, [&] {
    return codex::reset_codex_thread(**connection, "t1", "/tmp/w/App");
  });
  // Once the resume has arrived, the first reset holds the thread. Without this wait the second
  // call might come first and be the one that runs.
  ASSERT_TRUE(rig.fake.wait_received(
      [](const std::string& l) { return l.find("thread/resume") != std::string::npos; }));
  auto second = codex::reset_codex_thread(**connection, "t1", "/tmp/w/App");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Codex-Rücksetzung läuft bereits.");
  // A refused call makes no report; the single one counted below comes from the first reset.
  EXPECT_TRUE(rig.events->of("velka://auto-run-reset").empty());
  EXPECT_TRUE(first.get());
  EXPECT_EQ(rig.events->of("velka://auto-run-reset").size(), 1u);
}

TEST(PermissionReset, CompletedTurnOfAJournaledThreadStartsOneResetOffTheReaderThread) {
  // The reset's own turn completes as well; that completion starts nothing.
  CodexRig rig(script_of(
      R"({"method":"fake/complete","actions":[{"reply":null},)"
      R"({"send":{"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1","status":"completed"}}}},)"
      R"({"send":{"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1","status":"completed"}}}}]},)"
      R"({"method":"thread/resume","times":1,"actions":[{"reply":{}}]},)"
      R"({"method":"turn/start","actions":[{"reply":{"turn":{"id":"rt"}}},)"
      R"({"send":{"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"rt","status":"completed"}}}}]},)"
      R"({"method":"thread/read","actions":[{"reply":{"thread":{"turns":[{"id":"rt","status":"completed"}]}}}]},)"
      R"({"method":"thread/resume","actions":[{"reply":{"approvalPolicy":"on-request","sandbox":{"type":"workspaceWrite"}}}]})"));
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t1", "/tmp/w/App"));
  // No completion arrives for t9, so its entry must still be in the journal at the end.
  ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t9", "/tmp/w/Nine"));
  (*rig.service->running->lock_ignoring_poison())["t1"] = "u1";

  auto started = std::chrono::steady_clock::now();
  // The request returns with the null reply. The two completions of u1 follow it, and the first
  // one starts the reset.
  ASSERT_TRUE(codex::codex_request(**connection, "fake/complete", json::Value()));
  auto report =
      rig.events->wait_for("velka://auto-run-reset", [](const json::Value&) { return true; });
  ASSERT_TRUE(report);
  // On the reader thread its requests would wait the whole reply time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(json::to_text(*report), R"({"cwd":"/tmp/w/App","success":true})");
  // The reset turn's completion comes last; once it is read and every thread
  // of the connection has ended, nothing more can start.
  ASSERT_TRUE(rig.events->wait_for("velka://codex", [](const json::Value& payload) {
    const json::Value* turn = codex::value_at(payload, "/params/turn/id");
    return turn != nullptr && *turn == json::Value("rt");
  }));
  // The completion took t1 out of the running turns, and the reset's own turn left no entry there.
  EXPECT_TRUE(rig.service->running->lock_ignoring_poison()->empty());
  codex::shutdown_codex_service(*rig.service);
  ASSERT_TRUE((*connection)->wait_for_workers(std::chrono::seconds(10)));
  // One turn/start and two resumes are the requests of exactly one reset, although three
  // completions arrived: two for u1 and one for rt.
  EXPECT_EQ(rig.fake.requests("turn/start").size(), 1u);
  EXPECT_EQ(rig.fake.requests("thread/resume").size(), 2u);
  EXPECT_EQ(rig.events->of("velka://auto-run-reset").size(), 1u);
  EXPECT_EQ(rig.events->count("velka://codex", kind_is("notification")), 3u);
  EXPECT_EQ(journal_text(rig), "{\n  \"t9\": {\n    \"cwd\": \"/tmp/w/Nine\"\n  }\n}\n");
}

TEST(PermissionReset, FailedResetAfterACompletedTurnIsReportedAsCodexError) {
  // The confirming resume still answers with full access, so the reset goes through all its steps
  // and fails at the last one.
  CodexRig rig(script_of(
      R"({"method":"fake/complete","actions":[{"reply":null},)"
      R"({"send":{"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1","status":"completed"}}}}]},)" +
      reset_rules(R"({"turn":{"id":"rt"}})", {R"("completed")"},
                  R"({"approvalPolicy":"never","sandbox":{"type":"dangerFullAccess"}})")));
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t1", "/tmp/w/App"));
  ASSERT_TRUE(codex::codex_request(**connection, "fake/complete", json::Value()));
  // The wait is for the error event, and the reset report is then read without waiting. This works
  // because the report is sent before the error.
  auto error = rig.events->wait_for("velka://codex", kind_is("error"));
  ASSERT_TRUE(error);
  // No caller waits for this reset, so its error goes out as an event: a fixed opening followed by
  // the text that reset_codex_thread returned.
  EXPECT_EQ(
      json::to_text(*error),
      R"({"kind":"error","message":"Codex Auto-Run konnte nicht zurückgesetzt werden: Codex meldet weiterhin uneingeschränkte Rechte."})");
  auto reports = rig.events->of("velka://auto-run-reset");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::to_text(reports[0]), R"({"cwd":"/tmp/w/App","success":false})");
  // The entry stays after the failure, so the thread is still known to hold the wider rights.
  EXPECT_TRUE(*codex::reset_journal_contains(*rig.journal, "t1"));
}

// The flag switches both settings together: true gives never with dangerFullAccess, false gives
// on-request with workspaceWrite. The input items pass through unchanged, and an empty list is
// still sent as "input":[], the form the reset's own turn uses.
TEST(TurnStartParams, ApprovalAndSandboxFollowAutoRun) {
  EXPECT_EQ(
      json::to_text(
          codex::turn_start_params("t1", {json::Value::object({{"type", "text"}})}, true)),
      R"({"approvalPolicy":"never","input":[{"type":"text"}],"sandboxPolicy":{"type":"dangerFullAccess"},"threadId":"t1"})");
  EXPECT_EQ(
      json::to_text(codex::turn_start_params("t1", {}, false)),
      R"({"approvalPolicy":"on-request","input":[],"sandboxPolicy":{"type":"workspaceWrite"},"threadId":"t1"})");
}

}  // namespace
}  // namespace velka
