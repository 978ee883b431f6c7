#pragma once
// The only road by which MCP servers enter or leave the registry: the rules
// every server record must keep, and saving and deleting a server of the
// active profile together with its bearer token.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/credentials.hpp"
#include "records/mcp_server.hpp"
#include "tools/mcp_registry.hpp"
#include "workspace/workspace.hpp"

namespace velka::tools {

// The longest bearer token taken, in bytes.
inline constexpr std::size_t kMaxMcpTokenBytes = 8192;

// Nothing, or the message of the first rule the record breaks. Takes no lock.
Result<void> validate_mcp_server(const records::McpServer& server);

// Command `mcp_server_save`: resolves the project folders, stamps the active
// profile and a new id where they are missing, checks the record, replaces
// the stored server of that id in place or appends it, and writes the file;
// then stores or removes the bearer token when one is given (none keeps the
// stored one). A refused save changes nothing; a token failure after the
// write leaves the saved server in place. The answer is the stored record.
Result<records::McpServer> mcp_server_save(
    McpRegistry& registry, workspace::Workspace& workspace, records::McpServer server,
    const std::optional<std::string>& bearer_token,
    platform::CredentialBackend& credentials = platform::secret_service_credentials());

// Command `mcp_server_delete`: removes the active profile's server with this
// id, writes the file, then removes its bearer token; a token failure leaves
// the server deleted.
Result<void> mcp_server_delete(
    McpRegistry& registry, std::string_view id,
    platform::CredentialBackend& credentials = platform::secret_service_credentials());

}  // namespace velka::tools
