// Claude turns through the running program with a bridge that echoes what it
// is given: the request line, the run's events, approvals and interrupts.
#include <gtest/gtest.h>

#include "agents/claude_runs.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "memory/knowledge_program.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeProgram;
using testing::object;

// Answers its request line with a "request" event, then a line that is no
// JSON, a 100,000-byte message and a usage line without a model; echoes every
// later input line and ends without "completed" on a cancel.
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
    out({ kind: 'usage', usage: { input_tokens: 3, output_tokens: 2 } });
    return;
  }
  out({ kind: 'echo', line });
  if (line.includes('cancel')) process.exit(0);
});
)";

// The next `velka://claude` event's inner value.
json::Value next_claude(KnowledgeProgram& p) {
  auto payload = p.event("velka://claude");
  if (!payload) {
    ADD_FAILURE() << "no Claude event";
    return json::Value();
  }
  return *payload->find("event");
}

TEST(ClaudeRuns, TurnRequestEventsApprovalAndInterrupt) {
  testing::TempHome tools;
  const fs::path claude = tools.root() / "claude";
  testing::put_program(claude, "");
  KnowledgeProgram p(std::map<std::string, std::string>{{"claude.mjs", kEchoBridge}},
                     {{"VELKA_CLAUDE_PATH", claude.string()}});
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
  json::Value answer = p.ok("usage_since", object({{"sinceMs", 0}}));
  json::Value rows = answer.is_string() ? json::parse(answer.as_string()).value() : answer;
  ASSERT_TRUE(rows.is_array()) << json::to_text(rows);
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(json::to_text(*rows.as_array()[0].find("model")), R"("Claude")");
  EXPECT_EQ(json::to_text(*rows.as_array()[0].find("provider")), R"("claude")");
  EXPECT_EQ(json::to_text(*rows.as_array()[0].find("totalTokens")), "5");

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
  testing::TempHome tools;
  const fs::path claude = tools.root() / "claude";
  testing::put_program(claude, "");
  KnowledgeProgram p(std::map<std::string, std::string>{{"claude.mjs", kEchoBridge}},
                     {{"VELKA_CLAUDE_PATH", claude.string()}});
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
