#include "tools/mcp_registry.hpp"

#include "json/record.hpp"
#include "platform/files.hpp"
#include "workspace/profile_commands.hpp"
#include "workspace/profile_data.hpp"

namespace velka::tools {

namespace fs = std::filesystem;

Result<std::shared_ptr<McpRegistry>> load_mcp_registry(shell::App& app) {
  fs::path base = VELKA_TRY(workspace::app_data_dir(app));
  auto registry = std::make_shared<McpRegistry>();
  registry->servers_file = base / "mcp-servers.json";
  registry->profiles_file = base / "profiles.json";
  McpRegistryData data;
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
