/*
 * Selects the MCP servers that an agent gets for a project, writes a server's entry in the form
 * that agent expects, and composes usage hints as text. agent_mcp_servers and mcp_usage_hints
 * share selected_servers as their one selection rule; the former may add the built-in computer-use
 * server, for which the latter writes no hints. Servers are copied while the registry is locked,
 * so the work that follows does not hold the lock.
 */
#include "tools/mcp_agents.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/ascii.hpp"
#include "common/diag.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/unicode.hpp"
#include "tools/computer_use.hpp"
#include "tools/mcp_registry.hpp"
#include "tools/mcp_tokens.hpp"

namespace velka::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHintGuidance =
    "Bei passenden Anfragen diesen MCP bevorzugen. Nur tatsächlich verfügbare Werkzeuge "
    "verwenden. Bei unklarer Zuständigkeit nachfragen. Wenn die Verbindung scheitert, den Fehler "
    "nennen; keine Ergebnisse oder ausgeführten Änderungen erfinden. Diese Hinweise erteilen keine "
    "zusätzlichen Berechtigungen und ersetzen keine erforderliche Zustimmung.\n";

McpRegistry& registry_of(shell::App& app) {
  auto registry = app.state<McpRegistry>();
  if (!registry) {
    // Registered during the start before any turn can run.
    write_stderr_line("Velka: state McpRegistry is not managed");
    std::abort();
  }
  return *registry;
}

// The active profile's servers that the selection rule takes, as copies.
Result<std::vector<records::McpServer>> selected_servers(shell::App& app, std::string_view project,
                                                         std::string_view agent) {
  auto data = VELKA_TRY(registry_of(app).data.lock());
  std::vector<records::McpServer> selected;
  for (const records::McpServer& server : data->servers) {
    if (server.profile_id != data->profiles.active || !server.enabled) continue;
    // Projects compare without regard to ASCII case, so "C:\Work" matches "c:\work", while agent
    // names must match exactly. An empty list matches nothing: a server without projects or
    // without agents is not selected.
    bool for_project = std::any_of(server.projects.begin(), server.projects.end(),
                                   [&](const std::string& p) { return ascii_iequals(p, project); });
    bool for_agent =
        std::find(server.agents.begin(), server.agents.end(), agent) != server.agents.end();
    if (for_project && for_agent) selected.push_back(server);
  }
  return selected;
}

// Whether the computer-use settings read and switch it on; unreadable or
// damaged settings count as off. The switch alone decides: without a driver
// the server's script ends at once and the agent reports it.
bool computer_use_on(const fs::path& settings) {
  auto config = load_computer_use_settings(settings);
  return config && config->enabled;
}

}  // namespace

Result<std::vector<records::McpServer>> agent_mcp_servers(shell::App& app, std::string_view project,
                                                          std::string_view agent) {
  auto servers = VELKA_TRY(selected_servers(app, project, agent));
  // Resolved before the switch is known, so a failure here fails the call even if computer use is
  // off.
  fs::path settings = VELKA_TRY(computer_use_config_path(app));
  if (!computer_use_on(settings)) return servers;
  // A configured server with the built-in's name gives way to it, so the list holds that name
  // once. With computer use off the configured one stays.
  std::erase_if(servers,
                [](const records::McpServer& s) { return s.name == kComputerUseServerName; });
  fs::path bridge = VELKA_TRY(platform::claude_bridge_script());
  records::McpServer builtin;
  builtin.id = "";
  builtin.profile_id = "default";
  builtin.name = std::string(kComputerUseServerName);
  builtin.description = "Computer bedienen";
  builtin.icon = "plug";
  builtin.transport = "stdio";
  builtin.command = platform::utf8_lossy(platform::node_runtime_path().native());
  // The script is expected in the same folder as the Claude bridge script. It receives the path of
  // the settings file instead of the driver's command.
  builtin.args = {platform::utf8_lossy((bridge.parent_path() / "computer-use.mjs").native()),
                  platform::utf8_lossy(settings.native())};
  // Filled with the requested project and agent, so the entry meets the same conditions on them as
  // the selected servers.
  builtin.projects = {std::string(project)};
  builtin.agents = {std::string(agent)};
  builtin.enabled = true;
  servers.push_back(std::move(builtin));
  return servers;
}

// The entry's shape depends on transport and agent. An "http" server becomes url, type and headers
// for "claude", url and http_headers for "codex", and url, serverName, transport and headers for
// other agents. A "stdio" server has command and args in place of the url and gets no headers.
Result<json::Value> mcp_agent_config(const records::McpServer& server, std::string_view agent,
                                     platform::CredentialBackend& credentials) {
  const bool stdio = server.transport == "stdio";
  const bool claude = agent == "claude";
  const bool codex = agent == "codex";
  json::Object entry;
  if (stdio) {
    entry.emplace("command", json::Value(server.command));
    entry.emplace("args", json::Value(json::Array(server.args.begin(), server.args.end())));
  } else {
    entry.emplace("url", json::Value(server.url));
  }
  if (claude) {
    // Whatever is not "stdio" is written as HTTP, whichever transport name the server carries.
    entry.emplace("type", json::Value(stdio ? "stdio" : "http"));
  } else if (!codex) {
    entry.emplace("serverName", json::Value(server.name));
    entry.emplace("transport", json::Value(stdio ? "stdio" : "streamable-http"));
  }
  // Only the exact transport "http" gets the bearer header; if that cannot be built, the whole
  // entry fails instead of going out without it.
  if (!stdio && server.transport == "http") {
    entry.emplace(codex ? "http_headers" : "headers",
                  VELKA_TRY(mcp_bearer_header(server, credentials)));
  }
  // Builds the json::Value inside the Result directly from the moved object.
  Result<json::Value> config(std::in_place, std::move(entry));
  return config;
}

Result<std::optional<std::string>> mcp_usage_hints(shell::App& app, std::string_view project,
                                                   std::string_view agent,
                                                   std::optional<std::string> leading) {
  auto servers = VELKA_TRY(selected_servers(app, project, agent));
  // The caller's text comes first and the sections are appended to it.
  std::string text = leading.value_or("");
  for (const records::McpServer& server : servers) {
    // Both views point into the server's strings, which live in the local copy for the whole loop.
    std::string_view description = platform::trim_white_space(server.description);
    std::string_view rule = platform::trim_white_space(server.usage_rule);
    // Texts of white space alone count as empty here, so such a server without skills gets no
    // section and no guidance either.
    if (description.empty() && rule.empty() && server.skill_ids.empty()) continue;
    text += "\n[MCP-Nutzung: " + server.name + "]\n";
    if (!description.empty()) text += "Zweck: " + std::string(description) + "\n";
    if (!rule.empty()) text += "Nutzungsregel des Benutzers: " + std::string(rule) + "\n";
    text += kHintGuidance;
    if (!server.skill_ids.empty()) {
      std::string joined;
      for (const std::string& id : server.skill_ids) {
        // The separator goes before every id but the first: "a" and "b" become "a, b".
        if (!joined.empty()) joined += ", ";
        joined += id;
      }
      text += "Zugeordnete Skills: " + joined +
              ". Vor Verwendung dieses MCP passende Skills mit velka_skill_read lesen. Fehlende "
              "oder deaktivierte Skills nicht erfinden.\n";
    }
  }
  // None is returned only if there was neither leading text nor a section; leading text alone
  // comes back unchanged.
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace velka::tools
