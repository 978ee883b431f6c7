#pragma once
// The MCP servers an agent turn gets: the user's servers switched on for the
// project and the agent, plus the built-in desktop-control server while
// computer use is on; their entries in the agent's configuration; and the
// usage hints that go in front of the turn's text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/credentials.hpp"
#include "records/mcp_server.hpp"
#include "shell/shell.hpp"

namespace velka::tools {

// The name under which the program's own desktop-control server runs.
inline constexpr std::string_view kComputerUseServerName = "velka-computer";

// The active profile's servers that are enabled and list the project (the
// same text, ASCII letters without case) and the agent (exactly), in registry
// order; with computer use on, followed by the built-in server.
Result<std::vector<records::McpServer>> agent_mcp_servers(shell::App& app, std::string_view project,
                                                          std::string_view agent);

// One server's entry in the configuration of the agent ("claude", "codex", or
// the harness for anything else); keys in byte order. An http server's
// headers carry its stored token (mcp_bearer_header, whose message is the
// failure); a stdio server never reaches the credential store.
Result<json::Value> mcp_agent_config(
    const records::McpServer& server, std::string_view agent,
    platform::CredentialBackend& credentials = platform::secret_service_credentials());

// The leading text followed by one usage block per selected server that has a
// purpose, a usage rule or skills; none when the whole text is empty.
Result<std::optional<std::string>> mcp_usage_hints(shell::App& app, std::string_view project,
                                                   std::string_view agent,
                                                   std::optional<std::string> leading);

}  // namespace velka::tools
