#pragma once
// The MCP servers of all profiles (mcp-servers.json in the application data
// folder, every server carrying its profileId) and the profile store, which
// the profile commands change under this registry's lock.

#include <filesystem>
#include <memory>
#include <optional>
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

Result<std::shared_ptr<McpRegistry>> load_mcp_registry(shell::App& app);

// The profile store as a JSON object (members in key order) with the parsed
// profile-merge-result.json beside profiles.json added as `mergeResult`; a
// missing, unreadable or damaged result file is left out.
Result<json::Value> profiles_reply(McpRegistry& registry);

}  // namespace velka::tools
