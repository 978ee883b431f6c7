#pragma once
// What shared sync takes from the layers above it: the active profile's MCP
// servers and their rules, the active data folder, and the artifact store's
// documents; and what a whole sync pass takes besides.

#include <memory>

#include "shell/shell.hpp"
#include "sync/harness_sync.hpp"
#include "sync/shared_sync.hpp"
#include "tools/mcp_registry.hpp"

namespace velka::app {

// The functions refer to `app` and hold the registry; they live as long as
// the command or run that uses them. Without a registry there is no
// `mcp_servers` (the run and the resolution never list the servers).
sync::SharedSyncPeers shared_sync_peers(shell::App& app,
                                        std::shared_ptr<tools::McpRegistry> registry = nullptr);

// The peers of one sync pass for the active profile: its profile list and
// MCP servers from the registry (managed before the sync thread starts), and
// the knowledge bridge for the skill files.
sync::SyncPassPeers sync_pass_peers(shell::App& app);

}  // namespace velka::app
