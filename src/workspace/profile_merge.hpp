#pragma once
// Carrying the default profile's data over into another profile. The command
// only leaves a request in the application data folder and restarts the
// program; the next start runs the merge script (bridge/profile-merge.mjs)
// before any store opens its files, and goes on only when it succeeded.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {

struct Workspace;

// The longest wait for the merge script at start: 600 s, or with the test
// hooks on the milliseconds of VELKA_TEST_PROFILE_MERGE_LIMIT_MS.
std::chrono::milliseconds profile_merge_limit();

// The request of `velka_profile_merge`, one line of compact JSON: the default
// profile's projects with its chats folder and general workspace when they
// exist, the homes of the outside agents, the target and the pages' state.
// "Ungültige Profildarstellung." when `ui_state` is no object or its compact
// text is longer than 4,000,000 bytes.
Result<std::string> profile_merge_request(Workspace& workspace, std::string_view target,
                                          const json::Value& ui_state);

// Writes the request to profile-merge-request.tmp and renames it over
// profile-merge-request.json; the system's text on failure.
Result<void> write_profile_merge_request(const std::filesystem::path& app_dir,
                                         std::string_view request);

// The first step of every start: while a request or the journal of an
// unfinished merge exists, runs the merge script and waits for it (at most
// profile_merge_limit(), then its process group is killed). Fails with
// "Profilübernahme konnte nicht starten: …" or "Profilübernahme abgebrochen.
// Die Sicherung wurde nicht gelöscht.", which ends the start; the request and
// journal then stay for the next start.
Result<void> resume_profile_merge(shell::App& app);

}  // namespace velka::workspace
