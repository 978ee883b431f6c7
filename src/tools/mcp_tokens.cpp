#include "tools/mcp_tokens.hpp"

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/unicode.hpp"

namespace velka::tools {

Result<std::optional<std::string>> McpTokenEntry::read() const {
  return store->read(platform::kCredentialService, account);
}

Result<void> McpTokenEntry::write(std::string_view secret) const {
  return store->write(platform::kCredentialService, account, secret);
}

Result<bool> McpTokenEntry::remove() const {
  return store->remove(platform::kCredentialService, account);
}

Result<McpTokenEntry> mcp_token_entry(std::string_view id,
                                      platform::CredentialBackend& credentials) {
  auto store = credentials.open();
  if (!store) return fail(std::string(kMcpStoreUnreachable));
  return McpTokenEntry{std::move(*store), "mcp-bearer-" + std::string(id)};
}

Result<void> mcp_token_save(const records::McpServer& server, std::string_view token,
                            platform::CredentialBackend& credentials) {
  McpTokenEntry entry = VELKA_TRY(mcp_token_entry(server.id, credentials));
  std::string_view trimmed = platform::trim_white_space(token);
  if (trimmed.empty()) {
    if (!entry.remove()) return fail("MCP-Token konnte nicht entfernt werden.");
    return {};
  }
  // Compact, members in byte order of their names: token, url.
  json::Value secret = json::Value::object(
      {{"token", json::Value(std::string(trimmed))}, {"url", json::Value(server.url)}});
  if (!entry.write(json::to_text(secret))) {
    return fail("MCP-Token konnte nicht im Windows-Schlüsselspeicher gespeichert werden.");
  }
  return {};
}

Result<void> mcp_token_remove(std::string_view id, platform::CredentialBackend& credentials) {
  McpTokenEntry entry = VELKA_TRY(mcp_token_entry(id, credentials));
  if (!entry.remove()) {
    return fail("Verbindung entfernt, gespeicherter Token konnte nicht entfernt werden.");
  }
  return {};
}

Result<json::Value> mcp_bearer_header(const records::McpServer& server,
                                      platform::CredentialBackend& credentials) {
  if (server.transport != "http") return json::Value(json::Object{});
  McpTokenEntry entry = VELKA_TRY(mcp_token_entry(server.id, credentials));
  auto secret = entry.read();
  if (!secret) return fail(std::string(kMcpStoreUnreachable));
  if (!*secret) return json::Value(json::Object{});
  auto stored = json::parse(**secret);
  if (!stored) return fail("MCP-Zugangsdaten bitte erneut speichern.");
  const json::Value* url = stored->find("url");
  if (url == nullptr || !url->is_string() || url->as_string() != server.url) {
    return fail(
        "Die MCP-Adresse wurde geändert. Bitte den Token für diese Adresse erneut speichern.");
  }
  const json::Value* token = stored->find("token");
  if (token == nullptr || !token->is_string()) return fail("MCP-Token fehlt.");
  return json::Value::object({{"Authorization", json::Value("Bearer " + token->as_string())}});
}

}  // namespace velka::tools
