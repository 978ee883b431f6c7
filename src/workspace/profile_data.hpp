#pragma once
// The active profile of this run and its data folder. Settled once during the
// start, before any other store opens its files; a switch takes effect only
// through a restart. The default profile keeps its data in the application
// data folder itself, every other profile (a UUID) in profiles/<id> below it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::records {
struct ProfileStore;
}

namespace velka::workspace {

// The per-user application data folder (shared by all profiles).
Result<std::filesystem::path> app_data_dir(shell::App& app);

// "default", or a UUID in one of its standard text forms: hyphenated, 32 hex
// digits, in braces, or as a URN; hex digits in either case.
bool is_profile_id(std::string_view id);

// The data folder of a profile below `base` ("Ungültige Profil-ID." for an id
// that is neither); creates nothing.
Result<std::filesystem::path> profile_dir(const std::filesystem::path& base, std::string_view id);

// Reads profiles.json, settles the active profile and records it for the
// process; rewrites profiles.json when it exists, creates the profile's data
// folder and, for a profile other than "default", its profile-context.json.
Result<void> load_profiles(shell::App& app);

// The active profile's data folder; before load_profiles the application data
// folder. Creates nothing.
Result<std::filesystem::path> active_data_dir(shell::App& app);

// "default" until the profile is settled.
std::string active_profile_id();

// The home folder `name` ("claude", "codex", "dsh") that an outside agent
// gets in a non-default profile's data folder, created when missing; none for
// the default profile and before the profile is settled.
Result<std::optional<std::filesystem::path>> profile_agent_home(shell::App& app,
                                                                std::string_view name);

// Writes the profile store through profiles.tmp, keeping a copy of the
// previous file in profiles.bak; the system's text on failure.
Result<void> save_profile_store(const records::ProfileStore& store,
                                const std::filesystem::path& target);

}  // namespace velka::workspace
