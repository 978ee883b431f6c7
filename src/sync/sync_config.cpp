/*
 * Locates and reads the sync configuration: the path is built first, then the file is looked up,
 * and it is opened and parsed only when it exists.
 */
#include "sync/sync_config.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "workspace/profile_data.hpp"

namespace velka::sync {

Result<std::filesystem::path> sync_config_path(shell::App& app) {
  return VELKA_TRY(workspace::app_data_dir(app)) / "harness-sync.json";
}

Result<std::optional<records::harness_sync::Config>> load_sync_config(shell::App& app) {
  auto path = VELKA_TRY(sync_config_path(app));
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; failures while reading or parsing
  // still reach the caller.
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return std::optional<records::harness_sync::Config>();
  }
  std::string text = VELKA_TRY(platform::read_file(path));
  return std::optional(VELKA_TRY(records::harness_sync::sync_config_from_text(text)));
}

}  // namespace velka::sync
