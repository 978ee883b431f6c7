/*
 * Loads, queries and extends the project registry held in one Workspace. load_workspace fills the
 * struct, and the other functions work on its folder paths and its locked list. Lookups compare
 * folders through same_path_key and search what project_list merges from the stored list and the
 * Codex CLI's record; the chats folder and the general workspace are matched before that, as
 * neither needs an entry in the list. project_add changes the list and projects.json under one
 * hold of the lock, so both keep the same content and order.
 */
#include "workspace/workspace.hpp"

#include <cstdlib>
#include <unordered_set>

#include "common/ascii.hpp"
#include "common/diag.hpp"
#include "json/write.hpp"
#include "platform/atomic_json.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"
#include "records/profiles.hpp"
#include "workspace/profile_data.hpp"

namespace velka::workspace {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotRegisteredText = "Projekt ist nicht in Velka registriert.";

// The system's temporary folder: TMPDIR, else /tmp.
fs::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

// Parsing happens inside the callback, so a file that can be read but not parsed is also reported
// to read_with_backup as failed. `projects` is assigned only after a successful parse.
Result<std::vector<records::Project>> load_project_file(const fs::path& projects_file) {
  std::vector<records::Project> projects;
  auto taken =
      platform::read_with_backup(projects_file, [&](std::string_view text) -> Result<void> {
        projects = VELKA_TRY(records::projects_from_text(text));
        return {};
      });
  if (taken) return projects;
  const platform::FallbackFailure& failure = taken.error();
  // `backup` is dereferenced unchecked here: this relies on a failure carrying at least one of the
  // two texts.
  if (!failure.target) return fail("Projekt-Backup ist beschädigt: " + *failure.backup);
  if (!failure.backup) return fail("Projektliste ist beschädigt: " + *failure.target);
  return fail("Projektliste ist beschädigt: " + *failure.target + "; Backup: " + *failure.backup);
}

// Candidates in order of preference. Only the default profile looks outside its data folder;
// another profile gets the single folder below its own, so chats of two profiles do not mix. The
// temporary folder is added without a condition, so the list is never empty.
std::vector<fs::path> chats_dir_candidates(shell::App& app, const fs::path& data_dir) {
  if (active_profile_id() != records::default_profile_id()) return {data_dir / "Chats"};
  std::vector<fs::path> candidates;
  if (auto documents = platform::documents_dir())
    candidates.push_back(*documents / "Velka" / "Chats");
  if (auto app_dir = app_data_dir(app)) candidates.push_back(*app_dir / "Chats");
  candidates.push_back(temp_dir() / "Velka" / "Chats");
  return candidates;
}

}  // namespace

// ---------------------------------------------------------------------------
// Folder texts

std::string folder_text(const fs::path& path) {
  return platform::utf8_lossy(path.native());
}

Result<fs::path> canonical_folder(const fs::path& path, bool* is_folder) {
  return platform::canonical_path(path, is_folder);
}

// Example: `\\?\UNC\srv\share\` becomes `//?/UNC/srv/share/`, then `//srv/share`. A text of
// slashes alone ends up empty, so `/` and the empty text compare equal.
std::string normalize_path(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  // Tested before the shorter prefix, which matches these texts too and would leave
  // `UNC/srv/share`.
  if (out.size() > 7 && out.starts_with("//?/UNC/")) {
    out.replace(0, 8, "//");
  } else if (out.starts_with("//?/")) {
    out.erase(0, 4);
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return ascii_iequals(normalize_path(a), normalize_path(b));
}

// Must fold exactly what same_path ignores, or the set in project_list and the direct comparisons
// would disagree. `C:\Work\` gives `c:/work`.
std::string same_path_key(std::string_view text) {
  std::string key = normalize_path(text);
  for (char& c : key) c = ascii_lower(c);
  return key;
}

// ---------------------------------------------------------------------------
// The registry

Result<std::vector<records::Project>> read_project_list(const fs::path& path) {
  std::string text = VELKA_TRY(platform::read_file(path));
  return records::projects_from_text(text);
}

fs::path chats_dir_from_candidates(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (!platform::create_dirs(candidate)) continue;
    if (auto canonical = canonical_folder(candidate)) return *canonical;
  }
  // back() on an empty vector is undefined, so no candidates means an empty path.
  if (candidates.empty()) return {};
  write_stderr_line(
      "Velka: Chatordner konnte nicht angelegt oder kanonisiert werden, verwende "
      "unkanonisierten Fallback-Pfad: " +
      folder_text(candidates.back()));
  return candidates.back();
}

Result<std::shared_ptr<Workspace>> load_workspace(shell::App& app,
                                                  std::optional<fs::path> default_codex_home,
                                                  ProjectReader read_codex_projects) {
  fs::path dir = VELKA_TRY(active_data_dir(app));
  VELKA_TRY(platform::create_dirs(dir));
  auto workspace = std::make_shared<Workspace>();
  workspace->projects_file = dir / "projects.json";
  // A list that cannot be loaded ends the start. Going on with an empty one would let the next
  // project_add write a file without the earlier projects.
  auto projects = VELKA_TRY(load_project_file(workspace->projects_file));
  workspace->chats_dir = chats_dir_from_candidates(chats_dir_candidates(app, dir));
  if (active_profile_id() == records::default_profile_id()) {
    workspace->codex_home = std::move(default_codex_home);
  } else {
    workspace->codex_home = VELKA_TRY(profile_agent_home(app, "codex"));
  }
  workspace->read_codex_projects = read_codex_projects;
  *workspace->projects.lock_ignoring_poison() = std::move(projects);
  return workspace;
}

// Derived from projects_file, so it follows the active profile's data folder. Only computes the
// path; callers that need the folder create it.
fs::path general_workspace_dir(const Workspace& workspace) {
  return workspace.projects_file.parent_path() / "Allgemein";
}

Result<std::vector<records::Project>> project_list(Workspace& workspace) {
  std::vector<records::Project> list;
  {
    // The copy is taken in a scope of its own, so the lock is released before the Codex CLI's
    // record is read.
    auto guard = VELKA_TRY(workspace.projects.lock());
    list = *guard;
  }
  if (!workspace.codex_home || !workspace.read_codex_projects) return list;
  // Read without the lock: the Codex CLI's database may keep us waiting.
  auto codex = workspace.read_codex_projects(*workspace.codex_home);
  if (!codex) {
    write_stderr_line("Velka: " + codex.error());
    return list;
  }
  std::unordered_set<std::string> listed;
  // Seeding the set with both special folders keeps a Codex project there from showing up as an
  // ordinary one.
  listed.insert(same_path_key(folder_text(workspace.chats_dir)));
  listed.insert(same_path_key(folder_text(general_workspace_dir(workspace))));
  for (const records::Project& project : list) listed.insert(same_path_key(project.path));
  for (records::Project& project : *codex) {
    // insert().second is false for a key already present. That drops Codex entries naming a
    // registered folder, such as `/home/a/Work/` beside `/home/a/work`, and also repeats within
    // the Codex list itself.
    if (listed.insert(same_path_key(project.path)).second) list.push_back(std::move(project));
  }
  return list;
}

Result<std::string> resolve_project(Workspace& workspace, std::string_view cwd) {
  std::string chats = folder_text(workspace.chats_dir);
  if (same_path(chats, cwd)) return chats;
  fs::path general_dir = general_workspace_dir(workspace);
  std::string general = folder_text(general_dir);
  if (same_path(general, cwd)) {
    VELKA_TRY(platform::create_dirs(general_dir));
    return general;
  }
  std::string key = same_path_key(cwd);
  for (records::Project& project : VELKA_TRY(project_list(workspace))) {
    // The text is moved out of the copy project_list returned, so the registry keeps its own.
    if (same_path_key(project.path) == key) return std::move(project.path);
  }
  return fail(kNotRegisteredText);
}

Result<std::optional<std::string>> resolve_optional_project(Workspace& workspace,
                                                            const std::optional<std::string>& cwd) {
  // An absent folder is a success without a value; a folder that is given but not registered is
  // still an error.
  if (!cwd) return std::optional<std::string>();
  return std::optional<std::string>(VELKA_TRY(resolve_project(workspace, *cwd)));
}

// Follows the same order as resolve_project. A failure to read the list is passed on as an error
// and does not count as "not registered".
Result<bool> registered_project(Workspace& workspace, std::string_view cwd) {
  if (same_path(folder_text(workspace.chats_dir), cwd)) return true;
  if (same_path(folder_text(general_workspace_dir(workspace)), cwd)) return true;
  std::string key = same_path_key(cwd);
  for (const records::Project& project : VELKA_TRY(project_list(workspace))) {
    if (same_path_key(project.path) == key) return true;
  }
  return false;
}

Result<records::Project> project_add(Workspace& workspace, std::string_view path) {
  bool folder = false;
  auto canonical = canonical_folder(fs::path(std::string(path)), &folder);
  if (!canonical) return fail("Projektordner nicht gefunden: " + canonical.error());
  if (!folder) return fail("Der Projektpfad ist kein Ordner.");
  std::string last = canonical->filename().native();
  // The display name is the last path component. The root folder has none, and a name that is not
  // UTF-8 is not usable as text; both get the fixed name.
  records::Project project{folder_text(*canonical),
                           !last.empty() && platform::is_valid_utf8(last) ? last : "Projekt"};

  // Held until the file is written: otherwise two calls could both miss the duplicate, or save
  // their lists in the wrong order.
  auto guard = VELKA_TRY(workspace.projects.lock());
  for (const records::Project& registered : *guard) {
    // Only the stored list is searched. A folder known just from the Codex CLI is therefore added,
    // and project_list then leaves out the Codex entry.
    if (ascii_iequals(registered.path, project.path)) return registered;
  }
  guard->push_back(project);
  auto saved = platform::write_atomic(workspace.projects_file,
                                      json::to_text(*guard, json::Layout::kIndented),
                                      platform::AtomicWrite::kMovedBackup);
  if (!saved) {
    // The list in memory holds the project only when the file does too.
    guard->pop_back();
    return fail(saved.error());
  }
  return project;
}

Result<records::Project> general_workspace(const Workspace& workspace) {
  fs::path dir = general_workspace_dir(workspace);
  VELKA_TRY(platform::create_dirs(dir));
  // The same text resolve_project answers for this folder, so data keyed by either agrees.
  return records::Project{folder_text(dir), "Velka Chat"};
}

records::Project chat_workspace(const Workspace& workspace) {
  return records::Project{folder_text(workspace.chats_dir), "Chats"};
}

}  // namespace velka::workspace
