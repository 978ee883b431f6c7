// The knowledge commands through the running program against a logging fake
// knowledge bridge: the requests each command sends, the refusals that start
// no process, and a failing second run of learning_list.
#include <gtest/gtest.h>

#include <sstream>

#include "json/write.hpp"
#include "knowledge_program.hpp"
#include "memory/knowledge_commands.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeProgram;
using testing::object;

// One running program whose bridge folder holds the fake learning script alone, with a log file
// the fake writes its requests to. A test makes its calls through program and then reads back with
// requests() what reached the bridge.
struct LoggedBridge {
  testing::TempHome logs;
  // The order of these members matters: log is built from logs, and the constructor calls
  // with_log(), which reads log, while program is being set up.
  fs::path log = logs.root() / "requests.jsonl";
  KnowledgeProgram program;

  // The variables in extra steer the fake, for example which operation it fails or hangs on. They
  // have to be given here because the program gets its environment at its start.
  explicit LoggedBridge(KnowledgeProgram::Env extra = {})
      : program(std::map<std::string, std::string>{{"learning-cli.mjs",
                                                    testing::fake_script("fake-learning-cli.mjs")}},
                with_log(std::move(extra))) {}

  // The requests of the commands, leaving out the start's rewrite of the
  // skill files, which runs at its own time.
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::istringstream lines(testing::slurp(log));
    // The log holds one JSON value per line. A line that does not parse fails the test but does
    // not stop the reading, so the remaining requests can still be compared.
    for (std::string line; std::getline(lines, line);) {
      auto value = json::parse(line);
      if (!value) {
        ADD_FAILURE() << line;
        continue;
      }
      // The result of find is dereferenced unchecked, so each logged value must be an object with
      // an op member.
      if (*value->find("op") != json::Value("rematerialize")) out.push_back(*value);
    }
    return out;
  }

 private:
  // Works on its own copy of the variables and sets the log path last, so a path given by the
  // caller is replaced.
  KnowledgeProgram::Env with_log(KnowledgeProgram::Env extra) const {
    extra["FAKE_LEARNING_LOG"] = log.string();
    return extra;
  }
};

// Nine calls give twelve requests: each of the three learning_list calls runs the bridge twice,
// first list and then enabled, and the other six calls run it once.
TEST(KnowledgeCommands, EachCommandSendsItsRequest) {
  LoggedBridge bridge;
  KnowledgeProgram& p = bridge.program;
  const std::string db = (p.data() / "harness.sqlite").string();
  const std::string skills = (p.data() / "skills").string();

  // The reply joins two bridge runs, entries from list and enabled from the run of that name.
  EXPECT_EQ(p.ok("learning_list", object({{"cwd", p.project}})),
            object({{"enabled", true}, {"entries", json::Array{}}}));
  p.ok("learning_list", object({{"cwd", p.project}, {"query", json::Value()}}));
  p.ok("learning_list", object({{"cwd", p.project}, {"query", "rust"}}));
  p.ok("learning_versions", object({{"cwd", p.project}, {"id", "e-1"}}));
  p.ok("learning_save",
       object({{"cwd", p.project}, {"kind", "skill"}, {"input", object({{"scope", "project"}})}}));
  // An input that is no object is passed on as it is; the command does not check its shape.
  p.ok("learning_save", object({{"cwd", p.project}, {"kind", "memory"}, {"input", 7}}));
  p.ok("learning_change", object({{"cwd", p.project}, {"input", object({{"id", "e-1"}})}}));
  p.ok("learning_set_enabled", object({{"cwd", p.project}, {"enabled", false}}));
  EXPECT_EQ(p.ok("learning_dream_save",
                 object({{"cwd", p.project}, {"body", "Dream – x"}, {"source", "chat-7"}})),
            object({{"op", "saveMemory"}}));

  auto requests = bridge.requests();
  // Ends the test on a wrong count, since the code below indexes the first request and pairs the
  // others with expected by position.
  ASSERT_EQ(requests.size(), 12u);
  // The program makes up the project's id, so it is taken from the first request and the others
  // must repeat it. The pointer leads into requests, which must not change while the lambdas below
  // use it.
  const json::Value* id = requests[0].find("projectId");
  ASSERT_TRUE(id != nullptr && id->is_string());
  // The request of a command that reads or switches: its context is null.
  auto plain = [&](const char* op, json::Value input) {
    return object({{"context", json::Value()},
                   {"dbPath", db},
                   {"input", std::move(input)},
                   {"op", op},
                   {"projectId", *id}});
  };
  // The request of a command that writes knowledge for the user: same members as plain, but the
  // context names the author, the project and the skills folder. The chat is null because the call
  // comes from no chat.
  auto authored = [&](const char* op, json::Value input) {
    json::Value r = plain(op, std::move(input));
    r["context"] = object({{"agent", "user"},
                           {"chatId", json::Value()},
                           {"projectId", *id},
                           {"projectName", "Werkstatt"},
                           {"skillsDir", skills}});
    return r;
  };
  // A missing query and a null query both reach the bridge as the empty text.
  const json::Value everything = object({{"includeDeleted", true}, {"query", ""}});
  const json::Value expected[] = {
      plain("list", everything),
      plain("enabled", json::Object{}),
      plain("list", everything),
      plain("enabled", json::Object{}),
      plain("list", object({{"includeDeleted", true}, {"query", "rust"}})),
      plain("enabled", json::Object{}),
      plain("versions", object({{"id", "e-1"}})),
      authored("saveSkill", object({{"scope", "project"}})),
      authored("saveMemory", 7),
      authored("change", object({{"id", "e-1"}})),
      plain("setEnabled", object({{"enabled", false}})),
  };
  // Stops one short of the end: i runs from 0 to 10, matching the eleven expected values. The
  // twelfth request has another shape and is compared on its own.
  for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
    EXPECT_EQ(json::to_text(requests[i]), json::to_text(expected[i])) << "request " << i;
  }
  // A dream lesson names its project inside the context only.
  EXPECT_EQ(json::to_text(requests.back()),
            json::to_text(object({{"context", object({{"agent", "harness"},
                                                      {"chatId", "chat-7"},
                                                      {"projectId", *id},
                                                      {"projectName", "Werkstatt"},
                                                      {"skillsDir", skills}})},
                                  {"dbPath", db},
                                  {"input", object({{"body", "Dream – x"}, {"scope", "project"}})},
                                  {"op", "saveMemory"}})));
}

TEST(KnowledgeCommands, RefusalsStartNoProcessAndAFailingSecondRunIsTheReply) {
  // The variable names the operation that fails, so list still succeeds and the run after it does
  // not.
  LoggedBridge bridge(KnowledgeProgram::Env{{"FAKE_LEARNING_FAIL", "enabled"}});
  KnowledgeProgram& p = bridge.program;
  EXPECT_EQ(p.error("learning_list", object({{"cwd", p.project}})), "Fehler bei enabled")
      << "the list succeeded, but the whole reply is the second run's error";
  // Both runs were logged, the failing one too. This count of two is the baseline for the check
  // after the refusals.
  ASSERT_EQ(bridge.requests().size(), 2u);

  // The kind must match exactly: another case, an empty text and a plural are refused, although
  // folder and input are in order.
  for (const char* kind : {"Skill", "", "memories"}) {
    EXPECT_EQ(p.error("learning_save",
                      object({{"cwd", p.project}, {"kind", kind}, {"input", json::Object{}}})),
              "Unbekannte Wissensart.")
        << kind;
  }
  // The folder exists on disk but was never given to project_add, so what the calls below run into
  // is the missing registration and not a missing folder.
  const std::string stranger = p.folder("Fremd");
  // Each row is a command and its arguments, complete and of the right types apart from the
  // folder.
  const json::Value calls[][2] = {
      {"learning_list", object({{"cwd", stranger}})},
      {"learning_versions", object({{"cwd", stranger}, {"id", "e"}})},
      {"learning_save", object({{"cwd", stranger}, {"kind", "memory"}, {"input", 1}})},
      {"learning_change", object({{"cwd", stranger}, {"input", 1}})},
      {"learning_set_enabled", object({{"cwd", stranger}, {"enabled", true}})},
      {"learning_dream_save", object({{"cwd", stranger}, {"body", "b"}, {"source", "s"}})},
  };
  for (const auto& call : calls) {
    EXPECT_EQ(p.error(call[0].as_string(), call[1]), "Projekt ist nicht in Velka registriert.")
        << call[0].as_string();
  }
  EXPECT_EQ(bridge.requests().size(), 2u) << "no refused call started the bridge";
  // The folder is registered here, so the type of enabled is what gets refused; the text "ja" is
  // not turned into a boolean.
  EXPECT_EQ(p.error("learning_set_enabled", object({{"cwd", p.project}, {"enabled", "ja"}})),
            "invalid args `enabled` for command `learning_set_enabled`: invalid type: string "
            "\"ja\", expected a boolean");
}

TEST(KnowledgeCommands, TheTestLimitEndsABridgeThatDoesNotAnswer) {
  KnowledgeProgram::Env env{{"FAKE_LEARNING_HANG", "versions"}};
  // Must come before the program starts. KnowledgeProgram writes its own limit first and lays the
  // given variables over it, so these 300 ms win.
  testing::knowledge_limit(env, std::chrono::milliseconds(300));
  LoggedBridge bridge(env);
  KnowledgeProgram& p = bridge.program;
  EXPECT_EQ(p.error("learning_versions", object({{"cwd", p.project}, {"id", "e-1"}})),
            "Velka-Wissensbrücke hat das Zeitlimit überschritten.");
}

TEST(KnowledgeStart, WithoutABridgeFolderOneEventCarriesItsMessage) {
  testing::TempHome empty;
  testing::ScopedEnv env(empty.env());
  auto events = std::make_shared<testing::RecordedEvents>();
  auto app = testing::make_recording_app(events);
  // Called directly, without a running program. The event is checked right after the call returns,
  // so the work must be finished by then.
  memory::learning_rematerialize_thread(
      *app, {{empty.root() / "resources", empty.root() / "tree" / "src"}, memory::kLearningLimit});
  // Comparing the whole list also shows that the message was sent once and not repeated.
  EXPECT_EQ(events->of("velka://learning"),
            std::vector<json::Value>{json::Value(
                "Claude-Brücke fehlt. Bitte im Velka-Ordner `npm ci --prefix bridge` ausführen.")});
}

}  // namespace
}  // namespace velka
