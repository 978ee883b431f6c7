#pragma once
// The program's folders on Linux: the XDG base folders, and the application
// folders the rest of the program names after the Windows ones (the roaming
// and the local application-data folder, LOCALAPPDATA, USERPROFILE, the
// Documents folder, the resource folder beside the executable).

#include <string>
#include <string_view>

namespace velka::platform {

// HOME, else the home folder of the user's account entry.
std::string home_dir();

// The XDG base folders: the variable when it holds an absolute path, else the
// standard default below HOME.
std::string xdg_data_home();    // ~/.local/share
std::string xdg_state_home();   // ~/.local/state
std::string xdg_config_home();  // ~/.config
std::string xdg_cache_home();   // ~/.cache

// The roaming application-data folder: $XDG_DATA_HOME/<identifier>.
std::string app_data_dir(std::string_view identifier);
// The program's local application-data folder: $XDG_STATE_HOME/<identifier>.
std::string app_local_data_dir(std::string_view identifier);
// What LOCALAPPDATA names: the variable when set, else $XDG_STATE_HOME.
std::string local_app_data_env();
// The Documents folder: XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents.
std::string documents_dir();
// The folder that holds the running executable.
std::string executable_dir();
// `resources/` beside the executable.
std::string resource_dir();

// The value of one entry of a user-dirs.dirs text ("XDG_DOCUMENTS_DIR"), with
// $HOME expanded; empty when the entry is missing or not a usable path.
std::string user_dir_from(std::string_view user_dirs_text, std::string_view key,
                          std::string_view home);

}  // namespace velka::platform
