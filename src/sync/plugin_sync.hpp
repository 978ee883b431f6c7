#pragma once
// Plugin sync: the harness agent's plugins are kept in step between the
// devices of a profile by our bridge script plugin-sync-cli.mjs, which talks
// to the sync server itself and leaves what the user should read in
// plugin-sync-status.json of the data folder. The core hands it the
// connection, the profile and the folders, and waits for its verdict.

#include <chrono>
#include <string_view>
#include <variant>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "platform/bridge_paths.hpp"
#include "shell/shell.hpp"

namespace velka::sync {

// Held for a whole run: a second run waits for the first.
extern PoisonMutex<std::monostate> PLUGIN_SYNC_LOCK;

// How long the script may run once its input is closed.
inline constexpr std::chrono::milliseconds kPluginSyncLimit{900000};
// Output bytes kept of the script's answer (one more is read to see more).
inline constexpr std::size_t kPluginSyncOutputCap = 128000;

struct PluginSyncOptions {
  platform::BridgeFolders folders = platform::program_bridge_folders();
  std::chrono::milliseconds limit = kPluginSyncLimit;
};

// One run of the script for the active profile: {base, home, profileId,
// stateDir, token} in, {ok, error} out. `home` is the profile's dsh folder,
// created here, or null for the default profile.
Result<void> run_plugin_sync(shell::App& app, std::string_view server_url,
                             std::string_view device_code, const PluginSyncOptions& options = {});

}  // namespace velka::sync
