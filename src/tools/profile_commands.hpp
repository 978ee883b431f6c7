#pragma once
// The profile commands that change the profile store: saving a profile, the
// start profile and the switch, each under the MCP registry's lock.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tools/mcp_registry.hpp"

namespace velka::tools {

// Command `velka_profile_save`: creates or edits a profile (a null id makes
// a new one) and answers its id.
Result<std::string> profile_save(McpRegistry& registry, const std::optional<std::string>& id,
                                 std::string_view name,
                                 const std::optional<std::string>& abbreviation,
                                 const std::optional<std::string>& icon);

// Command `velka_profile_default`: the profile a normal start opens.
Result<void> profile_default(McpRegistry& registry, std::string_view id);

// The file part of `velka_profile_switch`, after its busy and window checks:
// writes profiles.json with `id` active and a launch requested, for the next
// start; the store in memory stays as it is.
Result<void> profile_switch(McpRegistry& registry, std::string_view id);

// The first checks of `velka_profile_merge`, in their order: the default
// profile is the active one, the target is another profile, and the store
// lists it.
Result<void> profile_merge_target(McpRegistry& registry, std::string_view target);

}  // namespace velka::tools
