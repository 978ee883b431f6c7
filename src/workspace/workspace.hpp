#pragma once
// The project registry: the folders the user registered (projects.json in the
// active data folder), the chats folder, the general workspace `Allgemein`
// beside projects.json, and the Codex CLI's own projects. It is the one place
// that decides whether a folder is a project: every project-scoped command
// keys its data by the text resolve_project answers.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "records/projects.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {

// Reads another program's record of its projects from that program's home
// folder. The Codex CLI's reader belongs to the codex subsystem, above this
// one, so the program's start hands it over.
using ProjectReader = Result<std::vector<records::Project>> (*)(const std::filesystem::path& home);

struct Workspace {
  std::filesystem::path projects_file;
  // Fixed at start (created and in canonical form unless every candidate failed).
  std::filesystem::path chats_dir;
  // The Codex CLI's home folder whose projects are listed too; none when it
  // cannot be determined.
  std::optional<std::filesystem::path> codex_home;
  // Reads the Codex CLI's projects in `codex_home`; none lists none.
  ProjectReader read_codex_projects = nullptr;
  // In registration order; only grows while the program runs.
  PoisonMutex<std::vector<records::Project>> projects;
};

// ---------------------------------------------------------------------------
// Folder texts and their comparison

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string folder_text(const std::filesystem::path& path);

// The canonical form of a folder: the absolute path with links, `.` and `..`
// resolved by the system; the system's text when the path does not exist.
// `is_folder`, when given, says whether it names a folder at all.
Result<std::filesystem::path> canonical_folder(const std::filesystem::path& path,
                                               bool* is_folder = nullptr);

// The comparison form of a folder text: backslashes become slashes, the
// long-path prefixes `//?/UNC/` (to `//`) and `//?/` are dropped, and trailing
// slashes are removed. Nothing else is rewritten.
std::string normalize_path(std::string_view text);

// Whether two folder texts name the same folder: equal comparison forms when
// ASCII letters are taken without case (other letters are compared exactly).
bool same_path(std::string_view a, std::string_view b);

// A key equal for exactly the texts that same_path finds equal, for sets.
std::string same_path_key(std::string_view text);

// ---------------------------------------------------------------------------
// The registry

// Reads projects.json (falling back to projects.json.bak), settles the chats
// folder and the Codex home of the active profile: `default_codex_home` for
// the default profile, the profile's own agent home otherwise.
Result<std::shared_ptr<Workspace>> load_workspace(
    shell::App& app, std::optional<std::filesystem::path> default_codex_home,
    ProjectReader read_codex_projects);

// The first candidate that can be created and canonicalised; when none can,
// the last candidate as given, reported by one diagnostic line.
std::filesystem::path chats_dir_from_candidates(
    const std::vector<std::filesystem::path>& candidates);

// One project file (projects.json or its backup).
Result<std::vector<records::Project>> read_project_list(const std::filesystem::path& path);

std::filesystem::path general_workspace_dir(const Workspace& workspace);

// Registered projects, then the Codex CLI's projects that name no folder
// listed before them, the chats folder or the general workspace. A failure of
// the Codex CLI's record is one diagnostic line, not an error.
Result<std::vector<records::Project>> project_list(Workspace& workspace);

// The registry's own text for the folder `cwd`, or "Projekt ist nicht in
// Velka registriert.". Resolving the general workspace creates it.
Result<std::string> resolve_project(Workspace& workspace, std::string_view cwd);
// resolve_project for a folder that may be absent (no project open).
Result<std::optional<std::string>> resolve_optional_project(Workspace& workspace,
                                                            const std::optional<std::string>& cwd);

// Whether `cwd` names the chats folder, the general workspace or a listed
// project; creates nothing.
Result<bool> registered_project(Workspace& workspace, std::string_view cwd);

// Registers an existing folder, or answers the stored project when its
// canonical text is registered already (ASCII letters without case).
Result<records::Project> project_add(Workspace& workspace, std::string_view path);

// The general workspace ("Velka Chat"), created when missing.
Result<records::Project> general_workspace(const Workspace& workspace);
// The chats folder ("Chats").
records::Project chat_workspace(const Workspace& workspace);

}  // namespace velka::workspace
