// The bridges end with the program, in every state they can be in: the real
// harness bridge with Velka's engine against the fake model service, the
// scripted fake harness bridge in the states where it lives on by itself,
// and the real Claude bridge with the fake Claude Code. The program is
// killed with SIGKILL, or ends normally; then no process that carries the
// test's mark in its environment (the bridge, its engine, the commands and
// MCP servers they started) may be left after 2 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "memory/knowledge_program.hpp"
#include "support/harness_turns.hpp"
#include "support/marked_processes.hpp"
#include "support/program_children.hpp"
#include "support/program_copy.hpp"
#include "support/scripted_server.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::object;

// How long the bridges and everything they started may take to end.
constexpr std::chrono::seconds kEndLimit{2};

enum class End { kKilled, kExited };

std::string end_name(End end) {
  return end == End::kKilled ? "Killed" : "Exited";
}

void PrintTo(End end, std::ostream* os) {
  *os << end_name(end);
}

// A mark of this test, unique on the machine.
std::string new_mark() {
  static std::atomic<int> count{0};
  return std::to_string(::getpid()) + "-" + std::to_string(count++);
}

bool any_runs(const std::vector<testing::MarkedProcess>& processes, std::string_view needle) {
  for (const auto& p : processes) {
    if (p.command.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Waits until a process whose command holds `needle` carries the mark.
bool marked_process_runs(const std::string& mark, std::string_view needle) {
  return eventually([&] { return any_runs(testing::marked_processes(mark), needle); });
}

// Ends the program as `end` says and expects every marked process gone
// within kEndLimit of the kill, or of the program's exit.
void end_and_expect_all_gone(testing::HeadlessVelka& velka, const std::string& mark, End end) {
  auto before = testing::marked_processes(mark);
  if (end == End::kKilled) {
    ASSERT_EQ(::kill(velka.pid(), SIGKILL), 0);
    EXPECT_EQ(velka.close_and_wait().signal, SIGKILL);
  } else {
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
  bool gone = eventually([&] { return testing::marked_processes(mark).empty(); }, kEndLimit);
  EXPECT_TRUE(gone) << "still running:" << testing::describe(testing::marked_processes(mark))
                    << "\nbefore the end:" << testing::describe(before);
  // What stays is killed here, so that no test leaves a process behind.
  for (const auto& p : testing::marked_processes(mark)) ::kill(p.pid, SIGKILL);
  testing::reap_ended(before);
}

// --- the harness bridge with the engine ------------------------------------

class HarnessBridgeEnd;

struct HarnessState {
  const char* name;
  // Brings one chat's bridge into the state; the fixture is started.
  std::function<void(HarnessBridgeEnd&)> reach;
};
void PrintTo(const HarnessState& state, std::ostream* os) {
  *os << state.name;
}

class HarnessBridgeEnd : public testing::HarnessTurns,
                         public ::testing::WithParamInterface<std::tuple<HarnessState, End>> {
 public:
  using testing::HarnessTurns::turn;

  void start() {
    start_program({{"VELKA_ORX_URL", model_.base() + "/"}, {"VELKA_TEST_MARK", mark_value_}});
    // The skill files of the start would change the start settings of the
    // turn: the turn waits for the start's own runs to end.
    ASSERT_TRUE(eventually([&] { return fs::exists(home_.app_dir() / "skills"); }));
    ASSERT_EQ(testing::start_runs_over(velka_->pid()), "");
  }

  // The next event of the run whose kind is `kind` (earlier ones are
  // passed over), or null when the run completes first.
  std::optional<json::Value> event_of(const std::string& run_id, std::string_view kind) {
    while (auto payload = event(run_id)) {
      json::Value e = *payload->find("event");
      if (e.find("kind")->as_string() == kind) return e;
      if (e.find("kind")->as_string() == "completed") break;
    }
    ADD_FAILURE() << "no " << kind << " event in " << run_id;
    return std::nullopt;
  }

  void script(const json::Array& answers) { model_.script(json::to_text(answers)); }
  static json::Value tool_call(const std::string& name, const json::Value& arguments) {
    return json::Array{
        json::Object{{"id", "c1"}, {"name", name}, {"arguments", json::to_text(arguments)}}};
  }

  std::string mark() const { return "VELKA_TEST_MARK=" + mark_value_; }
  testing::HeadlessVelka& velka() { return *velka_; }
  const std::string& folder() const { return folder_; }

 private:
  testing::ScriptedServer model_{"tests/fakes/fake-model-server.mjs"};
  std::string mark_value_ = new_mark();
};

const HarnessState kHarnessStates[] = {
    {"Warm",
     [](HarnessBridgeEnd& t) {
       t.script(json::Array{json::Object{{"text", "Fertig."}}});
       ASSERT_TRUE(t.turn("Hallo", "run-0001").find("ok"));
       auto completed = t.event_of("run-0001", "completed");
       ASSERT_TRUE(completed);
     }},
    {"WaitingOnTheModel",
     [](HarnessBridgeEnd& t) {
       t.script(json::Array{json::Object{{"text", "Ich denke"}, {"stall", true}}});
       ASSERT_TRUE(t.turn("Hallo", "run-0001").find("ok"));
       ASSERT_TRUE(t.event_of("run-0001", "streamDelta"));
     }},
    {"WaitingForAnApproval",
     [](HarnessBridgeEnd& t) {
       t.script(json::Array{json::Object{
           {"toolCalls",
            HarnessBridgeEnd::tool_call("run_command", json::Object{{"command", "sleep 600"}})}}});
       ASSERT_TRUE(t.turn("Hallo", "run-0001").find("ok"));
       ASSERT_TRUE(t.event_of("run-0001", "approval"));
     }},
    {"WaitingForAnAnswer",
     [](HarnessBridgeEnd& t) {
       json::Value questions = json::Array{json::Object{{"question", "Wohin?"}}};
       t.script(json::Array{
           json::Object{{"toolCalls", HarnessBridgeEnd::tool_call(
                                          "ask_user", json::Object{{"questions", questions}})}}});
       ASSERT_TRUE(t.turn("Hallo", "run-0001").find("ok"));
       ASSERT_TRUE(t.event_of("run-0001", "question"));
     }},
    {"RunningACommand",
     [](HarnessBridgeEnd& t) {
       t.script(json::Array{json::Object{
           {"toolCalls",
            HarnessBridgeEnd::tool_call("run_command", json::Object{{"command", "sleep 600"}})}}});
       ASSERT_TRUE(t.turn("Hallo", "run-0001").find("ok"));
       auto approval = t.event_of("run-0001", "approval");
       ASSERT_TRUE(approval);
       auto replied = t.velka().call("harness_interaction_reply",
                                     object({{"runId", "run-0001"},
                                             {"interactionId", *approval->find("id")},
                                             {"answer", object({{"outcome", "allowed-once"}})}}));
       ASSERT_EQ(replied.ok_text(), "null") << replied.raw;
       ASSERT_TRUE(marked_process_runs(t.mark(), "sleep 600"));
     }},
};

TEST_P(HarnessBridgeEnd, TheBridgeAndEverythingItStartedEndWithTheProgram) {
  const auto& [state, end] = GetParam();
  start();
  state.reach(*this);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(any_runs(testing::marked_processes(mark()), "harness.mjs"))
      << testing::describe(testing::marked_processes(mark()));
  end_and_expect_all_gone(velka(), mark(), end);
}

INSTANTIATE_TEST_SUITE_P(States, HarnessBridgeEnd,
                         ::testing::Combine(::testing::ValuesIn(kHarnessStates),
                                            ::testing::Values(End::kKilled, End::kExited)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  end_name(std::get<1>(row.param));
                         });

// --- the scripted fake bridge, which lives on by itself ---------------------

class FakeHarnessBridgeEnd : public testing::HarnessTurns,
                             public ::testing::WithParamInterface<std::tuple<const char*, End>> {
 protected:
  testing::ProgramCopy program_{
      {{"harness.mjs",
        testing::slurp(fs::path(VELKA_SOURCE_DIR) / "tests/fakes/harness-bridge.mjs")}}};
  std::string mark_value_ = new_mark();
};

// The fake's cues: a failed turn after which it lives on (the program has
// handed it to a stop thread), a warm process that closed its own input, and
// one that closed its output (the reader thread waits for it to end).
TEST_P(FakeHarnessBridgeEnd, ABridgeThatLivesOnStillEndsWithTheProgram) {
  const auto& [cue, end] = GetParam();
  const fs::path engine = program_.bridge_dir() / "node_modules/@deepseek-ai/dsh/lib/bin.js";
  testing::put(engine, "");
  // A stop grace longer than the test: the program's own stop never comes.
  const fs::path log = home_.root() / "bridge-log.jsonl";
  start_program({{"VELKA_TEST_MARK", mark_value_},
                 {"VELKA_TEST_HARNESS_GRACE_MS", "600000"},
                 {"FAKE_HARNESS_LOG", log.string()}},
                program_.program());
  ASSERT_TRUE(turn(std::string("Bitte ") + cue, "run-0001").find("ok"));
  if (std::string_view(cue) != "#close") {
    std::vector<std::string> kinds = kinds_until_completed("run-0001");
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "completed");
  }
  ASSERT_TRUE(eventually([&] { return testing::slurp(log).find(cue) != std::string::npos; }));
  const std::string mark = "VELKA_TEST_MARK=" + mark_value_;
  ASSERT_TRUE(any_runs(testing::marked_processes(mark), "harness.mjs"));
  end_and_expect_all_gone(*velka_, mark, end);
}

INSTANTIATE_TEST_SUITE_P(Cues, FakeHarnessBridgeEnd,
                         ::testing::Combine(::testing::Values("#hang", "#shutin", "#close"),
                                            ::testing::Values(End::kKilled, End::kExited)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param) + 1) +
                                  end_name(std::get<1>(row.param));
                         });

// --- the Claude bridge with the fake Claude Code ----------------------------

struct ClaudeState {
  const char* name;
  const char* script;  // the fake's FAKE_CLAUDE_SCRIPT
  // Brings the run into the state once Claude has started.
  std::function<void(testing::KnowledgeProgram&, const std::string& run)> reach;
};
void PrintTo(const ClaudeState& state, std::ostream* os) {
  *os << state.name;
}

const ClaudeState kClaudeStates[] = {
    {"WaitingForAnApproval", "turn",
     [](testing::KnowledgeProgram& p, const std::string&) {
       auto approval = p.event("velka://claude");
       ASSERT_TRUE(approval);
       EXPECT_EQ(*approval->find("event")->find("kind"), json::Value("approval"));
     }},
    {"ClaudeIgnoresEverything", "hang", [](testing::KnowledgeProgram&, const std::string&) {}},
    {"Cancelled", "hang",
     [](testing::KnowledgeProgram& p, const std::string& run) {
       // The bridge asked Claude to stop and waits before it kills it.
       EXPECT_EQ(json::to_text(p.ok("claude_turn_interrupt", object({{"runId", run}}))), "null");
     }},
};

class ClaudeBridgeEnd : public ::testing::TestWithParam<std::tuple<ClaudeState, End>> {};

// In every state Claude has started its MCP server and runs a command that
// would not end by itself.
TEST_P(ClaudeBridgeEnd, TheBridgeClaudeAndItsServersEndWithTheProgram) {
  const auto& [state, end] = GetParam();
  const fs::path source = fs::path(VELKA_SOURCE_DIR);
  const std::string mark_value = new_mark();
  const std::string mark = "VELKA_TEST_MARK=" + mark_value;
  testing::TempHome tools;
  testing::KnowledgeProgram p(
      std::map<std::string, std::string>{
          {"claude.mjs", testing::slurp(source / "bridge" / "claude.mjs")},
          {"velka-mcp.mjs", testing::slurp(source / "bridge" / "velka-mcp.mjs")}},
      {{"VELKA_CLAUDE_PATH", (source / "tests" / "fakes" / "claude").string()},
       {"FAKE_CLAUDE_SCRIPT", state.script},
       {"FAKE_CLAUDE_MCP", "start"},
       {"FAKE_CLAUDE_TOOL", "sleep 600"},
       {"VELKA_TEST_MARK", mark_value},
       {"TMPDIR", tools.root().string()}});
  const std::string run = "run-0001-abcd";
  p.ok("claude_turn_start",
       object({{"request", object({{"cwd", p.project}, {"text", "Warte"}, {"runId", run}})}}));
  auto started = p.event("velka://claude");
  ASSERT_TRUE(started);
  ASSERT_EQ(*started->find("event")->find("kind"), json::Value("started"));
  ASSERT_TRUE(marked_process_runs(mark, "sleep 600"));
  ASSERT_TRUE(marked_process_runs(mark, "velka-mcp.mjs"));
  state.reach(p, run);
  if (HasFatalFailure()) return;
  end_and_expect_all_gone(p.velka, mark, end);
}

INSTANTIATE_TEST_SUITE_P(States, ClaudeBridgeEnd,
                         ::testing::Combine(::testing::ValuesIn(kClaudeStates),
                                            ::testing::Values(End::kKilled, End::kExited)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  end_name(std::get<1>(row.param));
                         });

}  // namespace
}  // namespace velka
