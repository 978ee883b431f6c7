// Codex threads through the running program: creating one with the MCP
// bridge configuration, listing a folder's threads page by page, reading a
// thread (a fresh one from the cache) and compacting it.
#include <gtest/gtest.h>

#include "codex/codex_messages.hpp"
#include "codex_command_rig.hpp"
#include "codex_program_rig.hpp"
#include "support/program_copy.hpp"
#include "support/sqlite_cli.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::args;
using testing::CodexProgram;
using testing::parse_or_null;

// The fake fills `$params.cwd` from the request, so the thread comes back with whatever folder the
// program asked for. The script therefore has no need of the project path it is given.
json::Value thread_start_script(const std::string&) {
  return parse_or_null(R"({"rules":[
    {"method":"thread/start","actions":[{"reply":{"thread":{"id":"th-neu","cwd":"$params.cwd","preview":""}}}]}
  ]})");
}

TEST(CodexThreadNew, StartsTheThreadWithTheBridgeConfiguration) {
  CodexProgram codex(thread_start_script);
  json::Value started = codex.ok("codex_thread_new", args({{"cwd", codex.project}}));
  EXPECT_EQ(json::to_text(started),
            json::to_text(args(
                {{"thread", args({{"cwd", codex.project}, {"id", "th-neu"}, {"preview", ""}})}})));
  auto sent = codex.fake.requests("thread/start");
  ASSERT_EQ(sent.size(), 1u);
  const fs::path data = codex.home.app_dir();
  // The id is read from the database with a separate tool and not taken from the request, so the
  // comparison below has an independent source.
  std::string project_id = testing::sqlite_query(
      data / "harness.sqlite", "SELECT project_id FROM harness_projects WHERE cwd=" +
                                   testing::sql_text(codex.project) + ";");
  // A UUID has 36 characters and the query output ends with a newline, which makes 37. The newline
  // is then removed.
  ASSERT_EQ(project_id.size(), 37u) << project_id;
  project_id.pop_back();
  // The whole parameter object is compared as text, so an extra key fails the test just like a
  // missing one. `VELKA_SOURCE_CHAT` is empty here because the thread has no id before the app
  // server answers.
  json::Value expected = args(
      {{"config",
        args({{"mcp_servers",
               args({{"velka",
                      args({{"args",
                             json::Value::array({CodexProgram::source_bridge("velka-mcp.mjs")})},
                            {"command", CodexProgram::program_node()},
                            {"env", args({{"VELKA_AGENT", "codex"},
                                          {"VELKA_HARNESS_DB", (data / "harness.sqlite").string()},
                                          {"VELKA_MEMORY_DB", (data / "memory.sqlite").string()},
                                          {"VELKA_PROJECT_ID", project_id},
                                          {"VELKA_PROJECT_PATH", codex.project},
                                          {"VELKA_SKILLS_DIR", (data / "skills").string()},
                                          {"VELKA_SOURCE_CHAT", ""}})}})}})}})},
       {"cwd", codex.project}});
  EXPECT_EQ(json::to_text(*sent[0].find("params")), json::to_text(expected));

  // The home's root folder exists but was never registered, so this refusal comes from the
  // registration check and not from a missing folder.
  EXPECT_EQ(codex.error("codex_thread_new", args({{"cwd", codex.home.root().string()}})),
            "Projekt ist nicht in Velka registriert.");
  // The folder has to exist while it is registered and vanish afterwards. Only then does the call
  // pass the registration check and fail on reachability.
  std::string gone = CodexProgram::folder(codex.home, "Geloescht");
  codex.register_folder(gone);
  fs::remove(gone);
  std::string unreachable = codex.error("codex_thread_new", args({{"cwd", gone}}));
  EXPECT_TRUE(unreachable.starts_with("Projektordner ist nicht erreichbar: ")) << unreachable;
  // The count is still the one from the successful call, so neither refusal reached the app
  // server.
  EXPECT_EQ(codex.fake.requests("thread/start").size(), 1u);
}

TEST(CodexThreadNew, WithoutTheMcpBridgeNothingIsSent) {
  // The copy is declared before the program that runs from it. Locals are destroyed in reverse
  // order, so the program is gone before its files are.
  testing::ProgramCopy copy({});
  CodexProgram codex(thread_start_script, {}, {}, copy.program());
  EXPECT_EQ(codex.error("codex_thread_new", args({{"cwd", codex.project}})),
            "Velka-MCP-Brücke fehlt.");
  EXPECT_TRUE(codex.fake.requests("thread/start").empty());
}

// The script serves three kinds of page in order: the first and second rule apply once each, and
// the third answers every request after that. The first listing uses up the two single pages, so
// the second listing sees only pages of another folder.
TEST(CodexThreadList, OneFoldersThreadsPageByPage) {
  CodexProgram codex([](const std::string& project) {
    std::string shouting = project;
    // `toupper` is defined only for values of an unsigned char or EOF, hence the cast; a plain
    // char of a UTF-8 path can be negative.
    for (char& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // This page mixes the cases of the folder filter: a has the exact path, c the same path in
    // capitals with a trailing slash, and b another folder. In d the `cwd` is missing, in e it is
    // a number, and the last entry is not an object at all. Only a and c may remain.
    json::Value first =
        args({{"data", json::Value::array({args({{"id", "a"}, {"cwd", project}}),
                                           args({{"id", "b"}, {"cwd", "/ganz/woanders"}}),
                                           args({{"id", "c"}, {"cwd", shouting + "/"}}),
                                           args({{"id", "d"}}), args({{"id", "e"}, {"cwd", 7}}),
                                           json::Value(5)})},
              {"nextCursor", "c1"}});
    // The request for this page carried cursor c1, and the page hands c1 back. Following it again
    // would fetch the same place without end.
    json::Value second =
        args({{"data", json::Value::array({args({{"id", "f"}, {"cwd", project}})})},
              {"nextCursor", "c1"}});
    // `$idText` becomes the id of the request being answered, so each of these pages offers a
    // cursor not seen before. The check for a repeated cursor never ends this listing, and only
    // the limit on requests can.
    json::Value elsewhere =
        args({{"data", json::Value::array({args({{"id", "x"}, {"cwd", "/ganz/woanders"}})})},
              {"nextCursor", "$idText"}});
    return args({{"rules",
                  json::Value::array(
                      {args({{"method", "thread/list"},
                             {"times", 1},
                             {"actions", json::Value::array({args({{"reply", first}})})}}),
                       args({{"method", "thread/list"},
                             {"times", 1},
                             {"actions", json::Value::array({args({{"reply", second}})})}}),
                       args({{"method", "thread/list"},
                             {"actions", json::Value::array({args({{"reply", elsewhere}})})}})})}});
  });

  // Other folders and entries without a text `cwd` are dropped; a page that
  // hands back the cursor just sent ends the listing.
  json::Value listed = codex.ok("codex_thread_list", args({{"cwd", codex.project}}));
  std::vector<std::string> ids;
  for (const auto& t : listed.find("data")->as_array()) ids.push_back(t.find("id")->as_string());
  // Hits from both pages are joined in the order they arrived, so one call of the command can
  // cover several requests.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "f"}));
  // The repeated cursor is not passed on. The caller gets null and knows there is nothing more to
  // fetch.
  EXPECT_EQ(*listed.find("nextCursor"), json::Value());
  auto requests = codex.fake.requests("thread/list");
  ASSERT_EQ(requests.size(), 2u);
  const std::string first_line = json::to_text(*requests[0].find("params"));
  // Without a cursor from the caller the first request sends null and does not leave the key out.
  // The folder is sent as well, yet the program still filters the answer itself, as entry b shows.
  EXPECT_EQ(first_line, R"({"cursor":null,"cwd":)" + json::to_text(json::Value(codex.project)) +
                            R"(,"limit":50,"sortDirection":"desc","sortKey":"updated_at",)"
                            R"("sourceKinds":["cli","vscode","appServer"]})");
  EXPECT_EQ(*requests[1].find("params")->find("cursor"), json::Value("c1"));

  // Pages of other folders only: after 20 requests the reply carries the last
  // cursor, starting from the caller's.
  json::Value capped =
      codex.ok("codex_thread_list", args({{"cwd", codex.project}, {"cursor", "start"}}));
  requests = codex.fake.requests("thread/list");
  // The fake keeps the requests of the whole test: 2 from the first listing and 20 from this one.
  // Index 2 is therefore the first request of the capped listing.
  ASSERT_EQ(requests.size(), 22u);
  EXPECT_EQ(*requests[2].find("params")->find("cursor"), json::Value("start"));
  EXPECT_EQ(json::to_text(*capped.find("data")), "[]");
  // The third rule used the request id as cursor, so the last request's id is the expected value.
  // A caller can continue from there even though this reply holds no threads.
  EXPECT_EQ(*capped.find("nextCursor"), json::Value(json::to_text(*requests.back().find("id"))));
}

TEST(CodexThreadReadAndCompact, FreshFromTheCacheOthersFromTheAppServer) {
  CodexProgram codex([](const std::string& project) {
    std::string shouting = project;
    for (char& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Builds a rule that answers `thread/read` with the given thread a fixed number of times. The
    // rule does not look at the thread id in the request.
    auto read = [](json::Value thread, int times) {
      return args(
          {{"method", "thread/read"},
           {"times", times},
           {"actions", json::Value::array({args({{"reply", args({{"thread", thread}})}})})}});
    };
    // Since the `thread/read` rules match by method alone, they are used up in the order listed,
    // and the calls below must keep to that order. th-alt comes twice, first for reading and then
    // for compacting, and th-fremd2 may be answered twice for the two attempts at the end.
    return args(
        {{"rules",
          json::Value::array(
              {args({{"method", "thread/start"},
                     {"actions",
                      json::Value::array({args(
                          {{"reply", args({{"thread", args({{"id", "th-neu"},
                                                            {"cwd", "$params.cwd"}})}})}})})}}),
               read(args({{"id", "th-alt"},
                          {"cwd", shouting + "/"},
                          {"turns", json::Value::array({args({{"id", "u1"}})})}}),
                    1),
               read(args({{"id", "th-fremd"}, {"cwd", "/ganz/woanders"}}), 1),
               read(args({{"id", "th-ohne"}}), 1),
               read(args({{"id", "th-alt"}, {"cwd", project}}), 1),
               read(args({{"id", "th-fremd2"}, {"cwd", "/ganz/woanders"}}), 2),
               args({{"method", "thread/resume"},
                     {"actions",
                      json::Value::array({args(
                          {{"reply", args({{"thread", args({{"id", "$params.threadId"},
                                                            {"cwd", "$params.cwd"}})}})}})})}}),
               args({{"method", "thread/compact/start"},
                     {"actions", json::Value::array({args({{"reply", json::Object{}}})})}})})}});
  });
  // This call puts th-neu into the cache of the connection; the next two checks depend on it.
  codex.ok("codex_thread_new", args({{"cwd", codex.project}}));

  // A thread made on this connection is answered from the cache, with no turns.
  json::Value fresh =
      codex.ok("codex_thread_read", args({{"cwd", codex.project}, {"threadId", "th-neu"}}));
  // The scripted reply had no `turns`; the empty list is added by the program, so a fresh thread
  // has the same shape as one that was read.
  EXPECT_EQ(json::to_text(fresh),
            json::to_text(args(
                {{"thread",
                  args({{"cwd", codex.project}, {"id", "th-neu"}, {"turns", json::Array{}}})}})));
  EXPECT_EQ(
      codex.error("codex_thread_compact", args({{"cwd", codex.project}, {"threadId", "th-neu"}})),
      "Dieser Chat enthält noch keinen Kontext zum Verdichten.");
  // Both the read and the refused compaction of the fresh thread were decided without asking the
  // app server.
  EXPECT_TRUE(codex.fake.requests("thread/read").empty());

  json::Value old =
      codex.ok("codex_thread_read", args({{"cwd", codex.project}, {"threadId", "th-alt"}}));
  // The script gave this thread's folder in capitals and with a trailing slash, and it still
  // counts as the project's own.
  EXPECT_EQ(*codex::value_at(old, "/thread/turns/0/id"), json::Value("u1"));
  EXPECT_EQ(
      codex.error("codex_thread_read", args({{"cwd", codex.project}, {"threadId", "th-fremd"}})),
      "Dieser Chat gehört zu einem anderen Projekt.");
  EXPECT_EQ(
      codex.error("codex_thread_read", args({{"cwd", codex.project}, {"threadId", "th-ohne"}})),
      "Chat hat keinen Projektpfad.");
  auto reads = codex.fake.requests("thread/read");
  // The three reads belong to th-alt, th-fremd and th-ohne. The last two were refused only after
  // the answer came, because the folder is known only from the reply.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(json::to_text(*reads[0].find("params")),
            R"({"includeTurns":true,"threadId":"th-alt"})");

  // A compaction reads, resumes with the configuration and starts; its chat
  // stays busy until the app server reports the compaction turn.
  EXPECT_EQ(json::to_text(codex.ok("codex_thread_compact",
                                   args({{"cwd", codex.project}, {"threadId", "th-alt"}}))),
            "{}");
  reads = codex.fake.requests("thread/read");
  // The compaction also reads the thread first, to check its folder, but asks for it without the
  // turns.
  EXPECT_EQ(json::to_text(*reads.back().find("params")),
            R"({"includeTurns":false,"threadId":"th-alt"})");
  auto resumes = codex.fake.requests("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(*codex::value_at(resumes[0], "/params/cwd"), json::Value(codex.project));
  // When an existing thread is resumed, the bridge is told its id; for a new thread the same
  // variable was empty.
  EXPECT_EQ(*codex::value_at(resumes[0], "/params/config/mcp_servers/velka/env/VELKA_SOURCE_CHAT"),
            json::Value("th-alt"));
  EXPECT_EQ(json::to_text(*codex.fake.requests("thread/compact/start").at(0).find("params")),
            R"({"threadId":"th-alt"})");
  // The script never reports a compaction turn, so th-alt stays busy for the rest of the test.
  // Both commands must respect the same mark.
  for (const char* cmd : {"codex_thread_compact", "codex_turn_start"}) {
    EXPECT_EQ(codex.error(
                  cmd, args({{"cwd", codex.project}, {"threadId", "th-alt"}, {"text", "weiter"}})),
              "In diesem Chat läuft bereits ein Auftrag.")
        << cmd;
  }

  // A compaction that fails frees its chat at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt is the real check. Had the first left its mark behind, this call would
    // report a job already running and not the foreign project.
    EXPECT_EQ(codex.error("codex_thread_compact",
                          args({{"cwd", codex.project}, {"threadId", "th-fremd2"}})),
              "Dieser Chat gehört zu einem anderen Projekt.")
        << attempt;
  }
  // The counts still stem from th-alt alone: the foreign thread was turned away after the read and
  // before anything was resumed or started.
  EXPECT_EQ(codex.fake.requests("thread/resume").size(), 1u);
  EXPECT_EQ(codex.fake.requests("thread/compact/start").size(), 1u);
}

TEST(CodexThreadCompact, FreshThreadLeavesNoRunningEntryAndAnUnclearStartKeepsIt) {
  codex::CodexTimings timings = testing::quick_timings();
  // The compaction start below stays unanswered and waits out this time in full, so it is
  // shortened from the rig's usual 5 s to 2.5 s.
  timings.reply_wait = std::chrono::milliseconds(2500);
  testing::CodexCommandRig rig(
      [](const std::string&) {
        // There is no rule for `thread/compact/start`, which is what leaves that request without
        // an answer.
        return parse_or_null(R"({"rules":[
      {"method":"thread/start","actions":[{"reply":{"thread":{"id":"th-neu","cwd":"$params.cwd"}}}]},
      {"method":"thread/read","actions":[{"reply":{"thread":{"id":"$params.threadId","cwd":"$params.threadId"}}}]},
      {"method":"thread/resume","actions":[{"reply":{"thread":{"id":"$params.threadId","cwd":"$params.cwd"}}}]}
    ]})");
      },
      timings);
  ASSERT_TRUE(rig.call("codex_thread_new", args({{"cwd", rig.project}})).ok);
  auto fresh =
      rig.call("codex_thread_compact", args({{"cwd", rig.project}, {"threadId", "th-neu"}}));
  EXPECT_EQ(fresh.text, "Dieser Chat enthält noch keinen Kontext zum Verdichten.");
  // The refusal of a fresh thread must not leave the chat marked as busy, or its first turn would
  // be turned down.
  EXPECT_FALSE(rig.running("th-neu"));

  // thread/read answers the id as the folder, so a thread named like the
  // project passes; thread/compact/start gets no answer in time.
  auto unclear =
      rig.call("codex_thread_compact", args({{"cwd", rig.project}, {"threadId", rig.project}}));
  EXPECT_FALSE(unclear.ok);
  // Unlike a refusal, a timeout does not tell whether the app server took the request. The message
  // says so, and the chat keeps its mark so that no second job starts beside a compaction that may
  // be under way.
  EXPECT_NE(unclear.text.find("Versandstatus ist unklar"), std::string::npos) << unclear.text;
  EXPECT_TRUE(rig.running(rig.project)) << "the compaction may be running";
}

}  // namespace
}  // namespace velka
