#pragma once
// The program's folders on Linux: the per-user application data folder (the
// roaming folder of the original platform) is $XDG_DATA_HOME/<identifier>, the
// local one $XDG_STATE_HOME/<identifier>; the user's home is HOME and the
// Documents folder the XDG documents folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velka::platform {

// HOME; fails when it is unset or empty.
Result<std::filesystem::path> home_dir();
// $XDG_DATA_HOME (absolute), else ~/.local/share.
Result<std::filesystem::path> data_home();
// $XDG_STATE_HOME (absolute), else ~/.local/state.
Result<std::filesystem::path> state_home();
// $XDG_CONFIG_HOME (absolute), else ~/.config.
Result<std::filesystem::path> config_home();
// The XDG documents folder (XDG_DOCUMENTS_DIR from the environment or from
// user-dirs.dirs), else ~/Documents.
Result<std::filesystem::path> documents_dir();

// data_home()/<identifier> and state_home()/<identifier>; not created here.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);
Result<std::filesystem::path> app_local_data_dir(std::string_view identifier);

// LOCALAPPDATA when set, else the XDG state folder.
Result<std::filesystem::path> local_app_data();

// $XDG_CACHE_HOME (absolute), else ~/.cache.
Result<std::filesystem::path> cache_home();
// The folder that holds the running executable.
std::filesystem::path executable_dir();
// `resources/` beside the executable.
std::filesystem::path resource_dir();

}  // namespace velka::platform
