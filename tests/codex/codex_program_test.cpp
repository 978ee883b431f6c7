// The Codex agent inside the running program: the app server started by the
// start-up thread, its error lines, the profile's Codex home, the journal
// replayed at start, and approvals answered through the command.
#include <gtest/gtest.h>

#include <fstream>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "support/fake_codex.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::FakeCodex;
using testing::HeadlessVelka;
using testing::TempHome;

// The fake's variables are laid over the home's, so on a shared name the fake's value wins.
std::map<std::string, std::optional<std::string>> env_of(const TempHome& home,
                                                         const FakeCodex& codex) {
  auto env = home.env();
  for (const auto& [name, value] : codex.env()) env[name] = value;
  return env;
}

// Takes a whole output line, not just the payload. A line without `event` or `payload`, or a
// payload without `kind`, gives false instead of a null dereference, so a wait can pass over
// unrelated lines.
bool codex_event_of_kind(const json::Value& line, std::string_view kind) {
  const json::Value* event = line.find("event");
  const json::Value* payload = line.find("payload");
  if (event == nullptr || *event != json::Value("velka://codex") || payload == nullptr)
    return false;
  const json::Value* k = payload->find("kind");
  return k != nullptr && *k == json::Value(std::string(kind));
}

// Polls because error lines arrive independently of the events a test waits for. The text is
// looked up before the deadline is checked, so text already there returns at once and text that
// arrives during the last sleep still counts.
bool wait_for_text(HeadlessVelka& velka, std::string_view text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (velka.stderr_text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(CodexInTheProgram, StartedAtStartWithItsErrorLinesAndApprovals) {
  TempHome home;
  // Two error lines come at start; the approval request with id 4 follows only after the
  // handshake. The same id 4 must come back in the event, the command and the final answer.
  FakeCodex codex(*json::parse(R"({
    "onStart":[{"stderr":"hello"},{"stderr":"zweite Zeile"}],
    "onInitialized":[{"send":{"id":4,"method":"item/commandExecution/requestApproval","params":{"threadId":"t1","turnId":"u1","command":"ls"}}}]
  })"));
  HeadlessVelka velka(env_of(home, codex));
  auto approval =
      velka.wait_for([](const json::Value& v) { return codex_event_of_kind(v, "approval"); });
  ASSERT_TRUE(approval) << velka.stderr_text();
  // Compares the raw line, which also fixes the member order: `command` was sent last in `params`
  // but is expected first.
  EXPECT_EQ(
      approval->raw,
      R"({"event":"velka://codex","payload":{"kind":"approval","method":"item/commandExecution/requestApproval","params":{"command":"ls","threadId":"t1","turnId":"u1"},"requestId":4,"threadId":"t1","turnId":"u1"}})");
  // Waits for the second line, so that both are present when the next check asks for them directly
  // after one another.
  ASSERT_TRUE(wait_for_text(velka, "Codex App Server: zweite Zeile\n"));
  EXPECT_NE(velka.stderr_text().find("Codex App Server: hello\nCodex App Server: zweite Zeile\n"),
            std::string::npos);
  auto starts = codex.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(*starts[0].find("codexHome"), json::Value((home.root() / ".codex").string()))
      << "the default profile keeps the inherited Codex home";

  auto args = [](const char* decision) {
    return json::Value::object({{"threadId", "t1"}, {"requestId", 4}, {"decision", decision}});
  };
  // An unknown decision must be refused without using up the approval: the `accept` that follows
  // has the same id and still succeeds.
  EXPECT_EQ(velka.call("codex_approval_reply", args("allow")).error(),
            "Ungültige Freigabeentscheidung.");
  EXPECT_EQ(velka.call("codex_approval_reply", args("accept")).ok_text(), "null");
  EXPECT_TRUE(
      codex.wait_received_line(R"({"id":4,"jsonrpc":"2.0","result":{"decision":"accept"}})"));
  auto resolved = velka.wait_for(
      [](const json::Value& v) { return codex_event_of_kind(v, "approvalResolved"); });
  ASSERT_TRUE(resolved);
  EXPECT_EQ(
      resolved->raw,
      R"({"event":"velka://codex","payload":{"kind":"approvalResolved","requestId":4,"threadId":"t1","turnId":"u1"}})");
  // The same reply a second time fails because the first one closed the request.
  EXPECT_EQ(velka.call("codex_approval_reply", args("accept")).error(),
            "Freigabe ist nicht mehr offen.");
  EXPECT_EQ(
      velka
          .call("codex_approval_reply",
                json::Value::object({{"threadId", "t1"}, {"decision", "accept"}}))
          .error(),
      "invalid args `requestId` for command `codex_approval_reply`: command codex_approval_reply "
      "missing required key requestId");
  EXPECT_EQ(velka.close_and_wait().code, 0);
  // Counted again after the program has ended, so a second start of the app server at any point in
  // the run would show.
  EXPECT_EQ(codex.starts().size(), 1u);
}

TEST(CodexInTheProgram, OtherProfileGetsItsOwnCodexHome) {
  TempHome home;
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  fs::create_directories(home.app_dir());
  // The temporary stream closes at the end of this statement, so the profile file is complete
  // before the program starts and reads the active profile.
  std::ofstream(home.app_dir() / "profiles.json")
      << R"({"active":")" << id
      << R"(","items":[{"id":"default","name":"Standard","abbreviation":"","icon":""},)"
      << R"({"id":")" << id << R"(","name":"Arbeit","abbreviation":"AB","icon":""}],)"
      << R"("startupProfile":null,"launchRequested":false})";
  FakeCodex codex;
  HeadlessVelka velka(env_of(home, codex));
  // Once this line has arrived the app server has been started, so `starts().at(0)` below has an
  // entry.
  ASSERT_TRUE(codex.wait_received_line(R"({"jsonrpc":"2.0","method":"initialized"})"))
      << velka.stderr_text();
  const fs::path expected = home.app_dir() / "profiles" / id / "codex";
  EXPECT_EQ(*codex.starts().at(0).find("codexHome"), json::Value(expected.string()));
  // The test itself creates only the app folder, so this folder has to come into being during the
  // run.
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(CodexInTheProgram, JournalEntryThatCannotBeResetIsReportedAndKept) {
  TempHome home;
  const fs::path journal = home.app_dir() / "codex-auto-run-pending.json";
  const std::string seeded = R"({"t1":{"cwd":"/tmp/w/App"}})";
  fs::create_directories(home.app_dir());
  std::ofstream(journal) << seeded;
  // The first `thread/resume` rule serves one request, so the second resume reaches the last rule.
  // The turn `rt` completes, yet that second resume still reports `never` with `dangerFullAccess`,
  // and the reset counts as failed.
  FakeCodex codex(*json::parse(R"({"rules":[
    {"method":"thread/resume","times":1,"actions":[{"reply":{}}]},
    {"method":"turn/start","actions":[{"reply":{"turn":{"id":"rt"}}}]},
    {"method":"thread/read","actions":[{"reply":{"thread":{"turns":[{"id":"rt","status":"completed"}]}}}]},
    {"method":"thread/resume","actions":[{"reply":{"approvalPolicy":"never","sandbox":{"type":"dangerFullAccess"}}}]}
  ]})"));
  HeadlessVelka velka(env_of(home, codex));
  auto report = velka.wait_for([](const json::Value& v) {
    return v.find("event") && *v.find("event") == json::Value("velka://auto-run-reset");
  });
  ASSERT_TRUE(report) << velka.stderr_text();
  EXPECT_EQ(report->raw,
            R"({"event":"velka://auto-run-reset","payload":{"cwd":"/tmp/w/App","success":false}})");
  // One line end is enough here; the full text is compared after the program has ended.
  ASSERT_TRUE(wait_for_text(velka, "\n"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
  EXPECT_EQ(
      velka.stderr_text(),
      "Velka: Codex-Rücksetzung für t1 fehlgeschlagen: Codex meldet weiterhin uneingeschränkte "
      "Rechte.\n");
  // A deleted journal reads as an empty text and fails the comparison, so this proves that the
  // entry stays for a later start.
  EXPECT_EQ(platform::read_file(journal).value_or(""), seeded);
  // One resume before the turn and one that checks the rights afterwards; a third would mean a
  // retry.
  EXPECT_EQ(codex.requests("thread/resume").size(), 2u);
}

}  // namespace
}  // namespace velka
