#pragma once
// The active profile of this run and its data folder. Settled once during the
// start, before any other store opens its files; a switch takes effect only
// through a restart.

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {

// The per-user application data folder (shared by all profiles).
Result<std::filesystem::path> app_data_dir(shell::App& app);

// Completes a profile merge that a previous run requested.
Result<void> resume_profile_merge(shell::App& app);

// Reads profiles.json, settles the active profile and records it for the
// process; creates its data folder.
Result<void> load_profiles(shell::App& app);

// The active profile's data folder; before load_profiles the application data
// folder. Creates nothing.
Result<std::filesystem::path> active_data_dir(shell::App& app);

// "default" until the profile is settled.
std::string active_profile_id();

}  // namespace velka::workspace
