#include "codex/codex_projects.hpp"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "json/parse.hpp"
#include "platform/files.hpp"
#include "platform/sqlite.hpp"
#include "platform/unicode.hpp"
#include "workspace/workspace.hpp"

namespace velka::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectsQuery =
    "SELECT p.name,r.path FROM projects p JOIN project_roots r ON p.id=r.project_id "
    "ORDER BY p.position,r.position";
constexpr std::string_view kThreadsQuery =
    "SELECT DISTINCT cwd FROM threads WHERE archived=0 AND "
    "source IN ('cli','vscode','appServer','app-server') ORDER BY cwd";

// The newest state database in the home folder; a missing or unreadable
// folder holds none.
std::optional<fs::path> newest_state_database(const fs::path& home) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(home.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::pair<uint32_t, std::string>> found;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (auto n = state_database_number(entry->d_name)) found.emplace_back(*n, entry->d_name);
  }
  if (found.empty()) return std::nullopt;
  // Of equal numbers (state_7 and state_+7) the one listed last wins.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return home / found.back().second;
}

// Runs one query of the state database and adds a candidate per row. A query
// that cannot be prepared (a table the tool's version lacks) adds nothing; a
// failure while reading rows ends the whole read.
Result<void> add_rows(platform::SqliteConnection& db, std::string_view sql, bool named,
                      CodexProjectList& list) {
  auto statement = db.prepare(sql);
  if (!statement) return {};
  while (VELKA_TRY(statement->step())) {
    if (named) {
      std::string name = VELKA_TRY(statement->column_text(0));
      std::string path = VELKA_TRY(statement->column_text(1));
      add_codex_project(list, path, name);
    } else {
      std::string cwd = VELKA_TRY(statement->column_text(0));
      add_codex_project(list, cwd, std::nullopt);
    }
  }
  return {};
}

Result<void> read_state_database(const fs::path& path, CodexProjectList& list) {
  auto db = platform::SqliteConnection::open(path, platform::SqliteOpen::kReadOnly);
  if (!db) return fail("Codex-Projekte konnten nicht gelesen werden: " + db.error());
  // The Codex CLI may be writing the database at the same time.
  VELKA_TRY(db->set_busy_timeout(std::chrono::seconds(2)));
  VELKA_TRY(add_rows(*db, kProjectsQuery, true, list));
  VELKA_TRY(add_rows(*db, kThreadsQuery, false, list));
  return {};
}

// The workspace roots the Codex desktop front end saved; a missing or damaged
// file adds nothing.
void add_saved_workspace_roots(const fs::path& home, CodexProjectList& list) {
  auto text = platform::read_file(home / ".codex-global-state.json");
  if (!text) return;
  auto state = json::parse(*text);
  if (!state) return;
  const json::Value* roots = state->find("electron-saved-workspace-roots");
  if (roots == nullptr || !roots->is_array()) return;
  for (const json::Value& root : roots->as_array()) {
    if (root.is_string()) add_codex_project(list, root.as_string(), std::nullopt);
  }
}

}  // namespace

std::optional<fs::path> codex_home() {
  const char* explicit_home = std::getenv("CODEX_HOME");
  if (explicit_home != nullptr && *explicit_home != '\0') return fs::path(explicit_home);
  // The user's profile folder of the original platform is HOME here.
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".codex";
  return std::nullopt;
}

std::optional<uint32_t> state_database_number(std::string_view name) {
  constexpr std::string_view prefix = "state_";
  constexpr std::string_view suffix = ".sqlite";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

Result<std::vector<records::Project>> read_codex_projects(const fs::path& home) {
  CodexProjectList list;
  if (auto database = newest_state_database(home)) {
    VELKA_TRY(read_state_database(*database, list));
  }
  add_saved_workspace_roots(home, list);
  return std::move(list.projects);
}

void add_codex_project(CodexProjectList& list, std::string_view folder,
                       std::optional<std::string_view> name) {
  bool is_folder = false;
  // The canonical form of a folder, with the prefixes shared by the list's
  // folders looked at once.
  auto canonical = list.folders.canonical(fs::path(std::string(folder)), &is_folder);
  if (!canonical || !is_folder) return;
  std::string path = workspace::folder_text(*canonical);
  if (!list.keys.insert(workspace::same_path_key(path)).second) return;
  std::string shown;
  if (name && !platform::trim_white_space(*name).empty()) {
    shown = platform::utf8_lossy(*name);
  } else if (fs::path last = canonical->filename(); !last.empty()) {
    shown = workspace::folder_text(last);
  } else {
    shown = path;
  }
  list.projects.push_back(records::Project{std::move(path), std::move(shown)});
}

}  // namespace velka::codex
