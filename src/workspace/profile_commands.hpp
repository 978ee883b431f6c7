#pragma once
// What the pages read of the profiles at load: the profile store with the
// outcome of the last profile merge, and the UI state a merge carried over
// into the active profile.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::tools {
struct McpRegistry;
}

namespace velka::workspace {

// The profile store as a JSON object (members in key order) with the parsed
// profile-merge-result.json beside profiles.json added as `mergeResult`; a
// missing, unreadable or damaged result file is left out.
Result<json::Value> profiles_reply(tools::McpRegistry& registry);

// Command `velka_profile_save`: creates or edits a profile (a null id makes
// a new one) and answers its id.
Result<std::string> profile_save(tools::McpRegistry& registry, const std::optional<std::string>& id,
                                 std::string_view name,
                                 const std::optional<std::string>& abbreviation,
                                 const std::optional<std::string>& icon);

// Command `velka_profile_default`: the profile a normal start opens.
Result<void> profile_default(tools::McpRegistry& registry, std::string_view id);

// The file part of `velka_profile_switch`, after its busy and window checks:
// writes profiles.json with `id` active and a launch requested, for the next
// start; the store in memory stays as it is.
Result<void> profile_switch(tools::McpRegistry& registry, std::string_view id);

// The parsed profile-ui-import.json of a data folder, or null when there is
// none. The file stays: the page applies an import once per import id.
Result<json::Value> profile_ui_import(const std::filesystem::path& data_dir);

// profile_ui_import for the active profile's data folder.
Result<json::Value> active_profile_ui_import(shell::App& app);

}  // namespace velka::workspace
