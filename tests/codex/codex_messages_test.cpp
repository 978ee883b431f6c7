// What the app server sends besides replies: approval requests and their
// answers, refused requests, and the notifications that keep the running
// turns and the token usage.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <fstream>
#include <future>

#include "codex/codex_messages.hpp"
#include "codex/codex_service.hpp"
#include "codex_rig.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velka {
namespace {

using testing::CodexRig;
using testing::kind_is;
using testing::script;

// A rig whose app server sends the given lines when asked with "fake/send".
struct Sender : CodexRig {
  // The lines are quoted into one JSON string, so their own quotes and newlines survive inside the
  // script. The null reply comes before them, so a finished request does not mean that the lines
  // have been read. Tests have to wait for an event or an answer instead.
  explicit Sender(std::string_view lines)
      : CodexRig(script(
            std::string(R"({"rules":[{"method":"fake/send","actions":[{"reply":null},{"raw":)") +
            json::quote(std::string(lines)) + "}]}]}")) {
    // A constructor cannot use ASSERT, so a failed start is only recorded here and leaves
    // connection null, which send() then turns into a fatal failure.
    if (auto c = connect()) {
      connection = *c;
    } else {
      ADD_FAILURE() << c.error();
    }
  }
  // Callers wrap it in ASSERT_NO_FATAL_FAILURE: without a connection the test
  // has nothing to look at.
  void send() {
    ASSERT_NE(connection, nullptr) << "the app server did not start";
    ASSERT_TRUE(codex::codex_request(*connection, "fake/send", json::Value()));
  }
  std::shared_ptr<codex::CodexConnection> connection;
};

// Answers the way the command does, through the service and not through a given connection. If the
// app server has died, this starts a new one.
Result<void> reply(CodexRig& rig, std::string_view thread, const json::Value& id,
                   std::string_view decision) {
  return codex::codex_approval_reply(*rig.service, *rig.app, thread, id, decision);
}

TEST(CodexApprovals, CommandApprovalWaitsForOneAnswer) {
  Sender rig(
      R"({"id":4,"method":"item/commandExecution/requestApproval","params":{"threadId":"t1","turnId":"u1","command":"ls"}})"
      "\n");
  ASSERT_NO_FATAL_FAILURE(rig.send());
  auto approval = rig.events->wait_for("velka://codex", kind_is("approval"));
  ASSERT_TRUE(approval);
  EXPECT_EQ(
      json::to_text(*approval),
      R"({"kind":"approval","method":"item/commandExecution/requestApproval","params":{"command":"ls","threadId":"t1","turnId":"u1"},"requestId":4,"threadId":"t1","turnId":"u1"})");
  // One of the three lines is the fake/send request, the others were written while connecting. A
  // fourth would be a premature answer.
  EXPECT_EQ(rig.fake.received().size(), 3u) << "nothing is answered before the user decides";

  // Each of these three calls gets one thing wrong: the decision word, the chat, and the type of
  // the id. The string "4" is not the number 4, because open approvals are keyed by the JSON text
  // of their id. None of the refusals may use up the approval, or the correct answer below would
  // fail.
  EXPECT_EQ(reply(rig, "t1", 4, "allow").error(), "Ungültige Freigabeentscheidung.");
  EXPECT_EQ(reply(rig, "t2", 4, "accept").error(), "Freigabe gehört zu einem anderen Chat.");
  EXPECT_EQ(reply(rig, "t1", "4", "accept").error(), "Freigabe ist nicht mehr offen.");
  ASSERT_TRUE(reply(rig, "t1", 4, "accept"));
  EXPECT_TRUE(
      rig.fake.wait_received_line(R"({"id":4,"jsonrpc":"2.0","result":{"decision":"accept"}})"));
  // There is no wait here, so the approvalResolved event must already have been sent when the
  // reply call returns.
  auto resolved = rig.events->of("velka://codex");
  EXPECT_EQ(json::to_text(resolved.back()),
            R"({"kind":"approvalResolved","requestId":4,"threadId":"t1","turnId":"u1"})");
  EXPECT_EQ(reply(rig, "t1", 4, "accept").error(), "Freigabe ist nicht mehr offen.");
  EXPECT_EQ(rig.events->count("velka://codex", kind_is("approvalResolved")), 1u);
}

// Two answers to one request race, as when two windows show the same approval. Looking the
// approval up and claiming it must be one step, or both decisions would reach the app server.
// Thirty requests give the race thirty chances to show.
TEST(CodexApprovals, TwoAnswersAtOnceLetOnlyOneThrough) {
  std::string lines;
  for (int id = 100; id < 130; ++id) {
    lines +=
        R"({"id":)" + std::to_string(id) +
        R"(,"method":"item/fileChange/requestApproval","params":{"threadId":"t1","turnId":"u1"}})"
        "\n";
  }
  Sender rig(lines);
  ASSERT_NO_FATAL_FAILURE(rig.send());
  // The lines are handled in order, so the event for 129, the last id, means that all thirty
  // approvals are open.
  ASSERT_TRUE(rig.events->wait_for("velka://codex", [](const json::Value& p) {
    return kind_is("approval")(p) && *p.find("requestId") == json::Value(129);
  }));
  for (int id = 100; id < 130; ++id) {
    // The async policy forces a real thread for each answer; the default could run them one after
    // the other at get(). Capturing id by reference is fine because both futures are finished
    // before the loop moves on.
    auto a = std::async(std::launch::async, [&] { return reply(rig, "t1", id, "decline"); });
    auto b = std::async(std::launch::async, [&] { return reply(rig, "t1", id, "accept"); });
    auto ra = a.get();
    auto rb = b.get();
    // Exactly one of the two may succeed, whichever it is. Both succeeding and both failing are
    // equally wrong.
    ASSERT_NE(ra.has_value(), rb.has_value()) << "request " << id;
    EXPECT_EQ((ra ? rb : ra).error(), "Freigabe ist nicht mehr offen.");
  }
  EXPECT_EQ(rig.events->count("velka://codex", kind_is("approvalResolved")), 30u);
  // The answers to 129 are written last, so once one has arrived those of the earlier ids are
  // there as well.
  ASSERT_TRUE(rig.fake.wait_received(
      [](const std::string& l) { return l.starts_with(R"({"id":129,"jsonrpc")"); }));
  std::size_t answers = 0;
  for (const auto& line : rig.fake.received())
    answers += line.find("\"result\"") != std::string::npos;
  // Only answers to approvals carry a "result" in what the server receives, so a second answer let
  // through for an id would raise the count above 30.
  EXPECT_EQ(answers, 30u);
}

TEST(CodexApprovals, FailedWriteKeepsTheApprovalOpen) {
  // The first start sends the approval, waits 100 ms and exits. The empty second entry of perStart
  // is for the server that the last reply of this test starts.
  CodexRig rig(script(R"({"perStart":[{"onInitialized":[
    {"send":{"id":"r-9","method":"item/commandExecution/requestApproval","params":{"threadId":"t1","turnId":"u1"}}},
    {"delayMs":100},{"exit":0}]},{}]})"));
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  pid_t pid = 0;
  {
    // The block releases the lock on the child before the waits below, during which the connection
    // has to deal with the end of its process.
    auto child = (*connection)->child.lock_ignoring_poison();
    ASSERT_TRUE(child->has_value());
    pid = (*child)->pid();
  }
  ASSERT_TRUE(rig.events->wait_for("velka://codex", kind_is("disconnected")));
  // The end of its output comes a little before the process has closed its
  // input; the write must meet a pipe nobody reads any more.
  ASSERT_TRUE(testing::wait_process_gone(pid));
  // The dead connection is used directly, because going through the service would replace it
  // before the write is tried.
  auto failed = codex::answer_codex_approval(**connection, json::Value("r-9"), "t1", "accept");
  ASSERT_FALSE(failed);
  // Error 32 is EPIPE on Linux: the write itself failed, and not an earlier check.
  EXPECT_NE(failed.error().find("(os error 32)"), std::string::npos) << failed.error();
  // The inner quotes belong to the key, which is the JSON text of the string id. The entry must
  // still be there after the failed write, because the app server never got a decision.
  EXPECT_EQ((*connection)->approvals.lock_ignoring_poison()->count("\"r-9\""), 1u);
  EXPECT_EQ(rig.events->count("velka://codex", kind_is("approvalResolved")), 0u);
  // The dead connection's approvals are not open for the command any more:
  // it starts a new app server, whose map is empty.
  EXPECT_EQ(reply(rig, "t1", "r-9", "accept").error(), "Freigabe ist nicht mehr offen.");
  EXPECT_EQ(rig.fake.starts().size(), 2u);
}

TEST(CodexApprovals, ElicitationsAndIdsOfEveryKind) {
  // Ids 5, 6, 7 and "r-9" become approvals. The next five are declined without asking: 20 has the
  // mode "url", 21 lacks the approval kind, 22 has an empty turnId, 23 has none, and 24 has an
  // empty threadId. Id 12 and the line with a null id are refused as unsupported. The three lines
  // before the marker are neither requests nor notifications and must pass without an event or a
  // broken connection.
  Sender rig(
      R"({"id":5,"method":"mcpServer/elicitation/request","params":{"threadId":"t1","turnId":"u1","serverName":"docs","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call","tool_title":"Suche"}}})"
      "\n"
      R"({"id":6,"method":"mcpServer/elicitation/request","params":{"threadId":"t1","turnId":"u1","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call"}}})"
      "\n"
      R"({"id":7,"method":"mcpServer/elicitation/request","params":{"threadId":"t1","turnId":"u1","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call"}}})"
      "\n"
      R"({"id":"r-9","method":"item/commandExecution/requestApproval","params":{"threadId":"t1","turnId":"u1"}})"
      "\n"
      R"({"id":20,"method":"mcpServer/elicitation/request","params":{"threadId":"t1","turnId":"u1","mode":"url","_meta":{"codex_approval_kind":"mcp_tool_call"}}})"
      "\n"
      R"({"id":21,"method":"mcpServer/elicitation/request","params":{"threadId":"t1","turnId":"u1","mode":"form"}})"
      "\n"
      R"({"id":22,"method":"item/fileChange/requestApproval","params":{"threadId":"t1","turnId":""}})"
      "\n"
      R"({"id":23,"method":"item/commandExecution/requestApproval","params":{"threadId":"t1"}})"
      "\n"
      R"({"id":24,"method":"mcpServer/elicitation/request","params":{"threadId":"","turnId":"u1","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call"}}})"
      "\n"
      R"({"id":12,"method":"item/tool/requestUserInput","params":{"threadId":"t1"}})"
      "\n"
      R"({"id":null,"method":"turn/started","params":{"threadId":"t1","turn":{"id":"u9"}}})"
      "\n"
      R"({"id":"3"})"
      "\n"
      R"({"id":-4,"result":1})"
      "\n"
      R"([1,2])"
      "\n"
      // Read after every line above: once its event is there, they all are.
      R"({"method":"fake/marker"})"
      "\n");
  ASSERT_NO_FATAL_FAILURE(rig.send());
  ASSERT_TRUE(rig.events->wait_for("velka://codex", [](const json::Value& payload) {
    const json::Value* method = payload.find("method");
    return method != nullptr && *method == json::Value("fake/marker");
  }));

  // Declined at once, without an event.
  for (
      const char* line : {
          R"({"id":20,"jsonrpc":"2.0","result":{"_meta":null,"action":"decline","content":null}})",
          R"({"id":21,"jsonrpc":"2.0","result":{"_meta":null,"action":"decline","content":null}})",
          R"({"id":22,"jsonrpc":"2.0","result":{"decision":"decline"}})",
          R"({"id":23,"jsonrpc":"2.0","result":{"decision":"decline"}})",
          R"({"id":24,"jsonrpc":"2.0","result":{"_meta":null,"action":"decline","content":null}})",
          R"({"error":{"code":-32601,"message":"Diese Freigabeart wird von Velka noch nicht unterstützt."},"id":12,"jsonrpc":"2.0"})",
          R"({"error":{"code":-32601,"message":"Diese Freigabeart wird von Velka noch nicht unterstützt."},"id":null,"jsonrpc":"2.0"})",
      }) {
    EXPECT_TRUE(rig.fake.wait_received_line(line)) << line;
  }
  auto events = rig.events->of("velka://codex");
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.find("kind")->as_string());
  // Events keep the order of the lines, and the marker is the closing notification. An extra entry
  // would mean that a declined request or a malformed line had reached the page.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"approval", "approval", "approval", "approval",
                                      "unsupportedRequest", "unsupportedRequest", "notification"}));
  // The fallback to a null value makes a missing requestId fail the comparison instead of
  // dereferencing a null pointer.
  EXPECT_EQ(
      json::to_text(events[3].find("requestId") ? *events[3].find("requestId") : json::Value()),
      R"("r-9")");
  EXPECT_EQ(
      json::to_text(events[4]),
      R"({"kind":"unsupportedRequest","method":"item/tool/requestUserInput","params":{"threadId":"t1"}})");
  EXPECT_EQ(
      json::to_text(events[5]),
      R"({"kind":"unsupportedRequest","method":"turn/started","params":{"threadId":"t1","turn":{"id":"u9"}}})");
  // The presence of the id key makes a message a request, even when its value is null. The turn u9
  // must therefore not be entered as running.
  EXPECT_TRUE(rig.service->running->lock_ignoring_poison()->empty())
      << "a turn/started with an id is no notification";
  EXPECT_EQ(rig.connection->approvals.lock_ignoring_poison()->count("\"r-9\""), 1u);

  // An accepted elicitation carries an empty object as content, while decline and cancel carry
  // null. Id 9 was never sent and must not be mistaken for "r-9".
  struct Row {
    json::Value id;
    const char* decision;
    const char* line;  // nullptr: refused as no longer open
  } rows[] = {
      {5, "accept",
       R"({"id":5,"jsonrpc":"2.0","result":{"_meta":null,"action":"accept","content":{}}})"},
      {6, "decline",
       R"({"id":6,"jsonrpc":"2.0","result":{"_meta":null,"action":"decline","content":null}})"},
      {7, "cancel",
       R"({"id":7,"jsonrpc":"2.0","result":{"_meta":null,"action":"cancel","content":null}})"},
      {9, "accept", nullptr},
      {"r-9", "decline", R"({"id":"r-9","jsonrpc":"2.0","result":{"decision":"decline"}})"},
  };
  for (const Row& row : rows) {
    auto answered = reply(rig, "t1", row.id, row.decision);
    if (row.line == nullptr) {
      EXPECT_EQ(answered.error(), "Freigabe ist nicht mehr offen.") << json::to_text(row.id);
      continue;
    }
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(rig.fake.wait_received_line(row.line)) << row.line;
  }
  // The row with "r-9" is the last one answered, so the newest event must be its own.
  auto last = rig.events->of("velka://codex").back();
  EXPECT_EQ(json::to_text(last),
            R"({"kind":"approvalResolved","requestId":"r-9","threadId":"t1","turnId":"u1"})");
}

// A tool call of the velka-computer server is accepted without asking only if the settings are
// enabled and name a driver command. Missing or unreadable settings count as switched off, and
// then the user is asked as for other tools.
TEST(CodexApprovals, DesktopControlToolIsApprovedOnlyWhileSwitchedOn) {
  const std::string elicitation =
      R"({"id":31,"method":"mcpServer/elicitation/request","params":{"threadId":"t1","turnId":"u1","serverName":"velka-computer","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call"}}})"
      "\n";
  struct Row {
    const char* name;
    std::optional<std::string> settings;
    bool approved;
  } rows[] = {
      {"switched on with a driver", R"({"enabled":true,"command":"/opt/cua/driver"})", true},
      {"without a driver", R"({"enabled":true,"command":""})", false},
      {"switched off", R"({"enabled":false,"command":"/opt/cua/driver"})", false},
      {"damaged settings", R"({"enabled":tru)", false},
      {"no settings", std::nullopt, false},
  };
  // Each row gets its own rig, so that neither the settings file nor the events of one row reach
  // the next.
  for (const Row& row : rows) {
    Sender rig(elicitation);
    // The file is written after the app server has been connected. The settings thus have to be
    // read when the request arrives, not once at the start.
    if (row.settings) {
      std::filesystem::create_directories(rig.home.app_dir());
      std::ofstream(rig.home.app_dir() / "computer-use.json") << *row.settings;
    }
    ASSERT_NO_FATAL_FAILURE(rig.send()) << row.name;
    if (row.approved) {
      EXPECT_TRUE(rig.fake.wait_received_line(
          R"({"id":31,"jsonrpc":"2.0","result":{"_meta":null,"action":"accept","content":{}}})"))
          << row.name;
      // The automatic consent leaves no trace on the page: neither an approval nor an
      // approvalResolved event.
      EXPECT_TRUE(rig.events->of("velka://codex").empty()) << row.name;
    } else {
      EXPECT_TRUE(rig.events->wait_for("velka://codex", kind_is("approval"))) << row.name;
    }
  }
}

TEST(CodexNotifications, RunningTurnsTokenUsageAndTheEventOfEach) {
  // Only the first turn/started counts as running, because the turn id of t3 is a number and not a
  // string. Of the four usage messages the first is stored, the second repeats its total and falls
  // on the same row, and the last two are skipped for a missing total and for one that is no
  // integer (5000.5).
  Sender rig(
      R"({"method":"turn/started","params":{"threadId":"t1","turn":{"id":"u2"}}})"
      "\n"
      R"({"method":"turn/started","params":{"threadId":"t3","turn":{"id":7}}})"
      "\n"
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t1","turnId":"u1","tokenUsage":{"last":{"inputTokens":100,"outputTokens":20,"cachedInputTokens":5},"total":{"totalTokens":5000}}}})"
      "\n"
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t1","turnId":"u1","tokenUsage":{"last":{"inputTokens":100,"outputTokens":20,"cachedInputTokens":5},"total":{"totalTokens":5000}}}})"
      "\n"
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t1","turnId":"u1","tokenUsage":{"last":{"inputTokens":1,"outputTokens":2},"total":{}}}})"
      "\n"
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t1","turnId":"u1","tokenUsage":{"last":{"inputTokens":1,"outputTokens":2},"total":{"totalTokens":5000.5}}}})"
      "\n"
      R"({"method":"item/agentMessage/delta"})"
      "\n");
  ASSERT_NO_FATAL_FAILURE(rig.send());
  ASSERT_TRUE(rig.events->wait_for("velka://codex", [](const json::Value& p) {
    return *p.find("method") == json::Value("item/agentMessage/delta");
  }));
  {
    auto running = rig.service->running->lock_ignoring_poison();
    EXPECT_EQ(running->size(), 1u);
    // The map goes from the thread to its turn id, which is optional.
    EXPECT_EQ(running->at("t1"), std::optional<std::string>("u2"));
  }
  {
    auto service = rig.app->state<harness::HarnessService>();
    auto db = service->db->lock_ignoring_poison();
    // With a single row the min() calls simply return its values, and count(*) proves that it is
    // the only one. The running total 5000 appears only in the id, which is how a repeated message
    // is recognized. The stored total is 100 + 20 = 120, without the 5 cached tokens, and the
    // reasoning tokens that were not reported stay NULL instead of becoming 0.
    auto rows = db->query_row(
        "SELECT printf('%d|%s|%d|%d|%d|%d|%s', count(*), min(id), min(input_tokens), "
        "min(output_tokens), min(total_tokens), min(cache_read_tokens), "
        "quote(min(reasoning_tokens))) FROM model_usage",
        {}, [](const platform::SqliteStatement& s) { return s.column_text(0); });
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, "1|codex:t1:u1:5000|100|20|120|5|NULL");
  }
  auto events = rig.events->of("velka://codex");
  // All seven lines reach the page, including the ones that changed neither the running turns nor
  // the usage table.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(
      json::to_text(events[0]),
      R"({"kind":"notification","method":"turn/started","params":{"threadId":"t1","turn":{"id":"u2"}}})");
  // A notification without params is passed on with an explicit null, so the page finds the key in
  // either case.
  EXPECT_EQ(json::to_text(events[6]),
            R"({"kind":"notification","method":"item/agentMessage/delta","params":null})");
}

}  // namespace
}  // namespace velka
