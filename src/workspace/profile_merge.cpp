#include "workspace/profile_merge.hpp"

#include <cstdlib>
#include <system_error>

#include "json/write.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "records/projects.hpp"
#include "shell/test_hooks.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/workspace.hpp"

namespace velka::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxUiStateBytes = 4000000;
constexpr std::chrono::seconds kMergeLimit{600};

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

json::Value project_entry(std::string_view name, const fs::path& folder) {
  return json::Value::object({{"name", std::string(name)}, {"path", folder_text(folder)}});
}

json::Value text_or_null(const std::optional<fs::path>& path) {
  return path ? json::Value(folder_text(*path)) : json::Value();
}

// The variable when it is set, else HOME joined with `fallback`, else none.
std::optional<fs::path> home_from_env(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable)) return fs::path(value);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / fallback;
  return std::nullopt;
}

}  // namespace

std::chrono::milliseconds profile_merge_limit() {
  const char* limit = std::getenv("VELKA_TEST_PROFILE_MERGE_LIMIT_MS");
  if (limit == nullptr || !shell::test_hooks_enabled()) return kMergeLimit;
  return std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
}

Result<std::string> profile_merge_request(Workspace& workspace, std::string_view target,
                                          const json::Value& ui_state) {
  if (!ui_state.is_object() || json::to_text(ui_state).size() > kMaxUiStateBytes) {
    return fail("Ungültige Profildarstellung.");
  }
  json::Array projects;
  for (const records::Project& project : VELKA_TRY(project_list(workspace))) {
    projects.push_back(json::to_value(project));
  }
  if (is_folder(workspace.chats_dir)) {
    projects.push_back(project_entry("Bisherige Chats", workspace.chats_dir));
  }
  if (fs::path general = general_workspace_dir(workspace); is_folder(general)) {
    projects.push_back(project_entry("Bisheriger Velka Chat", general));
  }
  json::Value homes =
      json::Value::object({{"claude", text_or_null(home_from_env("CLAUDE_CONFIG_DIR", ".claude"))},
                           {"codex", text_or_null(workspace.codex_home)},
                           {"dsh", text_or_null(home_from_env("DSH_HOME", ".dsh"))}});
  json::Value request = json::Value::object({{"projects", json::Value(std::move(projects))},
                                             {"providerHomes", std::move(homes)},
                                             {"target", std::string(target)},
                                             {"uiState", ui_state}});
  return json::to_text(request);
}

Result<void> write_profile_merge_request(const fs::path& app_dir, std::string_view request) {
  const fs::path temp = app_dir / "profile-merge-request.tmp";
  VELKA_TRY(platform::write_file(temp, request));
  return platform::rename_file(temp, app_dir / "profile-merge-request.json");
}

Result<void> resume_profile_merge(shell::App& app) {
  fs::path base = VELKA_TRY(app_data_dir(app));
  if (!platform::file_exists(base / "profile-merge-request.json") &&
      !platform::file_exists(base / "profile-merge-journal.json")) {
    return {};
  }
  fs::path bridge = VELKA_TRY(platform::claude_bridge_script()).parent_path();
  platform::SpawnOptions options;
  options.argv = {platform::node_runtime_path().string(), (bridge / "profile-merge.mjs").string(),
                  base.string()};
  options.stdin_mode = platform::Stdio::kNull;
  options.stdout_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  if (!child) return fail("Profilübernahme konnte nicht starten: " + child.error());
  // A script that hangs must not keep the program from ever starting: after
  // the limit its whole process group is ended and the start ends as for a
  // failed merge, with the request or journal kept for the next start.
  platform::ExitStatus status =
      child->wait_or_kill(std::chrono::steady_clock::now() + profile_merge_limit());
  if (!status.success())
    return fail("Profilübernahme abgebrochen. Die Sicherung wurde nicht gelöscht.");
  return {};
}

}  // namespace velka::workspace
