// Dream analysis: the core's limits, its one-at-a-time rule and cancel with
// a fake script; and the source tree's dream-cli.mjs against a loopback
// chat-completions service, through the running program.
#include "memory/dream.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <sstream>
#include <thread>

#include "json/write.hpp"
#include "knowledge_program.hpp"
#include "support/port_line.hpp"
#include "support/scoped_env.hpp"

namespace velka::memory {
namespace {

namespace fs = std::filesystem;

// A bridge folder whose dream-cli.mjs is the fake dream script.
struct DreamBridge {
  // Members are initialised in the order of declaration, and both folders and pid_file are built
  // from root, so root has to stay first.
  testing::TempHome root;
  platform::BridgeFolders folders{root.root() / "resources", root.root() / "tree" / "src"};
  fs::path pid_file = root.root() / "dream.pid";
  // Sets up the resources folder only; the tree folder named in folders is never created. Without
  // these files an analysis ends in the missing-bridge error, as the limits test shows with an
  // empty home.
  DreamBridge() {
    const fs::path bridge = root.root() / "resources" / "bridge";
    fs::create_directories(bridge / "node_modules");
    testing::put(bridge / "claude.mjs", "");
    testing::put(bridge / "dream-cli.mjs", testing::fake_script("fake-dream-cli.mjs"));
  }
  // Waits until the script has written its process id, or until the
  // analysis has ended without it (-1).
  template <class Run>
  pid_t script_pid(const std::future<Run>& run) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = testing::slurp(pid_file);
      if (!text.empty()) return static_cast<pid_t>(std::stol(text));
      // The wait is both the pause between two looks at the file and the check for an analysis
      // that ended early.
      if (run.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
        // The script may have written its id after the read above and before the analysis ended,
        // so the file is read once more before giving up.
        text = testing::slurp(pid_file);
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
      }
    }
    // The 30 seconds ran out, which callers see as the same -1.
    return -1;
  }
};

// The key is handed over as a function that may fail; its error text then becomes the outcome of
// the analysis, as no_key shows below.
const ModelServiceKey kKey = [] { return Result<std::string>("sk-test"); };
// A quick poll, and a limit no healthy run reaches.
constexpr DreamTimings kTimings{std::chrono::seconds(60), std::chrono::milliseconds(10)};

// Folds success and failure into one string, so that a single comparison covers both and a
// mismatch prints the whole result.
std::string outcome(const Result<json::Value>& r) {
  return r ? json::to_text(*r) : "error: " + r.error();
}

TEST(DreamAnalyze, LimitsOfTheInputAndTheReply) {
  DreamBridge bridge;
  DreamState state;
  testing::ScopedEnv env({{"FAKE_DREAM_MODE", "echo"}, {"FAKE_DREAM_PID", std::nullopt}});
  // Both texts are exactly at their limits, 40000 and 12000 bytes, and must be accepted. The calls
  // below add one byte to one of them at a time.
  const std::string source(kDreamSourceMaxBytes, 's');
  const std::string knowledge(kDreamKnowledgeMaxBytes, 'k');
  auto echoed = dream_analyze(state, source, knowledge, kKey, bridge.folders, kTimings);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(
      json::to_text(*echoed),
      R"({"keyGiven":true,"knowledge":12000,"members":["knowledge","source"],"source":40000})")
      << "the reply passes unchanged";
  EXPECT_EQ(outcome(dream_analyze(state, source + "s", "", kKey, bridge.folders, kTimings)),
            "error: Dream-Quelle zu groß.");
  // Too much knowledge is refused with the same text as too much source, even when the source is
  // empty.
  EXPECT_EQ(outcome(dream_analyze(state, "", knowledge + "k", kKey, bridge.folders, kTimings)),
            "error: Dream-Quelle zu groß.");
  const ModelServiceKey no_key = [] {
    return Result<std::string>(
        fail("Bitte den ORX-Qwen-API-Schlüssel in den Velka-Einstellungen hinterlegen."));
  };
  EXPECT_EQ(outcome(dream_analyze(state, "s", "k", no_key, bridge.folders, kTimings)),
            "error: Bitte den ORX-Qwen-API-Schlüssel in den Velka-Einstellungen hinterlegen.");
  testing::TempHome empty;
  EXPECT_EQ(
      outcome(dream_analyze(state, "s", "k", kKey,
                            {empty.root() / "resources", empty.root() / "tree" / "src"}, kTimings)),
      "error: Claude-Brücke fehlt. Bitte im Velka-Ordner `npm ci --prefix bridge` "
      "ausführen.");

  // The reply limit counts the JSON text with its quotes: 31998 x and two quotes make 32000, which
  // passes, and one more is refused.
  struct Row {
    const char* mode;
    std::string outcome;
  } rows[] = {
      {"size:32000", "\"" + std::string(31998, 'x') + "\""},
      {"size:32001", "error: Dream-Antwort zu groß."},
      {"exit1", "error: Dream-Auswertung nicht verfügbar. ORX-Verbindung prüfen."},
      {"trailing", "error: Dream-Antwort ungültig."},
  };
  // All runs share one state. If any ending left the running flag set, the next row would get the
  // "already running" error instead of its own.
  for (const Row& row : rows) {
    env.set("FAKE_DREAM_MODE", row.mode);
    EXPECT_EQ(outcome(dream_analyze(state, "s", "k", kKey, bridge.folders, kTimings)), row.outcome)
        << row.mode;
  }
  EXPECT_FALSE(state.running.load()) << "every ending clears the running flag";
}

TEST(DreamAnalyze, OneAtATimeACancelEndsItAndTheNextStarts) {
  DreamBridge bridge;
  DreamState state;
  testing::ScopedEnv env(
      {{"FAKE_DREAM_MODE", "sleep"}, {"FAKE_DREAM_PID", bridge.pid_file.string()}});
  dream_cancel(state);  // a cancel while nothing runs only moves the counter
  // The async policy is needed: a deferred call would not start until get(), and no script would
  // ever write its id. The future is declared after bridge, state and env, so when an ASSERT
  // leaves the test early, its destructor waits for the thread while they still exist.
  auto first = std::async(std::launch::async, [&] {
    return dream_analyze(state, "s", "k", kKey, bridge.folders, kTimings);
  });
  // Once the script's id is known the first analysis is certainly under way, so the second call
  // below can't win the race for the state.
  const pid_t pid = bridge.script_pid(first);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(outcome(dream_analyze(state, "s", "k", kKey, bridge.folders, kTimings)),
            "error: Dream läuft bereits.");
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the first analysis goes on";
  dream_cancel(state);
  // get() returns after the analysis has ended, so the process check below needs no waiting of its
  // own.
  EXPECT_EQ(outcome(first.get()), "error: Dream pausiert oder Zeitlimit erreicht.");
  // An ended child that nobody has waited for still answers signal 0, so this also shows that the
  // script was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "no script is left running";

  // The environment belongs to the whole process; it is changed only now that the other thread is
  // done.
  env.set("FAKE_DREAM_MODE", "echo");
  EXPECT_TRUE(dream_analyze(state, "s", "k", kKey, bridge.folders, kTimings))
      << "after a cancel the next analysis starts";
}

TEST(DreamAnalyze, AScriptPastTheLimitIsEnded) {
  DreamBridge bridge;
  DreamState state;
  testing::ScopedEnv env(
      {{"FAKE_DREAM_MODE", "sleep"}, {"FAKE_DREAM_PID", bridge.pid_file.string()}});
  // Three seconds instead of sixty, so that the sleeping script runs into the limit while the test
  // stays short.
  const DreamTimings short_limit{std::chrono::seconds(3), std::chrono::milliseconds(10)};
  auto run = std::async(std::launch::async, [&] {
    return dream_analyze(state, "s", "k", kKey, bridge.folders, short_limit);
  });
  // May be -1 here without an error: the limit can pass before the script has written its id, and
  // then only the outcome is checked.
  const pid_t pid = bridge.script_pid(run);
  // A passed limit and a cancel give the same text; no cancel is sent in this test, so here it
  // comes from the limit.
  EXPECT_EQ(outcome(run.get()), "error: Dream pausiert oder Zeitlimit erreicht.");
  // On a busy machine node may not have started the script's own code yet.
  if (pid > 0) {
    EXPECT_NE(::kill(pid, 0), 0) << "the script is ended";
  }
  env.set("FAKE_DREAM_MODE", "echo");
  EXPECT_TRUE(dream_analyze(state, "s", "k", kKey, bridge.folders, kTimings));
}

// The loopback chat-completions service, killed with the test.
struct ChatServer {
  // Members are destroyed in reverse order, so child goes before the root folder that holds its
  // log.
  testing::TempHome root;
  fs::path log = root.root() / "chat.log";
  // Stays empty when the start fails, and port then stays 0.
  std::optional<platform::Child> child;
  int port = 0;

  // Constructors can't use the ASSERT macros, which return from the function. Failures are
  // recorded instead, and the test goes on with port 0.
  explicit ChatServer(const std::string& content) {
    platform::SpawnOptions options;
    options.argv = {
        "node", (fs::path(VELKA_SOURCE_DIR) / "tests" / "fakes" / "fake-chat-server.mjs").string()};
    options.env["FAKE_CHAT_LOG"] = log.string();
    options.env["FAKE_CHAT_CONTENT"] = content;
    options.stdin_mode = platform::Stdio::kNull;
    auto spawned = platform::spawn(options);
    if (!spawned) {
      ADD_FAILURE() << spawned.error();
      return;
    }
    child.emplace(std::move(*spawned));
    // The port isn't chosen here: it is read from the service's output, which also means the
    // service has started before a test uses it.
    port = testing::read_port(child->take_stdout()).value_or(0);
    if (port == 0) ADD_FAILURE() << "the chat service did not start";
  }
  // The log holds one JSON object per line, in the order of the requests. It is read anew on each
  // call, and a line that doesn't parse is skipped.
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::istringstream lines(testing::slurp(log));
    for (std::string line; std::getline(lines, line);) {
      if (auto v = json::parse(line)) out.push_back(*v);
    }
    return out;
  }
};

TEST(DreamScript, AsksTheModelServiceWithTheKeyAndKeepsTheKnownLessonKinds) {
  const std::string key = "sk-dream-9f8e7d6c5b4a";
  // The model's answer as a chat model may send it: wrapped in a code fence, with a lesson of an
  // unknown kind and one with an extra member. The expected reply below has lost the fence, the
  // "idea" lesson and "extra".
  ChatServer server(
      "```json\n[{\"kind\":\"success\",\"lesson\":\"ctest läuft\",\"evidence\":\"grün\"},"
      "{\"kind\":\"idea\",\"lesson\":\"x\",\"evidence\":\"y\"},"
      "{\"kind\":\"correction\",\"lesson\":\"Deutsch\",\"evidence\":\"Nutzer\",\"extra\":1}]\n```");
  // The address ends in two slashes on purpose; the url check below shows that they don't reach
  // the request path.
  testing::KnowledgeProgram p(
      std::nullopt, {{"OPENAI_API_KEY", key},
                     {"VELKA_ORX_URL", "http://127.0.0.1:" + std::to_string(server.port) + "//"}});
  std::vector<std::string> replies;
  // Keeps each raw reply line, failures included, for the search for the key at the end.
  auto call = [&](const std::string& source) {
    auto line = p.velka.call("dream_analyze",
                             json::Value::object({{"source", source}, {"knowledge", "bekannt"}}));
    replies.push_back(line.raw);
    return line;
  };
  EXPECT_EQ(call("user: Tests laufen lassen").ok_text(),
            R"([{"evidence":"grün","kind":"success","lesson":"ctest läuft"},)"
            R"({"evidence":"Nutzer","kind":"correction","lesson":"Deutsch"}])");
  EXPECT_EQ(call("FEHLER500").error(), "Dream-Auswertung nicht verfügbar. ORX-Verbindung prüfen.");
  auto requests = server.requests();
  // Two calls made two requests: the failed one reached the service and was not tried again. The
  // ASSERT guards the index below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[0].find("url"), json::Value("/v1/chat/completions"));
  EXPECT_EQ(*requests[0].find("authorization"), json::Value("Bearer " + key));
  // The log stores the request body as a string, so it has to be parsed a second time.
  auto body = json::parse(requests[0].find("body")->as_string());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->find("model"), json::Value("chat-noreasoning"));
  EXPECT_EQ(*body->find("stream"), json::Value(false));

  for (const std::string& reply : replies) EXPECT_EQ(reply.find(key), std::string::npos);
  // The program is ended before its stderr and remaining lines are searched, so that output
  // written while closing is covered too.
  p.velka.close_and_wait();
  EXPECT_EQ(p.velka.stderr_text().find(key), std::string::npos);
  for (const std::string& line : p.velka.plain_lines())
    EXPECT_EQ(line.find(key), std::string::npos);
}

TEST(DreamScript, WithoutAServiceAddressItSendsNothing) {
  ChatServer server("[]");
  // No address at all, a plain http address on another host, and a loopback address with a scheme
  // other than http. Each gets its own program, since the address is part of the environment it
  // starts with.
  for (const char* address : {"", "http://example.com", "ftp://127.0.0.1"}) {
    testing::KnowledgeProgram p(
        std::nullopt,
        {{"OPENAI_API_KEY", "sk-x"},
         {"VELKA_ORX_URL", *address ? std::optional<std::string>(address) : std::nullopt}});
    EXPECT_EQ(
        p.velka.call("dream_analyze", json::Value::object({{"source", "s"}, {"knowledge", ""}}))
            .error(),
        "Dream-Auswertung nicht verfügbar. ORX-Verbindung prüfen.")
        << address;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velka::memory
