#pragma once
// Self-update: the check against the release feed and the install of the
// update it found, after a backup of the user's data.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/command_context.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "platform/url.hpp"
#include "records/updates.hpp"
#include "shell/updater.hpp"

namespace velka::app {

// The update that update_check found, until update_install takes it; empty
// after every start.
struct PendingUpdate {
  PoisonMutex<std::optional<shell::FoundUpdate>> slot;
};

// The time limits of a check: the latest-release request as a whole, and the
// updater's manifest request. With the test hooks on, the milliseconds of
// VELKA_TEST_UPDATE_LIMIT_MS replace both.
struct UpdateLimits {
  std::chrono::milliseconds release{15000};
  std::chrono::milliseconds manifest{30000};
};
UpdateLimits update_limits();

// The manifest address that the release names: the first asset called
// exactly "latest.json", on the release server's host over https, without
// user name or password.
Result<platform::Url> find_release_manifest(const records::Release& release,
                                            std::string_view release_server);

// Asks the release server's latest-release API; none when it has no release.
Result<std::optional<platform::Url>> lookup_release_manifest(std::chrono::milliseconds limit);

// Copies every file directly in `source` into a new folder
// "<seconds>-<uuid>" of `backup_root` (databases through VACUUM INTO, their
// logs skipped, folders and links left out); answers the new folder.
Result<std::filesystem::path> backup_folder(const std::filesystem::path& source,
                                            const std::filesystem::path& backup_root);

// backup_folder of the application folder into update-backups of the local
// application-data folder.
Result<std::filesystem::path> backup_before_update(shell::App& app);

CommandResult cmd_update_check(CommandContext& ctx);
CommandResult cmd_update_install(CommandContext& ctx);

}  // namespace velka::app
