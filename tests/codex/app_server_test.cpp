// The link to the app server: the handshake, requests and their replies, the
// lines that are no replies, the end of the output, the waits that run out,
// and the program lookup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "codex/app_server.hpp"
#include "codex/codex_service.hpp"
#include "codex_rig.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using codex::codex_request;
using testing::CodexRig;
using testing::kind_is;
using testing::script;

TEST(CodexAppServer, HandshakeThenRequestsCountOnFromTwo) {
  CodexRig rig(script(R"({"rules":[{"method":"thread/list","actions":[{"reply":{"data":[]}}]}]})"));
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  auto listed = codex_request(**connection, "thread/list", json::Value::object({{"cwd", "/ä"}}));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(json::to_text(*listed), R"({"data":[]})");

  auto lines = rig.fake.received();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"velka","version":"0.1.0"}}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"initialized"})");
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"thread/list","params":{"cwd":"/ä"}})");
  auto starts = rig.fake.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(json::to_text(*starts[0].find("argv")), R"(["app-server"])");
}

TEST(CodexAppServer, InitializedWaitsForTheInitializeReply) {
  // A wait that ends before the node start got to read the request shows
  // nothing of what was sent: the next try doubles it.
  for (auto wait = std::chrono::milliseconds(2000); wait <= std::chrono::seconds(16); wait *= 2) {
    SCOPED_TRACE(std::to_string(wait.count()) + " ms");
    codex::CodexTimings t = testing::quick_timings();
    t.start_wait = wait;
    CodexRig rig(script(R"({"rules":[{"method":"initialize","actions":[]}]})"), t);
    auto connection = rig.connect();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(),
              "Codex antwortet nicht auf initialize. Bitte die Verbindung prüfen.");
    // The failed start killed its process; its reader reports the end.
    ASSERT_TRUE(rig.events->wait_for("velka://codex", kind_is("disconnected")));
    EXPECT_EQ(**rig.service->connection.lock(), nullptr) << "the slot stays empty";
    if (rig.fake.received().empty()) continue;
    EXPECT_EQ(rig.fake.received().size(), 1u) << "nothing follows an unanswered initialize";
    EXPECT_TRUE(testing::wait_process_gone(*rig.fake.starts().at(0).find("pid")->get_i64()));
    return;
  }
  ADD_FAILURE() << "the app server never got to read its initialize";
}

TEST(CodexAppServer, RepliesByTheirIdAndErrorMember) {
  // Each probe gets the next scripted answer; lines with a text or negative
  // id, or an id nobody waits for, come first and are dropped quietly.
  CodexRig rig(script(R"({"rules":[
    {"method":"probe","times":1,"actions":[{"raw":"{\"id\":\"2\",\"result\":1}\n{\"id\":-2,\"result\":1}\n{\"id\":77,\"result\":1}\n"},{"send":{"id":"$id","error":null}}]},
    {"method":"probe","times":1,"actions":[{"send":{"id":"$id","error":{"message":"x"}}}]},
    {"method":"probe","times":1,"actions":[{"send":{"id":"$id","error":{"code":1}}}]},
    {"method":"probe","times":1,"actions":[{"send":{"id":"$id"}}]}
  ]})"));
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  auto& c = **connection;
  struct Row {
    const char* name;
    std::optional<std::string> value;  // JSON text; none: the error below
    std::string error;
  } rows[] = {
      {"error null", std::nullopt, "Codex-Fehler"},
      {"error with message", std::nullopt, "x"},
      {"error without message", std::nullopt, "Codex-Fehler"},
      {"neither result nor error", "null", ""},
  };
  for (const Row& row : rows) {
    auto reply = codex_request(c, "probe", json::Value());
    if (row.value) {
      ASSERT_TRUE(reply) << row.name << ": " << reply.error();
      EXPECT_EQ(json::to_text(*reply), *row.value) << row.name;
    } else {
      ASSERT_FALSE(reply) << row.name;
      EXPECT_EQ(reply.error(), row.error) << row.name;
    }
  }
  EXPECT_TRUE(rig.events->of("velka://codex").empty());
}

TEST(CodexAppServer, LinesThatAreNotJsonAreReportedAndReadingGoesOn) {
  CodexRig rig(script(R"({"rules":[
    {"method":"probe","actions":[{"raw":"hello\n\n{\"id\":2,\"result\":\"crlf\"}\r\n"}]}
  ]})"));
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  auto reply = codex_request(**connection, "probe", json::Value());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::to_text(*reply), R"("crlf")");
  auto errors = rig.events->of("velka://codex");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(
      json::to_text(errors[0]),
      R"({"kind":"error","message":"Ungültige Codex-Antwort: expected value at line 1 column 1"})");
  EXPECT_EQ(
      json::to_text(errors[1]),
      R"({"kind":"error","message":"Ungültige Codex-Antwort: EOF while parsing a value at line 1 column 0"})");
  EXPECT_TRUE((*connection)->alive.load());
}

TEST(CodexAppServer, EndOfOutputFailsEveryWaitingRequestAtOnce) {
  CodexRig rig(script(R"({"rules":[
    {"method":"hang","times":2,"actions":[]},
    {"method":"hang","actions":[{"delayMs":100},{"exit":0}]}
  ]})"),
               [] {
                 auto t = testing::quick_timings();
                 t.reply_wait = std::chrono::seconds(20);
                 return t;
               }());
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  int pid = static_cast<int>(*rig.fake.starts().at(0).find("pid")->get_i64());
  {
    auto running = rig.service->running->lock_ignoring_poison();
    (*running)["t1"] = "u1";
    (*running)["t2"] = std::nullopt;
  }
  auto started = std::chrono::steady_clock::now();
  std::vector<std::future<Result<json::Value>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(
        std::launch::async, [&] { return codex_request(**connection, "hang", json::Value()); }));
    ASSERT_TRUE(rig.fake.wait_received([&](const std::string& l) {
      return l.find("\"id\":" + std::to_string(2 + i)) != std::string::npos;
    })) << "request "
        << i;
  }
  for (auto& w : waiting) {
    auto reply = w.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Codex-Verbindung wurde beendet.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The reader fails the waiting requests first and only then empties the
  // running turns and reports the end: the requests may return before that.
  ASSERT_TRUE(rig.events->wait_for("velka://codex", kind_is("disconnected")));
  EXPECT_EQ(rig.events->count("velka://codex", kind_is("disconnected")), 1u);
  EXPECT_EQ(json::to_text(rig.events->of("velka://codex").back()), R"({"kind":"disconnected"})");
  EXPECT_TRUE(rig.service->running->lock_ignoring_poison()->empty());
  EXPECT_FALSE((*connection)->alive.load());
  EXPECT_TRUE(testing::wait_process_gone(pid)) << "the app server is reaped";

  // The next write meets a closed pipe and fails; the program lives on.
  auto late = codex_request(**connection, "thread/read", json::Value());
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("(os error 32)"), std::string::npos) << late.error();
  EXPECT_TRUE((*connection)->pending.lock_ignoring_poison()->empty());
  EXPECT_EQ(rig.events->count("velka://codex", kind_is("disconnected")), 1u);
}

TEST(CodexAppServer, UnansweredRequestsRunOutWithTheirHint) {
  CodexRig rig(script(
      R"({"rules":[{"method":"thread/read","actions":[{"delayMs":500},{"reply":{"late":true}},)"
      R"({"send":{"method":"fake/afterLateReply"}}]}]})"));
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  // Short waits from here on; the start had the usual one.
  (*connection)->timings.reply_wait = std::chrono::milliseconds(300);
  struct Row {
    const char* method;
    const char* text;
  } rows[] = {
      {"thread/read", "Codex antwortet nicht auf thread/read. Bitte die Verbindung prüfen."},
      {"turn/start",
       "Codex antwortet nicht auf turn/start. Der Versandstatus ist unklar. Bitte den Chat prüfen "
       "und den Auftrag nicht erneut senden."},
      {"thread/compact/start",
       "Codex antwortet nicht auf thread/compact/start. Der Versandstatus ist unklar. Bitte den "
       "Chat prüfen und den Auftrag nicht erneut senden."},
      {"turn/steer", "Codex antwortet nicht auf turn/steer. Bitte die Verbindung prüfen."},
  };
  for (const Row& row : rows) {
    auto reply = codex_request(**connection, row.method, json::Value::object({}));
    ASSERT_FALSE(reply) << row.method;
    EXPECT_EQ(reply.error(), row.text);
  }
  // The late reply of thread/read finds nobody waiting and is dropped: the
  // notification the fake sends after it is the only event.
  ASSERT_TRUE(rig.events->wait_for("velka://codex", [](const json::Value& payload) {
    return json::to_text(payload) ==
           R"({"kind":"notification","method":"fake/afterLateReply","params":null})";
  }));
  EXPECT_TRUE((*connection)->pending.lock_ignoring_poison()->empty());
  EXPECT_EQ(rig.events->of("velka://codex").size(), 1u);
  EXPECT_TRUE((*connection)->alive.load());
}

TEST(CodexAppServer, ThreadCacheKeepsTheLastObjectPerId) {
  CodexRig rig;
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  auto& c = **connection;
  auto refused = codex::cache_thread(c, json::Value::object({{"id", 7}}), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Codex hat keine Chat-ID zurückgegeben.");
  ASSERT_TRUE(codex::cache_thread(c, json::Value::object({{"id", "t1"}, {"n", 1}}), true));
  ASSERT_TRUE(codex::cache_thread(c, json::Value::object({{"id", "t1"}, {"n", 2}}), true));
  codex::clear_thread_fresh(c, "t1");
  codex::clear_thread_fresh(c, "absent");
  auto cached = codex::cached_thread(c, "t1");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(json::to_text((*cached)->thread), R"({"id":"t1","n":2})");
  EXPECT_FALSE((*cached)->fresh);
  EXPECT_FALSE(*codex::cached_thread(c, "t7"));
}

TEST(CodexService, StartFailuresLeaveTheSlotEmptyAndAreRetried) {
  CodexRig rig;
  {
    testing::ScopedEnv env({{"VELKA_CODEX_PATH", std::nullopt},
                            {"PATH", (rig.home.root() / "none").string()},
                            {"LOCALAPPDATA", (rig.home.root() / "nowhere").string()}});
    auto missing = rig.connect();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Codex ist nicht installiert.");
    EXPECT_EQ(**rig.service->connection.lock(), nullptr);
  }
  {
    const fs::path broken = rig.home.root() / "broken-codex";
    std::ofstream(broken) << "#!/nonexistent/interpreter\n";
    ::chmod(broken.c_str(), 0755);
    testing::ScopedEnv env({{"VELKA_CODEX_PATH", broken.string()}});
    auto failed = rig.connect();
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error(),
        "Codex App Server konnte nicht gestartet werden: No such file or directory (os error 2)");
  }
  auto connection = rig.connect();
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(rig.fake.starts().size(), 1u);
}

}  // namespace
}  // namespace velka
