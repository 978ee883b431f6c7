// The service's slot: one start at a time, the journal replay after every
// start, the replacement of a dead app server, the shutdown, and the approval
// reply, which gets its connection like every other Codex command.
#include <gtest/gtest.h>

#include <future>

#include "codex/auto_run.hpp"
#include "codex/codex_service.hpp"
#include "codex_rig.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"

namespace velka {
namespace {

using testing::CodexRig;
using testing::kind_is;
using testing::script;

// The record must hold a numeric pid, because both lookups are dereferenced without a check.
int pid_of(const json::Value& start) {
  return static_cast<int>(*start.find("pid")->get_i64());
}

// A reset of any thread that succeeds at once.
constexpr const char* kResetRules =
    R"({"method":"thread/resume","actions":[{"reply":{"approvalPolicy":"on-request","sandbox":{"type":"workspaceWrite"}}}]},)"
    R"({"method":"turn/start","actions":[{"reply":{"turn":{"id":"rt"}}}]},)"
    R"({"method":"thread/read","actions":[{"reply":{"thread":{"turns":[{"id":"rt","status":"completed"}]}}}]})";

// The 300 ms delay before the `initialize` reply keeps the first start open long enough for the
// other caller to arrive during it. Without the delay the second call could simply find a finished
// connection, and the overlap would go untested.
TEST(CodexService, SimultaneousFirstUsesShareOneStart) {
  CodexRig rig(
      script(R"({"rules":[{"method":"initialize","actions":[{"delayMs":300},{"reply":{}}]}]})"));
  auto first = std::async(std::launch::async, [&] { return rig.connect(); });
  auto second = std::async(std::launch::async, [&] { return rig.connect(); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  // These are shared pointers, so equality means the very same connection object and not merely
  // two connections in the same state.
  EXPECT_EQ(*a, *b);
  auto again = rig.connect();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  // The pointers alone would not reveal a second process that was started and then dropped; the
  // count of recorded starts does.
  EXPECT_EQ(rig.fake.starts().size(), 1u);
  EXPECT_EQ((*a)->running, rig.service->running) << "connections share the service's map";
}

// The entry comes from a file written by hand, in the form an earlier run leaves behind: an object
// keyed by thread id, with the folder under `cwd`. That way loading and replay are checked
// together.
TEST(CodexService, SeededJournalIsResetBeforeTheConnectionIsHandedOut) {
  CodexRig rig(script(std::string(R"({"rules":[)") + kResetRules + "]}"));
  std::filesystem::create_directories(rig.journal->path.parent_path());
  ASSERT_TRUE(platform::write_file(rig.journal->path, R"({"t1":{"cwd":"/tmp/w/App"}})"));
  // Loading returns a journal of its own. Its entries are copied into the rig's journal because
  // that is the one the app manages, and the rig gave it only a path.
  auto loaded = codex::load_reset_journal(rig.journal->path);
  ASSERT_TRUE(loaded);
  *rig.journal->entries.lock_ignoring_poison() = *(*loaded)->entries.lock_ignoring_poison();

  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  // Everything of the reset was sent before the connection came back.
  std::vector<std::string> methods;
  for (const auto& v : rig.fake.received_values()) methods.push_back(v.find("method")->as_string());
  // The first two messages are the handshake and the other four belong to the reset. `thread/read`
  // appears once because the script reports turn `rt` as completed at the first look; a turn still
  // in progress there would add further reads.
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/resume",
                                               "turn/start", "thread/read", "thread/resume"}));
  // A successful reset also takes its entry out of the file, which leaves an empty object and a
  // newline. A failed read turns into an empty text and so fails the comparison.
  EXPECT_EQ(platform::read_file(rig.journal->path).value_or(""), "{}\n");
  auto reports = rig.events->of("velka://auto-run-reset");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::to_text(reports[0]), R"({"cwd":"/tmp/w/App","success":true})");
}

// The error rule stands before the general ones and applies once. The first `thread/resume`, for
// t1, therefore fails, and the later ones for t2 fall through to the rules that succeed. This
// relies on t1 being replayed before t2.
TEST(CodexService, FailedReplayEntryIsReportedAndTheNextOneStillRuns) {
  CodexRig rig(script(
      std::string(R"({"rules":[)") +
      R"({"method":"thread/resume","times":1,"actions":[{"replyError":{"message":"kein Verlauf"}}]},)" +
      kResetRules + "]}"));
  ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t1", "/tmp/w/A"));
  ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t2", "/tmp/w/B"));
  ::testing::internal::CaptureStderr();
  auto connection = rig.connect();
  // The capture ends before the first assertion that can leave the test, so a failure there does
  // not keep the error stream redirected for the tests that follow.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_NE(err.find("Velka: Codex-Rücksetzung für t1 fehlgeschlagen: kein Verlauf\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("t2"), std::string::npos) << err;
  // Only the failed entry stays, so a later start can try it again; t2 was reset and is gone.
  EXPECT_EQ(*codex::reset_journal_entries(*rig.journal),
            (std::vector<codex::JournalEntry>{{"t1", "/tmp/w/A"}}));
  // Each entry gets one report, whether its reset worked or not.
  EXPECT_EQ(rig.events->of("velka://auto-run-reset").size(), 2u);
  EXPECT_TRUE(rig.events->of("velka://codex").empty()) << "the replay reports on the error stream";
}

TEST(CodexService, DeadAppServerIsReplacedAndTheJournalReplayedThere) {
  // The first app server ends while the reset waits for thread/read; the
  // second one completes the reset.
  CodexRig rig(script(
      std::string(R"({"perStart":[{"rules":[)") +
      R"({"method":"fake/complete","actions":[{"reply":null},{"send":{"method":"turn/completed","params":{"threadId":"t1"}}}]},)"
      R"({"method":"thread/resume","actions":[{"reply":{}}]},)"
      R"({"method":"turn/start","actions":[{"reply":{"turn":{"id":"rt"}}}]},)"
      R"({"method":"thread/read","actions":[{"exit":0}]}]},)"
      R"({"rules":[)" +
      kResetRules + "]}]}"));
  auto first = rig.connect();
  ASSERT_TRUE(first) << first.error();
  // The entry is added only after the first connect. Had it been there earlier, the replay during
  // that connect would have run into the scripted exit at `thread/read`.
  ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t1", "/tmp/w/App"));
  auto running_map = rig.service->running;

  // The script answers this request before it sends `turn/completed`, so the request succeeds
  // although the process ends soon afterwards. The completed turn of t1, which is in the journal,
  // is what sets off the reset.
  ASSERT_TRUE(codex::codex_request(**first, "fake/complete", json::Value()));
  auto error = rig.events->wait_for("velka://codex", kind_is("error"));
  ASSERT_TRUE(error);
  EXPECT_EQ(
      json::to_text(*error),
      R"({"kind":"error","message":"Codex Auto-Run konnte nicht zurückgesetzt werden: Codex-Verbindung wurde beendet."})");
  ASSERT_TRUE(rig.events->wait_for("velka://codex", kind_is("disconnected")));
  // A reset that fails leaves its entry in the journal; the replay on the next start depends on
  // that.
  EXPECT_TRUE(*codex::reset_journal_contains(*rig.journal, "t1"));
  EXPECT_FALSE((*first)->alive.load());

  auto second = rig.connect();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_TRUE((*second)->alive.load());
  EXPECT_EQ(rig.fake.starts().size(), 2u);
  EXPECT_FALSE(*codex::reset_journal_contains(*rig.journal, "t1"));
  // The map of running turns belongs to the service and outlives a single connection. The
  // replacement must take over the same map and not begin with a new one.
  EXPECT_EQ(rig.service->running, running_map);
  EXPECT_EQ((*second)->running, running_map);
  auto reports = rig.events->of("velka://auto-run-reset");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(json::to_text(reports[0]), R"({"cwd":"/tmp/w/App","success":false})");
  EXPECT_EQ(json::to_text(reports[1]), R"({"cwd":"/tmp/w/App","success":true})");
  // The replay runs on the new connection: its first request after the
  // handshake is the reset's resume.
  auto lines = rig.fake.received_values();
  std::size_t second_init = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find("method")->as_string() == "initialize") second_init = i;
  }
  ASSERT_GT(second_init, 0u);
  // With the second `initialize` at index i, `initialized` is at i + 1 and the first request of
  // the replay at i + 2.
  EXPECT_EQ(lines.at(second_init + 2).find("method")->as_string(), "thread/resume");
}

TEST(CodexService, ShutdownEndsTheAppServerAndEmptiesTheSlot) {
  CodexRig rig;
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  int pid = pid_of(rig.fake.starts().at(0));
  codex::shutdown_codex_service(*rig.service);
  EXPECT_EQ(**rig.service->connection.lock(), nullptr);
  EXPECT_TRUE(testing::process_gone(pid)) << "killed and reaped during the shutdown";
  // The test still holds its own pointer to the connection, so the flag can be read after the slot
  // has been emptied.
  EXPECT_FALSE((*connection)->alive.load());
  EXPECT_EQ(rig.events->count("velka://codex", kind_is("disconnected")), 1u)
      << "the reader finished its last event before the shutdown returned";
  // A second shutdown on an empty slot must do no harm, since the rig's destructor calls it once
  // more in every test.
  codex::shutdown_codex_service(*rig.service);

  // Shutdown is not final: the next use finds the slot empty and starts a new process.
  auto next = rig.connect();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(rig.fake.starts().size(), 2u);
}

TEST(CodexService, ApprovalReplyStartsADeadAppServerAgainFirst) {
  // The first app server asks for an approval and ends when told; the second
  // one resets the journal's thread.
  CodexRig rig(script(
      std::string(R"({"perStart":[{"onInitialized":[)") +
      R"({"send":{"id":4,"method":"item/commandExecution/requestApproval","params":{"threadId":"t1","turnId":"u1"}}}],)"
      R"("rules":[{"method":"fake/exit","actions":[{"reply":null},{"exit":0}]}]},)"
      R"({"rules":[)" +
      kResetRules + "]}]}"));
  auto first = rig.connect();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(rig.events->wait_for("velka://codex", kind_is("approval")));
  ASSERT_TRUE(codex::reset_journal_add(*rig.journal, "t1", "/tmp/w/App"));
  ASSERT_TRUE(codex::codex_request(**first, "fake/exit", json::Value()));
  // Waiting for the disconnect makes sure that the reply below meets a dead connection and not one
  // that is about to end.
  ASSERT_TRUE(rig.events->wait_for("velka://codex", kind_is("disconnected")));

  // The approval went with the old process; the reply starts a new one and
  // replays the journal there before it looks.
  auto reply = codex::codex_approval_reply(*rig.service, *rig.app, "t1", json::Value(4), "accept");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Freigabe ist nicht mehr offen.");
  EXPECT_EQ(rig.fake.starts().size(), 2u);
  EXPECT_FALSE(*codex::reset_journal_contains(*rig.journal, "t1"));
  auto reports = rig.events->of("velka://auto-run-reset");
  // There is a single report because the first server never ran a reset: the entry was added after
  // its start, and no turn of t1 completed there.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::to_text(reports[0]), R"({"cwd":"/tmp/w/App","success":true})");
  auto live = **rig.service->connection.lock();
  ASSERT_NE(live, nullptr);
  EXPECT_NE(live, *first);
  EXPECT_TRUE(live->alive.load());
  for (const auto& line : rig.fake.received()) {
    EXPECT_EQ(line.find("decision"), std::string::npos) << "nothing was answered: " << line;
  }
}

TEST(CodexService, ApprovalReplyWithoutCodexNamesTheMissingProgramFirst) {
  CodexRig rig;
  rig.env.set("VELKA_CODEX_PATH", std::nullopt);
  rig.env.set("LOCALAPPDATA", std::nullopt);
  // The search path is narrowed to a folder inside the throwaway home, so a Codex installed on the
  // machine cannot be found by accident.
  rig.env.set("PATH", (rig.home.root() / "bin").string());
  // Both words lead to the same error, so the missing program is reported whatever the decision
  // says.
  for (const char* decision : {"accept", "allow"}) {
    auto reply =
        codex::codex_approval_reply(*rig.service, *rig.app, "t1", json::Value(4), decision);
    ASSERT_FALSE(reply) << decision;
    EXPECT_EQ(reply.error(), "Codex ist nicht installiert.") << decision;
  }
  // A start that fails leaves nothing in the slot, so a later call can try again.
  EXPECT_EQ(**rig.service->connection.lock(), nullptr);
  EXPECT_TRUE(rig.fake.starts().empty());
}

}  // namespace
}  // namespace velka
