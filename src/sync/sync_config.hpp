#pragma once
// Where the sync connection is kept: harness-sync.json in the application
// data folder, shared by all profiles. Sync counts as configured exactly when
// that file holds a configuration.

#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "records/sync.hpp"

namespace velka::shell {
class App;
}

namespace velka::sync {

// The application data folder joined with "harness-sync.json".
Result<std::filesystem::path> sync_config_path(shell::App& app);

// The configuration, or none when the file is not there (its metadata cannot
// be read); a file that cannot be read or does not hold a configuration
// answers the system's or the JSON reader's text.
Result<std::optional<records::harness_sync::Config>> load_sync_config(shell::App& app);

}  // namespace velka::sync
