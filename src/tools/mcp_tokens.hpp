#pragma once
// The bearer tokens of the MCP servers reached over http. Each lives in the
// credential store under the account "mcp-bearer-<server id>", together with
// the address it was saved for, and is only ever sent to that address. No
// token is written to mcp-servers.json, a reply, a message or a log line.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/credentials.hpp"
#include "records/mcp_server.hpp"

namespace velka::tools {

inline constexpr std::string_view kMcpStoreUnreachable = "MCP-Schlüsselspeicher nicht erreichbar.";

// The credential-store entry of one server, with the store opened for it.
struct McpTokenEntry {
  std::unique_ptr<platform::CredentialStore> store;
  std::string account;

  Result<std::optional<std::string>> read() const;
  Result<void> write(std::string_view secret) const;
  // True when an entry was removed, false when there was none.
  Result<bool> remove() const;
};

// The entry of the server id; kMcpStoreUnreachable when no store answers.
Result<McpTokenEntry> mcp_token_entry(
    std::string_view id,
    platform::CredentialBackend& credentials = platform::secret_service_credentials());

// The token step of saving a server: a token that is not blank once trimmed
// is stored for the server's url; a blank one removes the stored token.
Result<void> mcp_token_save(
    const records::McpServer& server, std::string_view token,
    platform::CredentialBackend& credentials = platform::secret_service_credentials());

// Removes the token of a deleted server; no stored token is no failure.
Result<void> mcp_token_remove(std::string_view id, platform::CredentialBackend& credentials =
                                                       platform::secret_service_credentials());

// The headers an http server is sent: {} without a stored token, else
// {"Authorization":"Bearer <token>"}; a stdio server is {} without asking
// the store. A token saved for another address is refused.
Result<json::Value> mcp_bearer_header(
    const records::McpServer& server,
    platform::CredentialBackend& credentials = platform::secret_service_credentials());

}  // namespace velka::tools
