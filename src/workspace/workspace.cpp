#include "workspace/workspace.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "workspace/profile_data.hpp"

namespace velka::workspace {

namespace fs = std::filesystem;

namespace {

// Reads one project file; nullopt when it does not exist.
Result<std::optional<std::vector<records::Project>>> read_projects(const fs::path& path) {
  bool missing = false;
  auto text = platform::read_file(path, &missing);
  if (!text) {
    if (missing) return std::optional<std::vector<records::Project>>();
    return fail(text.error());
  }
  auto projects = records::projects_from_text(*text);
  if (!projects) return fail(projects.error());
  return std::optional<std::vector<records::Project>>(std::move(*projects));
}

}  // namespace

Result<std::shared_ptr<Workspace>> load_workspace(shell::App& app) {
  fs::path dir = VELKA_TRY(active_data_dir(app));
  auto ws = std::make_shared<Workspace>();
  ws->projects_file = dir / "projects.json";
  fs::path backup = dir / "projects.json.bak";
  std::vector<records::Project> projects;
  auto main = read_projects(ws->projects_file);
  if (main && *main) {
    projects = std::move(**main);
  } else if (main) {
    // No projects file: the backup's list, or an empty registry.
    auto saved = read_projects(backup);
    if (!saved) return fail("Projekt-Backup ist beschädigt: " + saved.error());
    if (*saved) projects = std::move(**saved);
  } else {
    auto saved = read_projects(backup);
    if (!saved) return fail("Projektliste ist beschädigt: " + main.error() + "; Backup: " + saved.error());
    if (!*saved) return fail("Projektliste ist beschädigt: " + main.error());
    projects = std::move(**saved);
  }
  *ws->projects.lock_ignoring_poison() = std::move(projects);
  return ws;
}

}  // namespace velka::workspace
