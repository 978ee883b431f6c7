#include "tools/mcp_registry.hpp"

#include "platform/files.hpp"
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
  if (auto text = platform::read_file(registry->profiles_file, &missing)) {
    auto store = records::profile_store_from_text(*text);
    if (!store) return fail(store.error());
    data.profiles = std::move(*store);
  } else if (!missing) {
    return fail(text.error());
  }
  *registry->data.lock_ignoring_poison() = std::move(data);
  return registry;
}

}  // namespace velka::tools
