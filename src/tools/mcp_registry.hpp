#pragma once
// The MCP servers of all profiles (mcp-servers.json in the application data
// folder, every server carrying its profileId) and the profile store, which
// the profile commands change under this registry's lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "records/mcp_server.hpp"
#include "records/profiles.hpp"
#include "shell/shell.hpp"

namespace velka::tools {

struct McpRegistryData {
  std::vector<records::McpServer> servers;
  records::ProfileStore profiles;
  // The profile a switch of this run wrote into profiles.json for the next
  // start; later saves of the store keep it there.
  std::optional<std::string> switched_to;
};

struct McpRegistry {
  std::filesystem::path servers_file;
  std::filesystem::path profiles_file;
  PoisonMutex<McpRegistryData> data;
};

// Reads the server list (mcp-servers.json, or its backup when the file is
// missing or damaged) and the profile store. Writes nothing.
Result<std::shared_ptr<McpRegistry>> load_mcp_registry(shell::App& app);

// Replaces mcp-servers.json with the whole list of all profiles, indented;
// the previous file becomes mcp-servers.json.bak. Callers hold the
// registry's lock across the write and change their list only after it
// succeeded.
Result<void> save_mcp_servers(const std::filesystem::path& file,
                              std::span<const records::McpServer> servers);

// The id of the active profile, as the profile store in the registry has it.
Result<std::string> active_profile_id(McpRegistry& registry);

// Command `mcp_server_list`: copies of the active profile's servers, in file
// order.
Result<std::vector<records::McpServer>> mcp_server_list(McpRegistry& registry);

// The profile store as a JSON object (members in key order) with the parsed
// profile-merge-result.json beside profiles.json added as `mergeResult`; a
// missing, unreadable or damaged result file is left out.
Result<json::Value> profiles_reply(McpRegistry& registry);

}  // namespace velka::tools
