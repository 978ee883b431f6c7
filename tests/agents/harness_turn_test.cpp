// Harness turns through the headless program, with the scripted fake bridge
// as resources/bridge/harness.mjs beside a copy of the executable and the
// model-service key from OPENAI_API_KEY (no Secret Service on the bus).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "harness/harness_service.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "support/harness_turns.hpp"
#include "support/program_copy.hpp"
#include "support/scoped_env.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::gone;
using testing::Line;
using testing::ProgramCopy;

// Drives harness turns end to end: a test starts the headless program with a scripted bridge
// beside it, sends turns as calls, then compares replies, events, database rows and process
// lifetimes. The bridge processes append JSON lines to one log in the test's home, and the
// fixture's helpers reread that log to tell which process got which input. start() has to come
// before the first turn, because it puts the engine file in place and names the log. Bridges run
// beside the test, so many checks on them poll with eventually(). The stop-grace test works
// without the program and calls the harness functions directly.
constexpr const char* kEngine = "node_modules/@deepseek-ai/dsh/lib/bin.js";

// Read from the source tree at run time; the text becomes the program copy's harness.mjs through
// program_ below.
std::string fake_bridge() {
  return testing::slurp(fs::path(VELKA_SOURCE_DIR) / "tests/fakes/harness-bridge.mjs");
}

// The log readers dereference find() directly, so they count on the bridge writing "what" in its
// entries, "pid" where a process is looked up and "line" in those of kind "input".
class HarnessTurn : public testing::HarnessTurns {
 protected:
  // `changes` are environment overrides, where nullopt stands for a variable taken away.
  // try_emplace leaves a log path the caller set itself untouched.
  void start(std::map<std::string, std::optional<std::string>> changes = {}) {
    fs::create_directories((program_.bridge_dir() / kEngine).parent_path());
    // An empty file will do as the engine, since the scripted bridge takes the real one's place.
    // The temporary stream closes at the end of the statement, so the file exists before the
    // program starts.
    std::ofstream(program_.bridge_dir() / kEngine) << "";
    changes.try_emplace("FAKE_HARNESS_LOG", log_path().string());
    start_program(changes, program_.program());
  }

  fs::path log_path() const { return home_.root() / "bridge-log.jsonl"; }

  // Reads the whole log anew on each call. A bridge may still be writing, so a last line cut in
  // half fails to parse and is skipped; a later call picks it up. No log yet gives an empty list.
  std::vector<json::Value> log() const {
    std::vector<json::Value> entries;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      if (auto value = json::parse(line)) entries.push_back(*value);
    }
    return entries;
  }
  // The input lines the bridge process `pid` got (any pid when 0).
  std::vector<std::string> inputs(pid_t pid = 0) const {
    std::vector<std::string> lines;
    for (const auto& entry : log()) {
      if (entry.find("what")->as_string() != "input") continue;
      // An entry without a numeric pid counts as 0 and so matches no real process.
      if (pid != 0 && entry.find("pid")->get_i64().value_or(0) != pid) continue;
      lines.push_back(entry.find("line")->as_string());
    }
    return lines;
  }
  // One entry per bridge process that came up, so the size of the result shows whether a turn
  // started a process or reused one.
  std::vector<json::Value> starts() const {
    std::vector<json::Value> found;
    for (const auto& entry : log()) {
      if (entry.find("what")->as_string() == "start") found.push_back(entry);
    }
    return found;
  }
  // Looks once and does not wait. Checks that expect an entry wrap it in eventually(); a check
  // that expects none holds just for that moment.
  bool saw(pid_t pid, std::string_view what) const {
    for (const auto& entry : log()) {
      if (entry.find("pid")->get_i64().value_or(0) == pid &&
          entry.find("what")->as_string() == what) {
        return true;
      }
    }
    return false;
  }
  // The pid that got this input line last, once it has logged it.
  pid_t pid_of_input(std::string_view needle) const {
    // Stays 0 when no line turns up before eventually() gives up. The loop has no early exit, so a
    // later match replaces an earlier one, which matters when a new process is sent old orders as
    // history. The needle is sought in the raw JSON line, so it must not span a character that
    // JSON escapes.
    pid_t pid = 0;
    eventually([&] {
      for (const auto& entry : log()) {
        if (entry.find("what")->as_string() == "input" &&
            entry.find("line")->as_string().find(needle) != std::string::npos) {
          pid = static_cast<pid_t>(entry.find("pid")->get_i64().value_or(0));
        }
      }
      return pid != 0;
    });
    return pid;
  }

  ProgramCopy program_{{{"harness.mjs", fake_bridge()}}};
};

// One chat is taken through a cold start, a warm turn and a warm turn after a new memory, then a
// second chat gets its own process. The first process's pid is kept throughout, and the growing
// list of its inputs proves the reuse.
TEST_F(HarnessTurn, StartsTheBridgeStoresEachRowBeforeItsEventAndReusesTheWarmProcess) {
  start();
  // The outer blanks are there to be trimmed: the start line and the stored row below both hold
  // plain "Hallo".
  Line reply = turn("  Hallo  ", "run-0001");
  ASSERT_TRUE(reply.find("ok")) << reply.raw;
  std::string chat = reply.find("ok")->find("threadId")->as_string();
  // Compared as a whole, so a cold start must leave out "warm" altogether instead of sending it as
  // false.
  EXPECT_EQ(reply.ok_text(), R"({"autoRun":false,"threadId":")" + chat + R"("})");

  std::vector<std::string> kinds = kinds_until_completed("run-0001");
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"streamDelta", "message", "usage", "usage", "completed"}));
  ASSERT_EQ(starts().size(), 1u);
  json::Value started = starts()[0];
  pid_t pid = static_cast<pid_t>(started.find("pid")->get_i64().value_or(0));
  EXPECT_EQ(started.find("argv")->as_array()[1].as_string(),
            (program_.bridge_dir() / "harness.mjs").string());
  // The key reaches the bridge through its environment; the start line compared below has no field
  // for it.
  EXPECT_EQ(*started.find("env")->find("OPENAI_API_KEY"), json::Value(kKey));
  EXPECT_TRUE(started.find("env")->find("DSH_HOME")->is_null());

  std::string project = testing::sqlite_query(db(), "SELECT project_id FROM harness_chats;");
  // The query result ends in a line break. For "abc\n" the last other character is at 2, so
  // erase(3) leaves "abc"; for an empty result npos + 1 wraps to 0 and erase(0) is harmless.
  project.erase(project.find_last_not_of('\n') + 1);
  fs::path data = home_.app_dir();
  // Compared as one text, so an added, missing or renamed field fails as surely as a wrong value.
  // The bridge gets the chat's id as sourceChat, and the order sits under a heading line.
  json::Value expected = json::Object{{"autoRun", false},
                                      {"bin", (program_.bridge_dir() / kEngine).string()},
                                      {"cwd", folder_},
                                      {"harnessDb", (data / "harness.sqlite").string()},
                                      {"keepAlive", true},
                                      {"kind", "start"},
                                      {"mcpServers", json::Array{}},
                                      {"memoryDb", (data / "memory.sqlite").string()},
                                      {"model", "chat-noreasoning"},
                                      {"projectId", project},
                                      {"provider", "orx"},
                                      {"skillsDir", (data / "skills").string()},
                                      {"sourceChat", chat},
                                      {"text", "[Aktueller Nutzerauftrag]\nHallo"}};
  EXPECT_EQ(inputs(pid), std::vector<std::string>{json::to_text(expected)});
  EXPECT_EQ(messages(chat), "user:Hallo\nassistant:Antwort 1\n");
  // Two usage events went out, yet a second row would show up here as a second line: the turn
  // leaves one row.
  EXPECT_EQ(testing::sqlite_query(db(),
                                  "SELECT provider||' '||model||' '||input_tokens FROM "
                                  "model_usage;"),
            "harness chat-noreasoning 10\n");

  Line second = turn("Zweiter", "run-0002", chat);
  EXPECT_EQ(second.ok_text(), R"({"autoRun":false,"threadId":")" + chat + R"(","warm":true})");
  EXPECT_EQ(kinds_until_completed("run-0002").back(), "completed");
  // An ASSERT, because the next line indexes the second input. Both inputs belong to the first
  // pid, so the turn went to the running process.
  ASSERT_EQ(inputs(pid).size(), 2u);
  json::Value turn_line = *json::parse(inputs(pid)[1]);
  EXPECT_EQ(*turn_line.find("kind"), json::Value("turn"));
  // The warm process gets the new order alone. A replacement process gets the earlier conversation
  // too, as the changed-settings test shows.
  EXPECT_EQ(*turn_line.find("text"), json::Value("[Aktueller Nutzerauftrag]\nZweiter"));
  EXPECT_EQ(starts().size(), 1u);

  // A memory changes the memory text: still warm, the block without history.
  auto added = velka_->call(
      "harness_memory_add",
      json::Object{{"cwd", folder_}, {"scope", "project"}, {"text", "Nutze immer Tabs."}});
  ASSERT_TRUE(added.find("ok")) << added.raw;
  Line third = turn("Dritter", "run-0003", chat);
  EXPECT_NE(third.ok_text().find("\"warm\":true"), std::string::npos) << third.raw;
  EXPECT_EQ(kinds_until_completed("run-0003").back(), "completed");
  std::string text = json::parse(inputs(pid).back())->find("text")->as_string();
  EXPECT_NE(text.find("Nutze immer Tabs."), std::string::npos) << text;
  // The previous order would appear here if the history were sent again along with the changed
  // memory text.
  EXPECT_EQ(text.find("Zweiter"), std::string::npos) << text;

  // An order with line breaks is still one line, in a new chat.
  Line broken = turn("Zeile eins\nZeile zwei", "run-0004");
  ASSERT_TRUE(broken.find("ok")) << broken.raw;
  EXPECT_EQ(kinds_until_completed("run-0004").back(), "completed");
  // The needle stops before the line break, which stands in the logged JSON as an escape and would
  // not match a raw one.
  pid_t other = pid_of_input("Zeile eins");
  ASSERT_NE(other, 0);
  EXPECT_NE(other, pid);
  // Had the break gone out raw, the bridge would have read two input lines.
  EXPECT_EQ(inputs(other).size(), 1u);

  // Neither the broken line nor the lines between turns went out.
  EXPECT_FALSE(velka_->wait_for(
      [](const json::Value& v) {
        // The event is searched as text, so the words are found in whichever field they might sit.
        std::string text = json::to_text(v);
        return text.find("kaputt") != std::string::npos ||
               text.find("zwischen den") != std::string::npos;
      },
      std::chrono::milliseconds(0)));
  EXPECT_EQ(messages(chat).find("zwischen"), std::string::npos);

  // The end of the program's input kills what is left.
  velka_->close_and_wait();
  EXPECT_TRUE(eventually([&] { return gone(pid) && gone(other); }));
}

// Both changes are applied to the same chat in turn and the first stays in force during the
// second, so the second restart can only come from the new skills file. `before` moves along to
// the process that each change should retire.
TEST_F(HarnessTurn, ChangedSettingsStartANewProcessWithTheWholePrompt) {
  start();
  Line first = turn("Hallo", "run-0001");
  std::string chat = first.find("ok")->find("threadId")->as_string();
  EXPECT_EQ(kinds_until_completed("run-0001").back(), "completed");
  pid_t before = pid_of_input("Hallo");

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"auto-run",
       [&] {
         Line set = velka_->call(
             "auto_run_set",
             json::Object{{"cwd", folder_}, {"provider", "harness"}, {"enabled", true}});
         // An ASSERT inside the lambda leaves just the lambda; the loop below goes on with the
         // turn.
         ASSERT_TRUE(set.find("ok")) << set.raw;
       }},
      {"skills entry",
       [&] {
         fs::create_directories(home_.app_dir() / "skills");
         std::ofstream(home_.app_dir() / "skills" / "neu.md") << "# Neu\n";
       }},
  };
  int n = 1;
  for (const auto& change : changes) {
    change.apply();
    // The first row gives "run-1001" with "Auftrag 1", the second "run-1002" with "Auftrag 2". The
    // order text has to differ, as pid_of_input() finds the new process by it.
    std::string run = "run-100" + std::to_string(n);
    std::string order = "Auftrag " + std::to_string(n++);
    Line reply = turn(order, run, chat);
    ASSERT_TRUE(reply.find("ok")) << change.name << reply.raw;
    EXPECT_EQ(reply.find("ok")->find("warm"), nullptr) << change.name;
    EXPECT_EQ(kinds_until_completed(run).back(), "completed");
    pid_t after = pid_of_input(order);
    EXPECT_NE(after, before) << change.name;
    json::Value line = *json::parse(inputs(after).at(0));
    EXPECT_EQ(*line.find("kind"), json::Value("start"));
    // A fresh process knows nothing of the chat, so its first line must carry the earlier
    // exchange.
    EXPECT_NE(line.find("text")->as_string().find("Nutzer: Hallo"), std::string::npos);
    // The replaced process is retired by closing its input, which it logs in its own time; hence
    // the polling.
    EXPECT_TRUE(eventually([&] { return saw(before, "stdin-end"); })) << change.name;
    before = after;
  }
}

TEST_F(HarnessTurn, RefusesBadRequestsBeforeAnyChatAndAnOrxTurnWithoutKey) {
  start({{"OPENAI_API_KEY", std::nullopt}});
  struct Case {
    std::string text, provider, model, run_id, message;
  };
  // Serves as provider and model in the row with exactly 100000 characters of text. All three are
  // accepted there, so the error can come from "run-001" alone, one character shorter than the
  // "run-0001" that works elsewhere.
  const std::string ok_model = "a/b.c_d-1";
  // The first text has 100001 characters left after trimming, one above the accepted 100000, and
  // the second has none left. In the rows for bad names and ids the other fields are valid, so
  // each message points at one rule.
  const Case cases[] = {
      {" " + std::string(100001, 'x') + " ", "other", "m", "run-0001",
       "Harness-Auftrag ist leer oder zu lang."},
      {" \t\n ", "other", "m", "run-0001", "Harness-Auftrag ist leer oder zu lang."},
      {"x", std::string(101, 'p'), "m", "run-0001", "Anbieter oder Modellname ist ungültig."},
      {"x", "other", "a:b", "run-0001", "Anbieter oder Modellname ist ungültig."},
      {"x", "other", "a b", "run-0001", "Anbieter oder Modellname ist ungültig."},
      {std::string(100000, 'x'), ok_model, ok_model, "run-001", "Ungültige Auftrags-ID."},
      {"x", "other", "m", "run_0001", "Ungültige Auftrags-ID."},
  };
  for (const auto& c : cases) {
    json::Object request{{"cwd", folder_}, {"provider", c.provider}, {"model", c.model},
                         {"text", c.text}, {"runId", c.run_id},      {"threadId", json::Value()}};
    Line reply = velka_->call("harness_turn_start", json::Object{{"request", request}});
    EXPECT_EQ(reply.error(), c.message) << c.provider << " " << c.model << " " << c.run_id;
  }
  // Nothing was written for the refused requests, which puts these checks ahead of creating the
  // chat.
  EXPECT_EQ(testing::sqlite_query(db(), "SELECT count(*) FROM harness_chats;"), "0\n");

  // turn() without a provider asks for "orx", as the start line in the first test shows, and that
  // provider needs the key.
  Line no_key = turn("Hallo", "run-0001");
  EXPECT_EQ(no_key.error(),
            "Bitte den ORX-Qwen-API-Schlüssel in den Velka-Einstellungen hinterlegen.");
  // The order of steps shows in the counts: the chat exists before the key is looked for, while
  // the order is stored after it.
  EXPECT_EQ(testing::sqlite_query(db(), "SELECT count(*) FROM harness_chats;"), "1\n");
  EXPECT_EQ(testing::sqlite_query(db(), "SELECT count(*) FROM harness_messages;"), "0\n");
}

TEST_F(HarnessTurn, WithoutNodeTheNewChatKeepsTheOrder) {
  // An empty folder as PATH leaves no node to find, while the key is still there, so the turn gets
  // as far as the process start.
  fs::create_directories(home_.root() / "empty-path");
  start({{"PATH", (home_.root() / "empty-path").string()}});
  Line reply = turn("Hallo", "run-0001");
  // rfind with position 0 is a prefix test; the rest of the message comes from the failed start
  // and is left open.
  EXPECT_EQ(reply.error().rfind("Harness konnte nicht gestartet werden: ", 0), 0u) << reply.raw;
  // Unlike the missing key, a failed start comes after the order was stored, so the user's text is
  // kept.
  EXPECT_EQ(testing::sqlite_query(db(), "SELECT role||':'||text FROM harness_messages;"),
            "user:Hallo\n");
}

// Two turns in one chat must give two processes, both told keepAlive false and both sent a full
// start line instead of a turn line.
TEST_F(HarnessTurn, AnotherProviderNeverStaysWarmAndKeepsTheInheritedKey) {
  fs::path engine = home_.root() / "engine.js";
  std::ofstream(engine) << "";
  // VELKA_DSH_BIN wins over the engine file that start() puts beside the program; the "bin" check
  // below confirms it.
  start({{"OPENAI_API_KEY", "inherited"}, {"VELKA_DSH_BIN", engine.string()}});
  Line first = turn("Hallo", "run-0001", std::nullopt, "other");
  ASSERT_TRUE(first.find("ok")) << first.raw;
  std::string chat = first.find("ok")->find("threadId")->as_string();
  EXPECT_EQ(kinds_until_completed("run-0001").back(), "completed");
  Line second = turn("Zweiter", "run-0002", chat, "other");
  EXPECT_EQ(second.find("ok")->find("warm"), nullptr) << second.raw;
  EXPECT_EQ(kinds_until_completed("run-0002").back(), "completed");
  ASSERT_EQ(starts().size(), 2u);
  for (const auto& started : starts()) {
    EXPECT_EQ(*started.find("env")->find("OPENAI_API_KEY"), json::Value("inherited"));
  }
  // Without a pid this covers the lines of both processes.
  for (const auto& line : inputs()) {
    json::Value request = *json::parse(line);
    EXPECT_EQ(*request.find("keepAlive"), json::Value(false));
    EXPECT_EQ(*request.find("kind"), json::Value("start"));
    EXPECT_EQ(*request.find("bin"), json::Value(engine.string()));
  }
}

// The override needs both variables: hooks set to "1" and a grace value. With one missing, or
// hooks at "0", the built-in four seconds stay. The second half then measures the shortened grace
// on real child processes.
TEST(HarnessStopGrace, FourSecondsUnlessATestSetsItWithTheTestHooks) {
  EXPECT_EQ(harness::kStopGrace, std::chrono::seconds(4));
  struct Case {
    std::optional<std::string> hooks, grace;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {std::nullopt, "200", harness::kStopGrace},
      {"0", "200", harness::kStopGrace},
      {"1", std::nullopt, harness::kStopGrace},
      {"1", "200", std::chrono::milliseconds(200)},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so one row's variables do not carry over to the next.
    testing::ScopedEnv env(
        {{"VELKA_TEST_HOOKS", c.hooks}, {"VELKA_TEST_HARNESS_GRACE_MS", c.grace}});
    EXPECT_EQ(harness::harness_stop_grace(), c.expected)
        << c.hooks.value_or("-") << " " << c.grace.value_or("-");
  }

  // A process that outlives the grace is killed, one that ends in it is not.
  testing::ScopedEnv env({{"VELKA_TEST_HOOKS", "1"}, {"VELKA_TEST_HARNESS_GRACE_MS", "200"}});
  platform::SpawnOptions options;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::kNull;
  // Sixty seconds outlast both the 200 ms set here and the built-in four seconds, so the process
  // cannot end by itself during the test.
  options.argv = {"sleep", "60"};
  auto sleeper = platform::spawn(options);
  ASSERT_TRUE(sleeper) << sleeper.error();
  const auto started = std::chrono::steady_clock::now();
  platform::ExitStatus killed = harness::stop_child_process(std::move(*sleeper));
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, SIGKILL);
  // Staying under four seconds proves that the 200 ms were used and not the default.
  EXPECT_LT(std::chrono::steady_clock::now() - started, harness::kStopGrace);
  options.argv = {"sh", "-c", "exit 3"};
  auto quitter = platform::spawn(options);
  ASSERT_TRUE(quitter) << quitter.error();
  // The exit code survives whether the shell ended before the call or during the grace, so the
  // timing of the start does not matter.
  platform::ExitStatus ended = harness::stop_child_process(std::move(*quitter));
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 3);
}

TEST_F(HarnessTurn, EndsOfTurnsAndOfProcesses) {
  // A short stop grace: two of the ends below wait it out.
  start({{"VELKA_TEST_HARNESS_GRACE_MS", "1000"}});
  // Exit code 1 in the middle of a turn: exactly one failed completion.
  json::Value completed;
  // Orders that begin with # tell the scripted bridge how to behave. The sections build on one
  // another: the warm chats made on the way are counted near the end, so moving a section changes
  // which chat is the oldest.
  Line exited = turn("#exit1", "run-0001");
  ASSERT_TRUE(exited.find("ok")) << exited.raw;
  EXPECT_EQ(kinds_until_completed("run-0001", &completed),
            (std::vector<std::string>{"streamDelta", "completed"}));
  EXPECT_EQ(json::to_text(completed),
            R"({"kind":"completed","message":"Harness-Verbindung wurde beendet (Exitcode 1).",)"
            R"("success":false})");

  // Output closed, process alive: it is killed and the event still goes out.
  Line closed = turn("#close", "run-0002");
  ASSERT_TRUE(closed.find("ok")) << closed.raw;
  pid_t closing = pid_of_input("#close");
  EXPECT_EQ(kinds_until_completed("run-0002", &completed), std::vector<std::string>{"completed"});
  EXPECT_EQ(*completed.find("message"), json::Value("Harness-Verbindung wurde beendet."));
  // Checked once without polling: the process must already be dead when the completed event
  // arrives.
  EXPECT_TRUE(gone(closing));

  // Alive after a failed turn: killed by the stop thread.
  Line hanging = turn("#hang", "run-0003");
  ASSERT_TRUE(hanging.find("ok")) << hanging.raw;
  pid_t hung = pid_of_input("#hang");
  EXPECT_EQ(kinds_until_completed("run-0003").back(), "completed");
  // Here the event does not wait for the kill, so the end of the process has to be polled for.
  EXPECT_TRUE(eventually([&] { return gone(hung); }));

  // A warm process that ends emits nothing and leaves `warm`.
  Line quitting = turn("#quit", "run-0004");
  std::string quit_chat = quitting.find("ok")->find("threadId")->as_string();
  pid_t quit = pid_of_input("#quit");
  EXPECT_EQ(kinds_until_completed("run-0004").back(), "completed");
  // Wait for the end first; otherwise the next turn could still meet a living process.
  EXPECT_TRUE(eventually([&] { return gone(quit); }));
  Line after_quit = turn("Wieder", "run-0005", quit_chat);
  EXPECT_EQ(after_quit.find("ok")->find("warm"), nullptr) << after_quit.raw;
  EXPECT_EQ(kinds_until_completed("run-0005").back(), "completed");
  // A zero wait takes what is already there: the end of the idle process must not have added an
  // event to its finished run.
  EXPECT_FALSE(event("run-0004", std::chrono::milliseconds(0)));
  pid_t fresh = pid_of_input("Wieder");
  EXPECT_NE(fresh, quit);
  EXPECT_NE(inputs(fresh)[0].find("\"kind\":\"start\""), std::string::npos);

  // A warm process that closed its input is replaced by a new start.
  Line shut = turn("#shutin", "run-0006");
  std::string shut_chat = shut.find("ok")->find("threadId")->as_string();
  EXPECT_EQ(kinds_until_completed("run-0006").back(), "completed");
  pid_t shut_pid = pid_of_input("#shutin");
  // The bridge logs this once its input is closed, and the next turn must not be sent before that.
  EXPECT_TRUE(eventually([&] { return saw(shut_pid, "stdin-end"); }));
  Line after_shut = turn("Nochmal", "run-0007", shut_chat);
  EXPECT_EQ(after_shut.find("ok")->find("warm"), nullptr) << after_shut.raw;
  EXPECT_EQ(kinds_until_completed("run-0007").back(), "completed");
  EXPECT_NE(pid_of_input("Nochmal"), shut_pid);

  // Now two chats wait warm ("Wieder", "Nochmal"); a third retires the older.
  Line third = turn("Dritter Chat", "run-0008");
  EXPECT_EQ(kinds_until_completed("run-0008").back(), "completed");
  EXPECT_TRUE(eventually([&] { return saw(fresh, "stdin-end"); }));
  // No wait is needed, since the older process has already been retired by now. With "Dritter
  // Chat" that leaves two warm.
  EXPECT_FALSE(saw(pid_of_input("Nochmal"), "stdin-end"));

  // The end of the program's input kills a running bridge at once.
  Line running = turn("#wait", "run-0009");
  ASSERT_TRUE(running.find("ok")) << running.raw;
  // The first event shows that the turn is under way, so the program's end meets a busy bridge.
  ASSERT_TRUE(event("run-0009"));
  pid_t waiting = pid_of_input("#wait");
  velka_->close_and_wait();
  EXPECT_TRUE(gone(waiting));
}

// Two runs: one asks questions and completes after the answer, the other stays open so that
// refusals, id spellings, the size limit and the interrupt can be tried against a live turn.
TEST_F(HarnessTurn, InteractionsInterruptAndTheBusyChat) {
  start();
  Line asked = turn("#ask", "run-0001");
  std::string chat = asked.find("ok")->find("threadId")->as_string();
  // Taking the question event here means that the later list of kinds starts with the resolution.
  auto question = event("run-0001");
  ASSERT_TRUE(question);
  EXPECT_EQ(messages(chat),
            "user:#ask\nassistant:Frage 1?\nFrage 2?\nFrage 3?\nFrage 4?\nFrage 5?\n");
  json::Value answer =
      *json::parse(R"({"answers":[{"id":"q1","selected":["MCP","SSH"],"custom":"später"}]})");
  Line replied =
      velka_->call("harness_interaction_reply",
                   json::Object{{"runId", "run-0001"},
                                {"interactionId", "3f2c8a52-51a5-4a4b-9a53-0a1b2c3d4e5f"},
                                {"answer", answer}});
  EXPECT_EQ(replied.ok_text(), "null");
  EXPECT_EQ(kinds_until_completed("run-0001"),
            (std::vector<std::string>{"interactionResolved", "completed"}));
  // The answer is stored as a user message: selections joined by ", ", then "; " and the free
  // text.
  EXPECT_NE(messages(chat).find("user:MCP, SSH; später\n"), std::string::npos);

  Line waiting = turn("#wait", "run-0002");
  ASSERT_TRUE(waiting.find("ok")) << waiting.raw;
  chat = waiting.find("ok")->find("threadId")->as_string();
  pid_t pid = pid_of_input("#wait");
  ASSERT_TRUE(event("run-0002"));  // the stream delta: the turn runs
  std::string before = messages(chat);
  // The run id is new and the chat is the same, so the refusal is tied to the chat. Comparing the
  // messages afterwards shows that the refused order left no row.
  EXPECT_EQ(turn("Noch eins", "run-0003", chat).error(),
            "In diesem Harness-Chat läuft bereits ein Auftrag.");
  EXPECT_EQ(messages(chat), before);
  EXPECT_EQ(velka_->call("velka_profile_switch", json::Object{{"id", "default"}}).error(),
            "Bitte die laufende Aufgabe beenden, bevor du das Profil wechselst.");

  auto reply = [&](const std::string& id, const json::Value& value) {
    return velka_->call(
        "harness_interaction_reply",
        json::Object{{"runId", "run-0002"}, {"interactionId", id}, {"answer", value}});
  };
  // The run does not exist either, yet the error speaks of the id: its form is checked before the
  // run is looked up.
  EXPECT_EQ(velka_
                ->call("harness_interaction_reply", json::Object{{"runId", "nirgends"},
                                                                 {"interactionId", "abc"},
                                                                 {"answer", json::Value()}})
                .error(),
            "Ungültige Rückfrage-ID.");
  // Four spellings of one UUID: upper case, in braces, as a URN and without hyphens. They are
  // accepted and, as the logged line shows for the first, passed on as written.
  const std::string ids[] = {
      "3F2C8A52-51A5-4A4B-9A53-0A1B2C3D4E5F", "{3f2c8a52-51a5-4a4b-9a53-0a1b2c3d4e5f}",
      "urn:uuid:3f2c8a52-51a5-4a4b-9a53-0a1b2c3d4e5f", "3f2c8a5251a54a4b9a530a1b2c3d4e5f"};
  json::Value small =
      *json::parse(R"({"answers":[{"id":"q1","selected":["MCP"],"custom":"später"}]})");
  for (const auto& id : ids) EXPECT_EQ(reply(id, small).ok_text(), "null") << id;
  const std::string id = ids[3];
  // {"answer":"<pad>","interactionId":"<32>"} is 2+8+pad+2+17+32+2 bytes.
  std::size_t overhead = json::to_text(json::Object{{"answer", ""}, {"interactionId", id}}).size();
  // The frame around the padding takes 64 bytes, so 16320 x's reach exactly 16384 and pass, and
  // one more is refused.
  EXPECT_EQ(reply(id, std::string(16384 - overhead, 'x')).ok_text(), "null");
  EXPECT_EQ(reply(id, std::string(16385 - overhead, 'x')).error(),
            "Antwort auf die Rückfrage ist zu lang.");
  // Six lines are the start, the four small answers and the longest allowed one; the refused
  // answer must not be among them.
  EXPECT_TRUE(eventually([&] { return inputs(pid).size() == 6; }));
  std::vector<std::string> lines = inputs(pid);
  EXPECT_EQ(lines[1], R"({"answer":{"answers":[{"custom":"später","id":"q1","selected":["MCP"]}]},)"
                      R"("interactionId":"3F2C8A52-51A5-4A4B-9A53-0A1B2C3D4E5F"})");
  EXPECT_EQ(lines[5].size(), 16384u);

  EXPECT_EQ(velka_->call("harness_turn_interrupt", json::Object{{"runId", "run-0002"}}).ok_text(),
            "null");
  json::Value completed;
  kinds_until_completed("run-0002", &completed);
  EXPECT_EQ(*completed.find("stopped"), json::Value(true));
  EXPECT_EQ(inputs(pid).back(), R"({"cancel":true})");
  // The same id and answer were accepted while the turn ran, so the refusal comes from its end.
  EXPECT_EQ(reply(id, small).error(), "Der Harness-Auftrag läuft nicht mehr.");
  EXPECT_EQ(velka_->call("harness_turn_interrupt", json::Object{{"runId", "run-0002"}}).error(),
            "Kein laufender Harness-Auftrag.");
}

}  // namespace
}  // namespace velka
