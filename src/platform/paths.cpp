#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace velka::platform {

namespace {

std::string env_absolute(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

std::string join(std::string base, std::string_view tail) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + std::string(tail);
}

std::string xdg_or(const char* name, std::string_view below_home) {
  std::string v = env_absolute(name);
  return v.empty() ? join(home_dir(), below_home) : v;
}

}  // namespace

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return h;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::string xdg_data_home() { return xdg_or("XDG_DATA_HOME", ".local/share"); }
std::string xdg_state_home() { return xdg_or("XDG_STATE_HOME", ".local/state"); }
std::string xdg_config_home() { return xdg_or("XDG_CONFIG_HOME", ".config"); }
std::string xdg_cache_home() { return xdg_or("XDG_CACHE_HOME", ".cache"); }

std::string app_data_dir(std::string_view identifier) { return join(xdg_data_home(), identifier); }

std::string app_local_data_dir(std::string_view identifier) {
  return join(xdg_state_home(), identifier);
}

std::string local_app_data_env() {
  if (const char* v = std::getenv("LOCALAPPDATA"); v != nullptr && v[0] != '\0') return v;
  return xdg_state_home();
}

std::string user_dir_from(std::string_view text, std::string_view key, std::string_view home) {
  std::string_view found;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") continue;
    // The last assignment wins, as for the shell that reads this file.
    found = line.substr(key.size() + 1);
  }
  while (!found.empty() && (found.back() == ' ' || found.back() == '\r')) found.remove_suffix(1);
  if (found.size() < 2 || found.front() != '"' || found.back() != '"') return {};
  std::string_view value = found.substr(1, found.size() - 2);
  std::string out;
  if (value.starts_with("$HOME")) {
    std::string_view rest = value.substr(5);
    if (!rest.empty() && rest.front() != '/') return {};
    out = std::string(home) + std::string(rest);
  } else if (value.starts_with("/")) {
    out = std::string(value);
  } else {
    return {};
  }
  // The file's own escapes are backslash-quoted characters.
  std::string unescaped;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\' && i + 1 < out.size()) ++i;
    unescaped.push_back(out[i]);
  }
  while (unescaped.size() > 1 && unescaped.back() == '/') unescaped.pop_back();
  // A Documents entry pointing at HOME itself means "not set".
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (unescaped == h) return {};
  return unescaped;
}

std::string documents_dir() {
  std::string home = home_dir();
  std::ifstream file(join(xdg_config_home(), "user-dirs.dirs"));
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    std::string dir = user_dir_from(text.str(), "XDG_DOCUMENTS_DIR", home);
    if (!dir.empty()) return dir;
  }
  return join(home, "Documents");
}

std::string executable_dir() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return ".";
  std::string exe(buffer.data(), static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string resource_dir() { return join(executable_dir(), "resources"); }

}  // namespace velka::platform
