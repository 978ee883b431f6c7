/*
 * Checks a project folder and builds what Codex receives for it: the text of a turn and the MCP
 * configuration of a thread. The text grows from the inside out, with memory placed before the
 * user's words and knowledge, hints and the learning rule before both. The configuration starts
 * the bridge script with node and tells it through environment variables which databases, project
 * and chat it works for. Failures are returned to the command, which then stops before it sends
 * the request.
 */
#include "codex/codex_turn_prep.hpp"

#include <cstdlib>
#include <filesystem>

#include "harness/harness_projects.hpp"
#include "memory/knowledge.hpp"
#include "memory/memory_block.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/unicode.hpp"
#include "tools/mcp_agents.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/workspace.hpp"

namespace velka::codex {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
  return platform::utf8_lossy(path.native());
}

// A variable of the program's own environment that is passed on to the
// bridge only when it is set, valid text and not empty.
void pass_on(json::Object& env, const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !platform::is_valid_utf8(value)) return;
  env[name] = std::string(value);
}

}  // namespace

Result<void> require_registered_project(workspace::Workspace& workspace, std::string_view cwd) {
  // Registration is tested before the file system is touched, so an unregistered path gets the
  // same answer whether or not it exists.
  if (!VELKA_TRY(workspace::registered_project(workspace, cwd))) {
    return fail("Projekt ist nicht in Velka registriert.");
  }
  bool is_folder = false;
  auto canonical = workspace::canonical_folder(fs::path(std::string(cwd)), &is_folder);
  // Two cases lead to the same message: a path that cannot be resolved adds the system's reason,
  // one that resolves to something other than a folder has none to add.
  if (!canonical) return fail("Projektordner ist nicht erreichbar: " + canonical.error());
  if (!is_folder) return fail("Projektordner ist nicht erreichbar.");
  return {};
}

Result<std::string> memory_prompt(memory::MemoryStore& store, std::string_view project,
                                  std::string_view text) {
  auto block =
      VELKA_TRY(memory::memory_context_block(store, project, text, memory::kMemoryBlockBudget));
  if (!block) return std::string(text);
  // The heading marks where the stored memory ends and the user's own request begins; it is needed
  // only when there is a block in front.
  return *block + "\n\n[Nutzerauftrag]\n" + std::string(text);
}

std::string knowledge_prompt(std::string_view text, const std::optional<std::string>& knowledge) {
  if (!knowledge) return std::string(text);
  std::string out = "[Velka-Wissen]\n";
  out += *knowledge;
  out += "\n\n[Lernregel]\n";
  out += kLearningRule;
  out += "\n\n";
  out += text;
  return out;
}

Result<std::string> codex_turn_text(shell::App& app, memory::MemoryStore& store,
                                    std::string_view project, std::string_view text) {
  std::string with_memory = VELKA_TRY(memory_prompt(store, project, text));
  fs::path harness_db = VELKA_TRY(workspace::active_data_dir(app)) / "harness.sqlite";
  std::string project_id = VELKA_TRY(harness::harness_project_id(app, project));
  // The lookup uses the user's bare text, not the version with memory, so stored entries do not
  // influence which knowledge is found.
  std::optional<std::string> knowledge =
      memory::learning_context(app, harness_db, project_id, text);
  // The hints take the knowledge in and return the combined optional text. If that is empty,
  // knowledge_prompt leaves the learning rule out as well.
  auto hints = VELKA_TRY(tools::mcp_usage_hints(app, project, "codex", std::move(knowledge)));
  return knowledge_prompt(with_memory, hints);
}

Result<json::Value> codex_bridge_config(shell::App& app, std::string_view project,
                                        std::optional<std::string_view> source_chat) {
  // The bridge is expected in the same folder as the Claude bridge script, so only that one
  // location has to be resolved.
  fs::path script = VELKA_TRY(platform::claude_bridge_script()).parent_path() / "velka-mcp.mjs";
  std::error_code ec;
  // The overload with an error code makes a file system error count as a missing script instead of
  // throwing.
  if (!fs::is_regular_file(script, ec)) return fail("Velka-MCP-Brücke fehlt.");
  fs::path data = VELKA_TRY(workspace::active_data_dir(app));
  std::string project_id = VELKA_TRY(harness::harness_project_id(app, project));

  json::Object env;
  env["VELKA_AGENT"] = "codex";
  env["VELKA_HARNESS_DB"] = path_text(data / "harness.sqlite");
  env["VELKA_MEMORY_DB"] = path_text(data / "memory.sqlite");
  env["VELKA_PROJECT_ID"] = std::move(project_id);
  env["VELKA_PROJECT_PATH"] = std::string(project);
  env["VELKA_SKILLS_DIR"] = path_text(data / "skills");
  // Set even without a source chat, as an empty text, so the variable exists for a new thread too.
  env["VELKA_SOURCE_CHAT"] = std::string(source_chat.value_or(""));
  pass_on(env, "VELKA_QUORVEN_URL");
  pass_on(env, "VELKA_QUORVEN_MODEL");

  json::Object servers;
  servers["velka"] = json::Value::object({{"args", json::Value::array({path_text(script)})},
                                          {"command", path_text(platform::node_runtime_path())},
                                          {"env", json::Value(std::move(env))}});
  for (const records::McpServer& server :
       VELKA_TRY(tools::agent_mcp_servers(app, project, "codex"))) {
    // The registry saves no server named "velka", so the bridge is never replaced.
    servers.emplace(server.name, VELKA_TRY(tools::mcp_agent_config(server, "codex")));
  }
  return json::Value::object({{"mcp_servers", json::Value(std::move(servers))}});
}

}  // namespace velka::codex
