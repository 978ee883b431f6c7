#pragma once
// An MCP server that the user registered for the agents (mcp-servers.json,
// the `server` argument of mcp_server_save, MCP drafts and shared templates,
// and the mcp_server_list/mcp_server_save replies). The reader checks types
// and presence only; the registry validates the values.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"
#include "records/profiles.hpp"

namespace velka::records {

struct McpServer {
  // Unique over all profiles; empty for a server not saved yet.
  std::string id;
  std::string profile_id = default_profile_id();
  // Unique within a profile regardless of ASCII case.
  std::string name;
  std::string description;
  std::string icon;
  std::string usage_rule;
  // "stdio" or "http"; any text reads.
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::vector<std::string> projects;
  std::vector<std::string> agents;
  bool enabled = true;
  std::vector<std::string> skill_ids;

  bool operator==(const McpServer&) const = default;
};

const json::Codec& json_codec(const McpServer*);

inline constexpr size_t kMcpServerFieldCount = 14;

// The field number (0 to 13, in declared order) of a JSON key, or
// kMcpServerFieldCount for a key that names no field. Exact, case-sensitive.
size_t mcp_server_field(std::string_view key);

Result<McpServer> mcp_server_from_text(std::string_view text);
// The file: one JSON array of the servers of all profiles, read as a whole.
Result<std::vector<McpServer>> mcp_servers_from_text(std::string_view text);
Result<McpServer> mcp_server_from_value(const json::Value& value);
Result<McpServer> mcp_server_from_value(json::Value&& value);

// Compact for replies, indented for the file.
std::string serialize_mcp_server(const McpServer& server,
                                 json::Layout layout = json::Layout::kCompact);
std::string serialize_mcp_servers(std::span<const McpServer> servers,
                                  json::Layout layout = json::Layout::kCompact);
json::Value mcp_server_to_value(const McpServer& server);

// Whether another server (another id) of `profile` has `name`, ignoring the
// case of ASCII letters only.
bool has_duplicate_mcp_name(std::span<const McpServer> servers, std::string_view profile,
                            std::string_view id, std::string_view name);
// Whether a server with `id` belongs to a profile other than `profile`.
bool has_conflicting_mcp_entry(std::span<const McpServer> servers, std::string_view id,
                               std::string_view profile);
// The position of the first server with `id`.
std::optional<size_t> position_of_str(std::span<const McpServer> servers, std::string_view id);

}  // namespace velka::records
