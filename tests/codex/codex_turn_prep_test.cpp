// What a Codex turn sends besides the user's words: the project check, the
// turn text with memory, knowledge, MCP hints and the learning rule, and the
// configuration that registers the program's MCP bridge.
#include "codex/codex_turn_prep.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "codex/codex_messages.hpp"
#include "codex_command_rig.hpp"
#include "common/ids.hpp"
#include "harness/harness_projects.hpp"
#include "memory/memory_block.hpp"
#include "platform/bridge_paths.hpp"
#include "support/keyring_session.hpp"
#include "tools/mcp_agents.hpp"
#include "tools/mcp_registry.hpp"

namespace velka::codex {
namespace {

namespace fs = std::filesystem;
using testing::CodexCommandRig;

// The rule is written out a second time on purpose of comparison: a change to the program's text
// has to be repeated here before the tests pass again.
const std::string kRule =
    "Speichere mit velka_memory_save nur dauerhafte, belegbare Erkenntnisse nach gelösten "
    "Aufgaben oder Nutzerkorrekturen. Speichere mit velka_skill_save nur wiederverwendbare, "
    "erprobte Abläufe. Abgebrochene Aufgaben sind kein Erfolgsbeleg. Lies einen Skill bei Bedarf "
    "mit velka_skill_read.";

// The memory goes in through the same command the program offers. A failed assertion leaves only
// this helper, and the calling test carries on.
void add_memory(CodexCommandRig& rig, const std::string& scope, const std::string& text) {
  auto added = rig.call(
      "memory_add", json::Value::object({{"cwd", rig.project}, {"scope", scope}, {"text", text}}));
  ASSERT_TRUE(added.ok) << added.text;
}

// Appends the server directly to the list in memory, with no command in between, which is how an
// entry named velka can get in. The lock is held until the end of the statement.
void add_server(CodexCommandRig& rig, records::McpServer server) {
  auto registry = rig.app->state<tools::McpRegistry>();
  registry->data.lock_ignoring_poison()->servers.push_back(std::move(server));
}

// Builds a stdio server released for one project and for the agent codex. Tests change single
// fields afterwards, such as the transport or the description.
records::McpServer codex_server(const std::string& name, const std::string& project) {
  records::McpServer s;
  s.id = "id-" + name;
  s.name = name;
  s.transport = "stdio";
  s.command = "/usr/bin/" + name;
  s.args = {"serve"};
  s.projects = {project};
  s.agents = {"codex"};
  return s;
}

TEST(CodexTurnText, LayoutOfKnowledgeMemoryAndText) {
  EXPECT_EQ(kLearningRule, kRule);
  // The size counts bytes: the rule has 285 characters, and its ö and ä take two bytes each in
  // UTF-8, which gives 287.
  EXPECT_EQ(kLearningRule.size(), 287u);
  EXPECT_EQ(knowledge_prompt("Tu es", std::nullopt), "Tu es");
  EXPECT_EQ(knowledge_prompt("Tu es", "K1\nK2"),
            "[Velka-Wissen]\nK1\nK2\n\n[Lernregel]\n" + kRule + "\n\nTu es");
  // With an empty text, the newline after the heading and the two before the next heading stand
  // together, hence three in a row. Only a missing value leaves the block out.
  EXPECT_EQ(knowledge_prompt("Tu es", ""),
            "[Velka-Wissen]\n\n\n[Lernregel]\n" + kRule + "\n\nTu es")
      << "an empty knowledge text that is given still opens the block";
}

TEST(CodexTurnText, TextAloneWithoutMemoryKnowledgeOrHints) {
  CodexCommandRig rig;
  auto text = codex_turn_text(*rig.app, *rig.memory, rig.project, "Baue den Shop");
  ASSERT_TRUE(text) << text.error();
  // Without a memory block the words stay as they are, and even the `[Nutzerauftrag]` heading is
  // absent.
  EXPECT_EQ(*text, "Baue den Shop");
  // The knowledge bridge finds no harness.sqlite in the rig's data folder
  // (or, on a busy machine, does not answer in time): the lookup is reported
  // and the turn goes on.
  EXPECT_EQ(rig.events->of("velka://learning").size(), 1u);
}

TEST(CodexTurnText, MemoryBlockThenHeaderThenText) {
  CodexCommandRig rig;
  add_memory(rig, "project", "Der Shop nutzt Rust.");
  add_memory(rig, "personal", "Antworte knapp.");
  auto block = memory::memory_context_block(*rig.memory, rig.project, "Baue den Shop", 3000);
  // Two things are checked: that the lookup worked and that it produced a block, since it may
  // succeed with nothing to show.
  ASSERT_TRUE(block && *block);
  EXPECT_NE((*block)->find("Der Shop nutzt Rust."), std::string::npos);
  auto text = codex_turn_text(*rig.app, *rig.memory, rig.project, "Baue den Shop");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, **block + "\n\n[Nutzerauftrag]\nBaue den Shop");
  // With neither knowledge nor hints, the turn text is exactly what the memory step returns.
  EXPECT_EQ(memory_prompt(*rig.memory, rig.project, "Baue den Shop").value_or(""), *text);
}

TEST(CodexTurnText, HintsAloneOpenTheKnowledgeBlockBeforeTheMemory) {
  CodexCommandRig rig;
  records::McpServer tickets = codex_server("tickets", rig.project);
  tickets.description = "Tickets lesen";
  add_server(rig, tickets);
  add_memory(rig, "project", "Der Shop nutzt Rust.");
  // The expected hints come from the program's own function, so this test fixes their place in the
  // text and not their wording.
  auto hints = tools::mcp_usage_hints(*rig.app, rig.project, "codex", std::nullopt);
  ASSERT_TRUE(hints && *hints);
  auto with_memory = memory_prompt(*rig.memory, rig.project, "Baue den Shop");
  ASSERT_TRUE(with_memory);
  auto text = codex_turn_text(*rig.app, *rig.memory, rig.project, "Baue den Shop");
  ASSERT_TRUE(text) << text.error();
  // The memory step runs first and its whole result takes the place of the user's text in the
  // knowledge layout. Knowledge and rule therefore come first, then the memory, and the user's
  // words last.
  EXPECT_EQ(*text,
            "[Velka-Wissen]\n" + **hints + "\n\n[Lernregel]\n" + kRule + "\n\n" + *with_memory);
  EXPECT_TRUE(text->ends_with("[/Velka-Gedächtnis]\n\n[Nutzerauftrag]\nBaue den Shop"));
}

TEST(CodexBridgeConfig, BridgeEntryWithTheProgramsEnvironmentAndTheUsersServers) {
  CodexCommandRig rig;
  // The http server's header is read from a keyring that holds no token for it.
  testing::ScopedEnv keyring(testing::keyring_session().env());
  // Four servers cover the cases: tickets is taken over, velka gives way to the program's own
  // bridge, fern goes in as an http server, and woanders is dropped because it belongs to another
  // folder.
  add_server(rig, codex_server("tickets", rig.project));
  add_server(rig, codex_server("velka", rig.project));  // a hand-edited file
  records::McpServer remote = codex_server("fern", rig.project);
  remote.transport = "http";
  remote.url = "https://mcp.example/fern";
  add_server(rig, remote);
  add_server(rig, codex_server("woanders", "/somewhere/else"));

  auto config = codex_bridge_config(*rig.app, rig.project, std::nullopt);
  ASSERT_TRUE(config) << config.error();
  auto project_id = harness::harness_project_id(*rig.app, rig.project);
  ASSERT_TRUE(project_id && is_uuid_text(*project_id));
  const fs::path data = rig.home.app_dir();
  json::Value expected_env = json::Value::object({
      {"VELKA_AGENT", "codex"},
      {"VELKA_HARNESS_DB", (data / "harness.sqlite").string()},
      {"VELKA_MEMORY_DB", (data / "memory.sqlite").string()},
      {"VELKA_PROJECT_ID", *project_id},
      {"VELKA_PROJECT_PATH", rig.project},
      {"VELKA_SKILLS_DIR", (data / "skills").string()},
      {"VELKA_SOURCE_CHAT", ""},
  });
  // The velka entry must show the bridge script and not `/usr/bin/velka` from the registry. The
  // http server has a url and headers in place of command and args, and its headers are an empty
  // object because no token was found.
  json::Value expected = json::Value::object(
      {{"mcp_servers",
        json::Value::object(
            {{"fern", json::Value::object(
                          {{"http_headers", json::Object{}}, {"url", "https://mcp.example/fern"}})},
             {"tickets", json::Value::object({{"args", json::Value::array({"serve"})},
                                              {"command", "/usr/bin/tickets"}})},
             {"velka",
              json::Value::object(
                  {{"args", json::Value::array(
                                {(fs::path(VELKA_SOURCE_DIR) / "bridge/velka-mcp.mjs").string()})},
                   {"command", platform::node_runtime_path().string()},
                   {"env", expected_env}})}})}});
  EXPECT_EQ(json::to_text(*config), json::to_text(expected));

  // The chat and the service variables of the program's own environment.
  rig.env.set("VELKA_QUORVEN_URL", "http://127.0.0.1:9/q");
  // This variable is set but empty, unlike one that is not set at all; both must end up missing
  // from the configuration.
  rig.env.set("VELKA_QUORVEN_MODEL", "");
  auto with_chat = codex_bridge_config(*rig.app, rig.project, "th-7");
  ASSERT_TRUE(with_chat) << with_chat.error();
  // The variables were set after the first configuration was built, so finding them here shows
  // that the environment is read anew on each call.
  const json::Value* env = value_at(*with_chat, "/mcp_servers/velka/env");
  ASSERT_TRUE(env != nullptr);
  EXPECT_EQ(*env->find("VELKA_SOURCE_CHAT"), json::Value("th-7"));
  EXPECT_EQ(*env->find("VELKA_QUORVEN_URL"), json::Value("http://127.0.0.1:9/q"));
  EXPECT_EQ(env->find("VELKA_QUORVEN_MODEL"), nullptr) << "an empty variable is left out";
  EXPECT_EQ(*env->find("VELKA_PROJECT_ID"), json::Value(*project_id)) << "one id per folder";
}

TEST(RequireRegisteredProject, KnownReachableFolders) {
  CodexCommandRig rig;
  const fs::path gone = rig.home.root() / "Weg";
  const fs::path file = rig.home.root() / "Datei";
  // Both paths must be folders while they are registered. Afterwards one is deleted and the other
  // replaced by a plain file of the same name, so both pass the registration check and fail later.
  for (const fs::path& folder : {gone, file}) {
    fs::create_directories(folder);
    ASSERT_TRUE(workspace::project_add(*rig.workspace, folder.string()));
  }
  fs::remove(gone);
  fs::remove(file);
  std::ofstream(file) << "kein Ordner";

  EXPECT_TRUE(require_registered_project(*rig.workspace, rig.project));
  // A trailing slash does not make it another project.
  EXPECT_TRUE(require_registered_project(*rig.workspace, rig.project + "/"));
  // The chats folder is accepted although this test never adds it as a project.
  EXPECT_TRUE(require_registered_project(*rig.workspace, rig.workspace->chats_dir.string()));
  EXPECT_EQ(require_registered_project(*rig.workspace, rig.home.root().string()).error(),
            "Projekt ist nicht in Velka registriert.");
  auto deleted = require_registered_project(*rig.workspace, gone.string());
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().starts_with("Projektordner ist nicht erreichbar: "))
      << deleted.error();
  // Something must follow the prefix, so that the user learns why the folder cannot be reached.
  EXPECT_GT(deleted.error().size(), std::string("Projektordner ist nicht erreichbar: ").size());
  // Here the path does exist but is not a folder, so the message ends without a further reason.
  EXPECT_EQ(require_registered_project(*rig.workspace, file.string()).error(),
            "Projektordner ist nicht erreichbar.");
}

}  // namespace
}  // namespace velka::codex
