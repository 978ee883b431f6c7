#pragma once
// What the pages read of the profiles at load: the profile store with the
// outcome of the last profile merge, and the UI state a merge carried over
// into the active profile.

#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {

// The parsed profile-merge-result.json of a folder; none when the file is
// missing, unreadable or damaged.
std::optional<json::Value> profile_merge_result(const std::filesystem::path& dir);

// The parsed profile-ui-import.json of a data folder, or null when there is
// none. The file stays: the page applies an import once per import id.
Result<json::Value> profile_ui_import(const std::filesystem::path& data_dir);

// profile_ui_import for the active profile's data folder.
Result<json::Value> active_profile_ui_import(shell::App& app);

}  // namespace velka::workspace
