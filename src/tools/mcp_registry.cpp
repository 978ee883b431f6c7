#include "tools/mcp_registry.hpp"

#include "json/record.hpp"
#include "platform/atomic_json.hpp"
#include "platform/files.hpp"
#include "workspace/profile_commands.hpp"
#include "workspace/profile_data.hpp"

namespace velka::tools {

namespace fs = std::filesystem;

namespace {

// The file, or its backup when the file is missing or damaged. A damaged file
// stays as it is until the next save replaces it; when both fail, the
// backup's failure is the one that counts.
Result<std::vector<records::McpServer>> read_server_list(const fs::path& file) {
  std::vector<records::McpServer> servers;
  auto taken = platform::read_with_backup(file, [&](std::string_view text) -> Result<void> {
    auto list = records::mcp_servers_from_text(text);
    if (!list) return fail("MCP-Liste ist beschädigt: " + list.error());
    servers = std::move(*list);
    return {};
  });
  if (!taken) return fail(taken.error().backup ? *taken.error().backup : *taken.error().target);
  return servers;
}

}  // namespace

Result<std::shared_ptr<McpRegistry>> load_mcp_registry(shell::App& app) {
  fs::path base = VELKA_TRY(workspace::app_data_dir(app));
  VELKA_TRY(platform::create_dirs(base));
  auto registry = std::make_shared<McpRegistry>();
  registry->servers_file = base / "mcp-servers.json";
  registry->profiles_file = base / "profiles.json";
  McpRegistryData data;
  data.servers = VELKA_TRY(read_server_list(registry->servers_file));
  data.profiles = records::default_profile_store();
  bool missing = false;
  // A missing profiles.json stands for the default store; it is written by the
  // first profile command that saves.
  if (auto text = platform::read_file(registry->profiles_file, &missing)) {
    auto store = records::profile_store_from_text(*text);
    if (!store) return fail("Profile konnten nicht gelesen werden: " + store.error());
    if (records::find_profile(store->items, store->active) == nullptr) {
      return fail("Aktives Profil fehlt.");
    }
    data.profiles = std::move(*store);
  } else if (!missing) {
    return fail(text.error());
  }
  *registry->data.lock_ignoring_poison() = std::move(data);
  return registry;
}

Result<void> save_mcp_servers(const fs::path& file, std::span<const records::McpServer> servers) {
  return platform::write_atomic(file,
                                records::serialize_mcp_servers(servers, json::Layout::kIndented),
                                platform::AtomicWrite::kMovedBackup);
}

Result<std::string> active_profile_id(McpRegistry& registry) {
  auto data = VELKA_TRY(registry.data.lock());
  return data->profiles.active;
}

Result<std::vector<records::McpServer>> mcp_server_list(McpRegistry& registry) {
  auto data = VELKA_TRY(registry.data.lock());
  std::vector<records::McpServer> listed;
  for (const records::McpServer& server : data->servers) {
    if (server.profile_id == data->profiles.active) listed.push_back(server);
  }
  return listed;
}

Result<json::Value> profiles_reply(McpRegistry& registry) {
  records::ProfileStore store;
  {
    auto data = VELKA_TRY(registry.data.lock());
    store = data->profiles;
  }
  json::Value reply = json::to_value(store);
  // The result file is only shown; the profile view decides when it is stale.
  if (auto result = workspace::profile_merge_result(registry.profiles_file.parent_path())) {
    reply["mergeResult"] = std::move(*result);
  }
  return reply;
}

}  // namespace velka::tools
