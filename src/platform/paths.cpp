/*
 * Works out the program's folders from environment variables, with fixed fallbacks below the home
 * folder. Most lookups go through xdg(), which asks for HOME only when the variable gives no
 * usable path, so a missing HOME is no error while the variable is set. Nothing is cached or
 * created: each call reads the environment anew.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>

namespace velka::platform {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset.
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // relative XDG values are ignored
  return p;
}

Result<fs::path> xdg(const char* name, const char* fallback) {
  if (auto p = absolute_env(name)) return *p;
  fs::path home = VELKA_TRY(home_dir());
  return home / fallback;
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs: a line XDG_DOCUMENTS_DIR="$HOME/…".
std::optional<fs::path> documents_from_user_dirs(const fs::path& home) {
  // Without a configuration folder there is no file to read; a file that cannot be opened yields
  // no lines and ends the same way.
  auto config = config_home();
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  // The last assignment counts; "$HOME" alone means the folder is switched off.
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Clears what an earlier line set.
    if (value == "$HOME" || value == "$HOME/") {
      found.reset();
    } else if (value.rfind("$HOME/", 0) == 0) {
      // Dropping the six characters of "$HOME/" leaves a relative rest: "$HOME/Docs" becomes Docs
      // below `home`.
      found = home / value.substr(6);
    } else if (!value.empty() && value.front() == '/') {
      // Values of other forms are skipped and leave an earlier result standing.
      found = fs::path(value);
    }
  }
  return found;
}

}  // namespace

Result<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return fail("Benutzerordner nicht gefunden (HOME ist nicht gesetzt).");
  return fs::path(home);
}

Result<fs::path> data_home() {
  return xdg("XDG_DATA_HOME", ".local/share");
}
Result<fs::path> state_home() {
  return xdg("XDG_STATE_HOME", ".local/state");
}
Result<fs::path> config_home() {
  return xdg("XDG_CONFIG_HOME", ".config");
}
Result<fs::path> cache_home() {
  return xdg("XDG_CACHE_HOME", ".cache");
}

Result<fs::path> documents_dir() {
  if (auto p = absolute_env("XDG_DOCUMENTS_DIR")) return *p;
  fs::path home = VELKA_TRY(home_dir());
  // A folder switched off in the file also ends up at the fallback below.
  if (auto p = documents_from_user_dirs(home)) return *p;
  return home / "Documents";
}

Result<fs::path> app_data_dir(std::string_view identifier) {
  fs::path base = VELKA_TRY(data_home());
  return base / std::string(identifier);
}

Result<fs::path> app_local_data_dir(std::string_view identifier) {
  fs::path base = VELKA_TRY(state_home());
  return base / std::string(identifier);
}

Result<fs::path> local_app_data() {
  if (auto p = absolute_env("LOCALAPPDATA")) return *p;
  return state_home();
}

fs::path executable_dir() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  // If the link cannot be read, the current directory stands in, so callers get a usable relative
  // path instead of an error.
  if (error || !exe.has_parent_path()) return fs::path(".");
  return exe.parent_path();
}

fs::path resource_dir() {
  return executable_dir() / "resources";
}

}  // namespace velka::platform
