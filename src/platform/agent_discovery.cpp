#include "platform/agent_discovery.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace velka::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> named_file(const char* variable) {
  const char* named = std::getenv(variable);
  if (named == nullptr || *named == '\0' || !executable_file_exists(named)) return std::nullopt;
  return fs::path(named);
}

std::optional<fs::path> in_search_path(std::string_view name) {
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  return find_in_search_path(name, search);
}

// The per-user installs of Claude Code, looked at before PATH.
std::optional<fs::path> claude_user_install() {
  if (auto home = home_dir()) {
    fs::path candidate = *home / ".local/bin/claude";
    if (executable_file_exists(candidate)) return candidate;
  }
  if (auto local = local_app_data()) {
    fs::path candidate = *local / "Programs/Claude/claude";
    if (executable_file_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// The Codex installer keeps one folder per version; the greatest name wins,
// compared byte by byte.
std::optional<fs::path> codex_installed_version() {
  auto local = local_app_data();
  if (!local) return std::nullopt;
  std::optional<fs::path> last;
  std::string last_name;
  std::error_code ec;
  for (fs::directory_iterator it(*local / "OpenAI/Codex/bin", ec), end; !ec && it != end;
       it.increment(ec)) {
    fs::path candidate = it->path() / "codex";
    std::string entry = it->path().filename().string();
    if (executable_file_exists(candidate) && (!last || last_name < entry)) {
      last = candidate;
      last_name = std::move(entry);
    }
  }
  return last;
}

const char* sdk_processor() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

}  // namespace

std::optional<fs::path> find_agent_program(std::string_view name) {
  const bool codex = name == "codex";
  if (auto named = named_file(codex ? "VELKA_CODEX_PATH" : "VELKA_CLAUDE_PATH")) return named;
  if (name == "claude") {
    if (auto user = claude_user_install()) return user;
  }
  if (auto found = in_search_path(name)) return found;
  if (codex) return codex_installed_version();
  return std::nullopt;
}

std::optional<fs::path> find_claude_code(const BridgeFolders& folders) {
  if (auto named = named_file("VELKA_CLAUDE_PATH")) return named;
  if (auto script = claude_bridge_script(folders)) {
    fs::path bundled =
        script->parent_path() / (std::string("node_modules/@anthropic-ai/claude-agent-sdk-linux-") +
                                 sdk_processor() + "/claude");
    if (executable_file_exists(bundled)) return bundled;
  }
  return find_agent_program("claude");
}

}  // namespace velka::platform
