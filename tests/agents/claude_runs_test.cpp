// Claude turns through the running program with a bridge that echoes what it
// is given: the request line, the run's events, approvals and interrupts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "agents/claude_runs.hpp"
#include "codex/codex_command_rig.hpp"
#include "codex/codex_turn_prep.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "memory/knowledge_program.hpp"
#include "platform/files.hpp"
#include "support/keyring_session.hpp"
#include "tools/mcp_agents.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeProgram;
using testing::object;

// Answers its request line with a "request" event, then a line that is no
// JSON, a 100,000-byte message and a usage line, with a model only when the
// request holds the word "Modell"; echoes every later input line and ends
// without "completed" on a cancel.
constexpr const char* kEchoBridge = R"(
import readline from 'node:readline';
const out = (v) => process.stdout.write(JSON.stringify(v) + '\n');
let first = true;
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (first) {
    first = false;
    out({ kind: 'request', line, argv: process.argv.slice(2),
          configDir: process.env.CLAUDE_CONFIG_DIR ?? null });
    process.stdout.write('kein json\n');
    out({ kind: 'message', text: 'x'.repeat(100000) });
    const usage = { kind: 'usage', usage: { input_tokens: 3, output_tokens: 2 } };
    if (line.includes('Modell')) usage.model = 'claude-test-9';
    out(usage);
    return;
  }
  out({ kind: 'echo', line });
  if (line.includes('cancel')) process.exit(0);
});
)";

// A knowledge bridge that knows "K" for every question.
constexpr const char* kKnowledgeK = R"(
let text = '';
process.stdin.on('data', (c) => { text += c; });
process.stdin.on('end', () => {
  const { op } = JSON.parse(text);
  process.stdout.write(JSON.stringify({ ok: true, value: op === 'context' ? 'K' : null }));
});
)";

// The file VELKA_CLAUDE_PATH names; the echo bridges never start it.
struct StandInClaude {
  StandInClaude() { testing::put_program(path, ""); }
  testing::TempHome home;
  fs::path path = home.root() / "claude";
};

// The next `velka://claude` event's inner value.
json::Value next_claude(KnowledgeProgram& p) {
  auto payload = p.event("velka://claude");
  if (!payload) {
    ADD_FAILURE() << "no Claude event";
    return json::Value();
  }
  return *payload->find("event");
}

// The usage rows the program keeps, oldest first.
json::Array usage_rows(KnowledgeProgram& p) {
  json::Value answer = p.ok("usage_since", object({{"sinceMs", 0}}));
  json::Value rows = answer.is_string() ? json::parse(answer.as_string()).value() : answer;
  if (!rows.is_array()) {
    ADD_FAILURE() << json::to_text(rows);
    return {};
  }
  return rows.as_array();
}

json::Value start_args(const std::string& project, const std::string& text,
                       const std::string& run_id) {
  return object({{"request", object({{"cwd", project}, {"text", text}, {"runId", run_id}})}});
}

TEST(ClaudeRuns, TurnRequestEventsApprovalAndInterrupt) {
  StandInClaude claude;
  KnowledgeProgram p(std::map<std::string, std::string>{{"claude.mjs", kEchoBridge}},
                     {{"VELKA_CLAUDE_PATH", claude.path.string()}});
  const std::string run = "run-0001-abcd";
  EXPECT_EQ(json::to_text(p.ok(
                "claude_turn_start",
                object({{"request",
                         object({{"cwd", p.project}, {"text", "  Hallo \n"}, {"runId", run}})}}))),
            R"({"autoRun":false})");

  json::Value request = next_claude(p);
  ASSERT_EQ(json::to_text(*request.find("kind")), R"("request")");
  EXPECT_EQ(json::to_text(*request.find("argv")),
            json::to_text(json::Value::array({"run", p.project, ""})));
  EXPECT_EQ(json::to_text(*request.find("configDir")), "null");
  const std::string line = request.find("line")->as_string();
  auto sent = json::parse(line);
  ASSERT_TRUE(sent) << line;
  const std::string data = p.data().string();
  std::string project_id = sent->find("projectId")->as_string();
  EXPECT_EQ(line, json::to_text(object({{"autoRun", false},
                                        {"harnessDb", data + "/harness.sqlite"},
                                        {"images", json::Value::array({})},
                                        {"mcpServers", object({})},
                                        {"memoryDb", data + "/memory.sqlite"},
                                        {"projectId", project_id},
                                        {"sessionId", json::Value()},
                                        {"skillsDir", data + "/skills"},
                                        {"sourceChat", run},
                                        {"text", "Hallo"}})));

  // The line that is no JSON gives nothing; the long one arrives whole.
  json::Value message = next_claude(p);
  EXPECT_EQ(message.find("text")->as_string().size(), 100000u);
  EXPECT_EQ(json::to_text(*next_claude(p).find("kind")), R"("usage")");
  // The usage row is stored before its event went out.
  json::Array rows = usage_rows(p);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::to_text(*rows[0].find("model")), R"("Claude")");
  EXPECT_EQ(json::to_text(*rows[0].find("provider")), R"("claude")");
  EXPECT_EQ(json::to_text(*rows[0].find("totalTokens")), "5");

  // A second start under the live run id is refused; the first run goes on.
  EXPECT_EQ(p.error("claude_turn_start",
                    object({{"request",
                             object({{"cwd", p.project}, {"text", "Noch mal"}, {"runId", run}})}})),
            "Dieser Claude-Auftrag läuft bereits.");

  struct Reply {
    const char* run_id;
    const char* decision;
    const char* outcome;  // "null" or the message
  } replies[] = {
      {"unbekannt-1", "Allow", "Ungültige Freigabe."},
      {"unbekannt-1", "allow", "Claude-Auftrag ist nicht mehr aktiv."},
      {"run-0001-abcd", "allow", "null"},
  };
  for (const Reply& r : replies) {
    auto answer =
        p.velka.call("claude_approval_reply",
                     object({{"runId", r.run_id}, {"id", "perm-1"}, {"decision", r.decision}}));
    EXPECT_EQ(answer.find("ok") ? json::to_text(*answer.find("ok")) : answer.error(), r.outcome);
  }
  EXPECT_EQ(next_claude(p).find("line")->as_string(), R"({"decision":"allow","id":"perm-1"})");
  EXPECT_EQ(p.error("claude_turn_interrupt", object({{"runId", "unbekannt-1"}})),
            "Kein laufender Claude-Auftrag.");

  EXPECT_EQ(json::to_text(p.ok("claude_turn_interrupt", object({{"runId", run}}))), "null");
  EXPECT_EQ(next_claude(p).find("line")->as_string(), R"({"cancel":true})");
  EXPECT_EQ(
      json::to_text(next_claude(p)),
      R"({"kind":"completed","message":"Claude wurde beendet oder konnte nicht antworten.","success":false})");
  // The run left the map before the closing event.
  EXPECT_EQ(p.error("claude_turn_interrupt", object({{"runId", run}})),
            "Kein laufender Claude-Auftrag.");
}

TEST(ClaudeRuns, StartChecksInTheirOrder) {
  StandInClaude claude;
  KnowledgeProgram p(std::map<std::string, std::string>{{"claude.mjs", kEchoBridge}},
                     {{"VELKA_CLAUDE_PATH", claude.path.string()}});
  const json::Value five = json::Value::array({"a.png", "b.png", "c.png", "d.png", "e.png"});
  struct Case {
    json::Value request;
    const char* message;
  } cases[] = {
      {object({{"cwd", p.project}, {"text", ""}, {"runId", "run-0001-abcd"}, {"images", five}}),
       "Höchstens 4 Bilder pro Nachricht."},
      {object({{"cwd", p.project},
               {"text", "x"},
               {"runId", "run-0001-abcd"},
               {"images", json::Value::array({"/etc/hostname"})}}),
       "Der Anhang liegt nicht im Projekt."},
      {object({{"cwd", p.project}, {"text", " \n "}, {"runId", "run-0001-abcd"}}),
       "Claude-Auftrag ist leer oder zu lang."},
      {object({{"cwd", p.project}, {"text", "x"}, {"runId", "run_0001"}}),
       "Ungültige Auftrags-ID."},
      {object({{"cwd", p.project}, {"text", " /COMPACT "}, {"runId", "run-0001-abcd"}}),
       "/compact benötigt einen bestehenden Chat ohne Anhänge."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.error("claude_turn_start", object({{"request", c.request}})), c.message)
        << json::to_text(c.request);
  }
  // In a chat, the compact command goes alone, in lower case.
  const std::string session = "0b7c9d1e-2f3a-4b5c-8d6e-7f8091a2b3c4";
  p.ok("claude_turn_start", object({{"request", object({{"cwd", p.project},
                                                        {"text", " /COMPACT "},
                                                        {"runId", "run-0002-abcd"},
                                                        {"threadId", session}})}}));
  auto sent = json::parse(next_claude(p).find("line")->as_string());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->find("text")->as_string(), "/compact");
  EXPECT_EQ(sent->find("sessionId")->as_string(), session);
  EXPECT_EQ(sent->find("sourceChat")->as_string(), session);
}

TEST(ClaudeRuns, KnowledgeAndMemoryInFrontTextLimitsAndTheUsageModel) {
  StandInClaude claude;
  KnowledgeProgram p(std::map<std::string, std::string>{{"claude.mjs", kEchoBridge},
                                                        {"learning-cli.mjs", kKnowledgeK}},
                     {{"VELKA_CLAUDE_PATH", claude.path.string()}});
  p.ok("memory_add",
       object({{"cwd", p.project}, {"scope", "project"}, {"text", "Der Shop nutzt Rust."}}));
  json::Value block =
      p.ok("memory_context_preview", object({{"cwd", p.project}, {"text", "Shop mit Modell"}}));
  ASSERT_TRUE(block.is_string());
  ASSERT_NE(block.as_string().find("Der Shop nutzt Rust."), std::string::npos);

  p.ok("claude_turn_start", start_args(p.project, "  Shop mit Modell\n", "run-0001-abcd"));
  auto sent = json::parse(next_claude(p).find("line")->as_string());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->find("text")->as_string(),
            "[Velka-Wissen]\nK\n\n[Lernregel]\n" + std::string(codex::kLearningRule) + "\n\n" +
                block.as_string() + "\n\n[Nutzerauftrag]\nShop mit Modell");
  EXPECT_EQ(next_claude(p).find("text")->as_string().size(), 100000u);
  EXPECT_EQ(json::to_text(*next_claude(p).find("model")), R"("claude-test-9")");
  json::Array rows = usage_rows(p);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::to_text(*rows[0].find("model")), R"("claude-test-9")");

  // The trimmed text may be 100,000 bytes long, not one more.
  const std::string longest(100000, 'x');
  EXPECT_EQ(
      p.error("claude_turn_start", start_args(p.project, " " + longest + "x\n", "run-0002-abcd")),
      "Claude-Auftrag ist leer oder zu lang.");
  EXPECT_EQ(json::to_text(p.ok("claude_turn_start",
                               start_args(p.project, "\t" + longest + " ", "run-0003-abcd"))),
            R"({"autoRun":false})");
  sent = json::parse(next_claude(p).find("line")->as_string());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->find("text")->as_string().ends_with(longest));
  EXPECT_EQ(sent->find("sourceChat")->as_string(), "run-0003-abcd");
}

TEST(ClaudeRuns, ClaudeHomeOnlyInANonDefaultProfile) {
  StandInClaude claude;
  KnowledgeProgram p(std::map<std::string, std::string>{{"claude.mjs", kEchoBridge}},
                     {{"VELKA_CLAUDE_PATH", claude.path.string()}});
  const std::string profile = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  p.ok("velka_profile_save", object({{"id", profile},
                                     {"name", "Arbeit"},
                                     {"abbreviation", json::Value()},
                                     {"icon", json::Value()}}));
  p.ok("velka_profile_switch", object({{"id", profile}}));
  // The program starts again in the chosen profile; calls go on meanwhile.
  bool switched = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !switched && std::chrono::steady_clock::now() < deadline;) {
    auto profiles = json::parse(p.velka.call("velka_profiles").ok_text());
    switched =
        profiles && profiles->find("active") && *profiles->find("active") == json::Value(profile);
  }
  ASSERT_TRUE(switched) << p.velka.stderr_text();
  (void)p.velka.call("project_add", object({{"path", p.project}}));

  p.ok("claude_turn_start", start_args(p.project, "Hallo", "run-0001-abcd"));
  json::Value request = next_claude(p);
  const fs::path data = p.data() / "profiles" / profile;
  EXPECT_EQ(json::to_text(*request.find("configDir")), json::quote((data / "claude").string()));
  EXPECT_TRUE(fs::is_directory(data / "claude"));
  auto sent = json::parse(request.find("line")->as_string());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->find("harnessDb")->as_string(), (data / "harness.sqlite").string());
}

// Whether the process has ended: gone, or a zombie nobody reaped yet.
bool process_ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

bool wait_process_ended(int pid) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !process_ended(pid);) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ClaudeRuns, ShutdownEndsEveryBridgeAndItsClaude) {
  testing::TempHome tools;
  const fs::path log = tools.root() / "claude.log";
  const fs::path source = fs::path(VELKA_SOURCE_DIR);
  // The real bridge with a Claude that ignores everything, SIGTERM included.
  KnowledgeProgram p(
      std::map<std::string, std::string>{
          {"claude.mjs", testing::slurp(source / "bridge" / "claude.mjs")}},
      {{"VELKA_CLAUDE_PATH", (source / "tests" / "fakes" / "claude").string()},
       {"FAKE_CLAUDE_SCRIPT", "hang"},
       {"FAKE_CLAUDE_LOG", log.string()},
       {"TMPDIR", tools.root().string()}});
  for (const char* run : {"run-0001-abcd", "run-0002-abcd"}) {
    p.ok("claude_turn_start", start_args(p.project, "Warte", run));
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(json::to_text(*next_claude(p).find("kind")), R"("started")");

  std::vector<int> pids;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse(line);
    if (!entry || !entry->find("pid")) continue;
    pids.push_back(static_cast<int>(*entry->find("pid")->get_i64()));
    pids.push_back(static_cast<int>(*entry->find("ppid")->get_i64()));
  }
  ASSERT_EQ(pids.size(), 4u) << "two Claude processes and their bridges";
  EXPECT_EQ(p.velka.close_and_wait().code, 0);
  for (int pid : pids) EXPECT_TRUE(wait_process_ended(pid)) << pid;
}

TEST(ClaudeEventLoop, EachRunEndsWithOneCompletedEventUnlessTheBridgeSentMore) {
  const std::string message = R"({"kind":"message","text":"a"})";
  const std::string done = R"({"kind":"completed","message":"ok","sessionId":"s","success":true})";
  const std::string usage = R"({"kind":"usage","usage":{"input_tokens":1,"output_tokens":1}})";
  const std::string closing = R"({"kind":"completed","message":")" +
                              std::string(agents::kClaudeEndedText) + R"(","success":false})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  } cases[] = {
      {"the bridge's own completed", {message, done}, {message, done}},
      {"no completed", {"kein json", usage}, {usage, closing}},
      {"two completed pass as they are", {done, "", done}, {done, done}},
  };
  for (const Case& c : cases) {
    auto events = std::make_shared<testing::RecordedEvents>();
    auto app = testing::make_recording_app(events);
    auto runs = std::make_shared<agents::ClaudeRunMap>();
    platform::SpawnOptions options;
    options.argv = {"true"};
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error();
    runs->lock_ignoring_poison()->emplace(
        "run-0001-abcd",
        std::make_shared<agents::ClaudeRun>(std::move(*child), platform::UniqueFd()));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string text;
    for (const std::string& line : c.lines) text += line + "\n";
    ASSERT_TRUE(platform::write_all(ends[1], text));
    ::close(ends[1]);

    agents::claude_event_loop(*app, runs, "run-0001-abcd", platform::UniqueFd(ends[0]));
    EXPECT_TRUE(runs->lock_ignoring_poison()->empty()) << c.name;
    std::vector<std::string> seen;
    for (const json::Value& payload : events->of("velka://claude")) {
      EXPECT_EQ(json::to_text(*payload.find("runId")), R"("run-0001-abcd")");
      seen.push_back(json::to_text(*payload.find("event")));
    }
    EXPECT_EQ(seen, c.events) << c.name;
  }
}

// A bridge that reports its request line and ends without "completed".
constexpr const char* kRequestOnlyBridge = R"(
import readline from 'node:readline';
readline.createInterface({ input: process.stdin }).once('line', (line) => {
  process.stdout.write(JSON.stringify({ kind: 'request', line }) + '\n');
  process.exit(0);
});
)";

TEST(ClaudeRuns, OfTwoServersOfOneNameTheLaterIsKept) {
  testing::CodexCommandRig rig;
  // The http server's header is read from a keyring that holds no token for it.
  testing::ScopedEnv keyring(testing::keyring_session().env());
  StandInClaude claude;
  testing::ScopedEnv env({{"VELKA_CLAUDE_PATH", claude.path.string()}});
  testing::ProgramCopy copy(std::map<std::string, std::string>{{"claude.mjs", kRequestOnlyBridge}});
  const fs::path resources = copy.bridge_dir().parent_path();
  const platform::BridgeFolders folders{resources, resources / "development"};

  records::McpServer first;
  first.name = "web";
  first.transport = "stdio";
  first.command = "/usr/bin/web-alt";
  first.projects = {rig.project};
  first.agents = {"claude"};
  records::McpServer later = first;
  later.transport = "http";
  later.command.clear();
  later.url = "https://mcp.example/neu";
  rig.app->state<tools::McpRegistry>()->data.lock_ignoring_poison()->servers = {first, later};

  agents::ClaudeService service;
  records::ClaudeTurnRequest request{rig.project, std::nullopt, "Hallo", "run-0001-abcd",
                                     std::nullopt};
  auto reply = agents::claude_turn_start(*rig.app, service, *rig.workspace, *rig.auto_run,
                                         *rig.memory, request, folders);
  ASSERT_TRUE(reply) << reply.error();
  auto inner_kind = [](const char* kind) {
    return [kind](const json::Value& payload) {
      const json::Value* event = payload.find("event");
      return event && event->find("kind") && *event->find("kind") == json::Value(kind);
    };
  };
  auto reported = rig.events->wait_for("velka://claude", inner_kind("request"));
  ASSERT_TRUE(reported);
  auto sent = json::parse(reported->find("event")->find("line")->as_string());
  ASSERT_TRUE(sent);
  EXPECT_EQ(json::to_text(*sent->find("mcpServers")),
            json::to_text(object({{"web", *tools::mcp_agent_config(later, "claude")}})));

  // The run's reader thread uses the program's state until it ends.
  ASSERT_TRUE(rig.events->wait_for("velka://claude", inner_kind("completed")));
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       service.runs.use_count() > 1 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(service.runs.use_count(), 1);
}

TEST(ClaudeRuns, ImageSizeLimitAndRunIds) {
  testing::TempHome home;
  const fs::path exact = home.root() / "genau.png";
  const fs::path over = home.root() / "zu-gross.png";
  testing::put(exact, std::string(agents::kClaudeImageMaxBytes, 'x'));
  testing::put(over, std::string(agents::kClaudeImageMaxBytes + 1, 'x'));
  EXPECT_TRUE(agents::check_claude_image_sizes({exact, home.root() / "fehlt.png"}));
  auto refused = agents::check_claude_image_sizes({exact, over});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Für Claude darf ein Bild höchstens 3,75 MB groß sein.");
  struct Id {
    std::string id;
    bool valid;
  } ids[] = {{"abcdefg", false},
             {std::string(101, 'a'), false},
             {"abcd_efgh", false},
             {"abcdefgh", true},
             {std::string(100, '-'), true},
             {"0b7c9d1e-2f3a-4b5c-8d6e-7f8091a2b3c4", true}};
  for (const Id& id : ids) EXPECT_EQ(agents::is_run_id_valid(id.id), id.valid) << id.id;
}

}  // namespace
}  // namespace velka
