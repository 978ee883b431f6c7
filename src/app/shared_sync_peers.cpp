#include "app/shared_sync_peers.hpp"

#include "artifacts/artifact_documents.hpp"
#include "memory/knowledge.hpp"
#include "tools/mcp_servers.hpp"
#include "workspace/profile_data.hpp"

namespace velka::app {

sync::SharedSyncPeers shared_sync_peers(shell::App& app,
                                        std::shared_ptr<tools::McpRegistry> registry) {
  sync::SharedSyncPeers peers{
      .mcp_servers = nullptr,
      .validate_mcp_server = tools::validate_mcp_server,
      .data_dir = [&app] { return workspace::active_data_dir(app); },
      .local_artifact_document = artifacts::shared_artifact_document,
      .apply_artifact_document = artifacts::apply_artifact_document,
      .global_artifact_ids = artifacts::global_artifact_ids,
  };
  if (registry) {
    peers.mcp_servers = [registry] { return tools::mcp_server_list(*registry); };
  }
  return peers;
}

sync::SyncPassPeers sync_pass_peers(shell::App& app) {
  auto registry = app.state<tools::McpRegistry>();
  const std::string profile_id = workspace::active_profile_id();
  sync::SyncPassPeers peers;
  peers.event.velka_profiles = [registry]() -> Result<json::Value> {
    if (!registry) return fail("Profilliste ist nicht geladen.");
    return tools::profiles_reply(*registry);
  };
  peers.event.profile_id = profile_id;
  peers.shared = shared_sync_peers(app, registry);
  peers.shared_options.profile_id = profile_id;
  peers.rematerialize = [&app] { return memory::learning_rematerialize(app); };
  return peers;
}

std::shared_ptr<sync::SecretSyncMcpServers> secret_sync_mcp_servers(
    std::shared_ptr<tools::McpRegistry> registry) {
  return std::make_shared<sync::SecretSyncMcpServers>(
      sync::SecretSyncMcpServers{[registry] { return tools::mcp_server_list(*registry); }});
}

}  // namespace velka::app
