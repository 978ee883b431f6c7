// The Claude chat list and read through the running program: the one-shot
// bridge call and its answers (with a fake bridge), and the source tree's
// bridge over Claude Code's session files.
#include <gtest/gtest.h>

#include <fstream>

#include "json/write.hpp"
#include "memory/knowledge_program.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeProgram;
using testing::object;

TEST(ClaudeThreads, OneShotCallsAndTheirAnswers) {
  testing::TempHome tools;
  const fs::path claude = tools.root() / "claude";
  testing::put_program(claude, "");
  KnowledgeProgram p(
      std::map<std::string, std::string>{
          {"claude.mjs", testing::fake_script("fake-claude-bridge.mjs")}},
      {{"VELKA_CLAUDE_PATH", claude.string()}});
  const std::string cwd = p.project;
  struct Page {
    // The string "absent" marks a missing key, because a JSON null is a case of its own. Both end
    // up as offset "0".
    json::Value offset;  // an absent offset: a missing key
    const char* passed;
  } pages[] = {
      {json::Value("absent"), "0"}, {json::Value(), "0"}, {0, "0"}, {50, "50"}, {25000, "10000"}};
  for (const Page& page : pages) {
    json::Value args = object({{"cwd", cwd}});
    // The key is left out altogether for the marker. Offsets reach the bridge as text and are
    // capped, so 50 arrives as "50" but 25000 as "10000".
    if (page.offset != json::Value("absent")) args["offset"] = page.offset;
    EXPECT_EQ(json::to_text(p.ok("claude_thread_list", args)),
              json::to_text(object({{"args", json::Value::array({"list", cwd, page.passed})},
                                    {"executable", claude.string()}})))
        << json::to_text(page.offset);
  }
  struct Read {
    const char* id;
    const char* outcome;  // the reply as JSON text, or "error: <message>"
  } reads[] = {
      {"no-message", "error: Claude-Fehler."},
      {"exit1", "error: Claude-Brücke wurde unerwartet beendet."},
      {"error-exit1", "error: Kaputt"},
      {"empty", "error: Claude-Brücke hat keine gültige Antwort gesendet."},
      {"plain", R"([1,{"a":2}])"},
  };
  for (const Read& read : reads) {
    auto line = p.velka.call("claude_thread_read", object({{"cwd", cwd}, {"threadId", read.id}}));
    // A reply with "ok" is compared as JSON text and one without it as "error: " plus its message,
    // so one expected string covers both outcomes.
    EXPECT_EQ(line.find("ok") ? json::to_text(*line.find("ok")) : "error: " + line.error(),
              read.outcome)
        << read.id;
  }
  // The folder exists on disk but was never added as a project, and that alone must refuse the
  // call.
  const std::string stranger = p.folder("Fremd");
  EXPECT_EQ(p.error("claude_thread_list", object({{"cwd", stranger}})),
            "Projekt ist nicht in Velka registriert.");
  // A negative offset is not raised to 0: it fails while the arguments are decoded.
  EXPECT_EQ(p.error("claude_thread_list", object({{"cwd", cwd}, {"offset", -1}})),
            "invalid args `offset` for command `claude_thread_list`: invalid value: integer "
            "`-1`, expected u64");
}

// The variable naming the executable has no value and PATH holds just the system directories, so a
// Claude Code installed elsewhere on the test machine cannot be picked up.
TEST(ClaudeThreads, WithoutClaudeCodeTheCallsFail) {
  KnowledgeProgram p(
      std::map<std::string, std::string>{
          {"claude.mjs", testing::fake_script("fake-claude-bridge.mjs")}},
      {{"VELKA_CLAUDE_PATH", std::nullopt}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(p.error("claude_thread_list", object({{"cwd", p.project}})),
            "Claude Code fehlt im Velka-Paket.");
}

// A Claude Code session file: one JSON record per line.
void session(const fs::path& folder, const std::string& id, const std::vector<std::string>& lines,
             fs::file_time_type when) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  testing::put(folder / (id + ".jsonl"), text);
  // The time is set after the content, since writing the file would refresh it, and the list's
  // order depends on it.
  fs::last_write_time(folder / (id + ".jsonl"), when);
}

std::string numbered_id(int n) {
  char id[40];
  // Zero padding keeps the id at 36 characters, which fit the buffer with their terminator: 51
  // gives 00000000-0000-4000-8000-000000000051.
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

TEST(ClaudeThreads, TheBridgeListsAndReadsClaudeCodesSessions) {
  testing::TempHome tools;
  testing::put_program(tools.root() / "claude", "");
  // The configuration folder lies in the temporary home, which keeps the sessions of whoever runs
  // the test out of the list.
  const fs::path config = tools.root() / "config";
  KnowledgeProgram p(std::nullopt, {{"VELKA_CLAUDE_PATH", (tools.root() / "claude").string()},
                                    {"CLAUDE_CONFIG_DIR", config.string()}});
  std::string name = p.project;
  for (char& c : name) {
    // The session folder is named after the project path with a dash for each character that is
    // not a letter or digit: /tmp/My App becomes -tmp-My-App. The cast matters because isalnum is
    // undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const fs::path folder = config / "projects" / name;
  const auto now = fs::file_time_type::clock::now();
  // One session more than a page of 50 holds. Higher numbers are newer: session 1 is 99 minutes
  // old, session 51 is 49 minutes old.
  for (int n = 1; n <= 51; ++n) {
    session(folder, numbered_id(n),
            {R"({"type":"user","message":{"role":"user","content":"Frage )" + std::to_string(n) +
             R"(\nzweite Zeile"}})"},
            now - std::chrono::minutes(100 - n));
  }
  json::Value first = p.ok("claude_thread_list", object({{"cwd", p.project}}));
  const json::Array& sessions = first.find("sessions")->as_array();
  ASSERT_EQ(sessions.size(), 50u);
  EXPECT_EQ(*sessions[0].find("id"), json::Value(numbered_id(51))) << "newest first";
  // The line break inside the question becomes a space in the title.
  EXPECT_EQ(*sessions[0].find("title"), json::Value("Frage 51 zweite Zeile"));
  EXPECT_TRUE(sessions[0].find("updatedAt")->get_i64());
  // Skipping the 50 newest leaves session 1, the oldest.
  json::Value second = p.ok("claude_thread_list", object({{"cwd", p.project}, {"offset", 50}}));
  ASSERT_EQ(second.find("sessions")->as_array().size(), 1u);
  EXPECT_EQ(*second.find("sessions")->as_array()[0].find("id"), json::Value(numbered_id(1)));

  // Written after the page checks, whose counts it would change. The tool call and its result must
  // vanish from the reading: four records give three messages, as the one holding just a tool
  // result yields none.
  session(
      folder, numbered_id(99),
      {R"({"type":"user","message":{"role":"user","content":"Lies die Datei"}})",
       R"({"type":"assistant","message":{"role":"assistant","content":[)"
       R"({"type":"text","text":"Ich lese sie."},{"type":"tool_use","id":"t1","name":"Read"}]}})",
       R"({"type":"user","message":{"role":"user","content":[)"
       R"({"type":"tool_result","tool_use_id":"t1","content":"geheimer Inhalt"}]}})",
       R"({"type":"assistant","message":{"role":"assistant","content":[)"
       R"({"type":"text","text":"Fertig."}]}})"},
      now);
  EXPECT_EQ(json::to_text(p.ok("claude_thread_read",
                               object({{"cwd", p.project}, {"threadId", numbered_id(99)}}))),
            R"({"messages":[{"role":"user","text":"Lies die Datei"},)"
            R"({"role":"assistant","text":"Ich lese sie."},)"
            R"({"role":"assistant","text":"Fertig."}]})");

  // An id that is not a session id never becomes part of a path.
  testing::put(config / "projects" / "x.jsonl", R"({"type":"user","message":{"content":"x"}})");
  // From the project's session folder both relative ids would lead to the x.jsonl written above,
  // so a missing check would show as a successful read rather than as another error.
  for (const char* id : {"../x", "../../projects/x", ""}) {
    EXPECT_EQ(p.error("claude_thread_read", object({{"cwd", p.project}, {"threadId", id}})),
              "Ungültige Claude-Chat-ID.")
        << id;
  }
  // A registered project without a session folder gives an empty list, not an error.
  const std::string empty = p.folder("Leer");
  p.ok("project_add", object({{"path", empty}}));
  EXPECT_EQ(json::to_text(p.ok("claude_thread_list", object({{"cwd", empty}}))),
            R"({"sessions":[]})");
}

}  // namespace
}  // namespace velka
