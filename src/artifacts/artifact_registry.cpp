/*
 * Keeps the list of project files registered as artifacts and opens those files for preview or
 * display. The list lives in memory behind a lock and in artifacts.json; register_artifact_file is
 * where both change together. Callers' project names go through resolve_project, and paths through
 * project_file_path, which confines them to the project folder. Lookups by id repeat both steps on
 * the stored record, because folders and links may have changed since it was registered.
 * load_artifact_registry must run first, as the other functions work on the registry it returns.
 */
#include "artifacts/artifact_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ascii.hpp"
#include "common/ids.hpp"
#include "platform/atomic_json.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unicode.hpp"
#include "platform/unique_fd.hpp"
#include "workspace/images.hpp"
#include "workspace/profile_data.hpp"

namespace velka::artifacts {

namespace fs = std::filesystem;

namespace {

// Limits count bytes, not characters, so a path with umlauts reaches 300 sooner than its length
// suggests. A value equal to a limit is still accepted.
constexpr std::size_t kMaxRelativePathBytes = 300;
constexpr std::size_t kMaxContentBytes = 2'000'000;
constexpr std::size_t kMaxPreviewBytes = 200'000;

constexpr const char* kInvalidPathText = "Ungültiger Dateipfad.";
constexpr const char* kOutsidePathText = "Dateipfad muss innerhalb des Projekts liegen.";
constexpr const char* kInvalidNameText = "Ungültiger Dateiname.";
constexpr const char* kNotTextText = "Nur Textdateien können direkt angezeigt werden.";

// "C:" and what follows it: a drive prefix where a drive means something.
bool has_drive_prefix(std::string_view component) {
  // Only the first two bytes count: "C:notes.txt" has a drive prefix, "1:a" and "ab:c" do not.
  if (component.size() < 2 || component[1] != ':') return false;
  char letter = component[0];
  return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
}

// The plain names of a relative path, split at "/" and "\" (empty components
// between two separators or at the end are dropped), or the message of the
// first one that is not a plain name.
Result<std::vector<std::string_view>> plain_components(std::string_view relative) {
  // A leading separator has to be refused here: the loop drops empty parts, so "/etc/x" would
  // otherwise pass as "etc/x".
  if (relative.starts_with('/') || relative.starts_with('\\') || has_drive_prefix(relative)) {
    return fail(kOutsidePathText);
  }
  std::vector<std::string_view> parts;
  for (;;) {
    // "src\a//b.txt" yields "src", "a", an empty part that is dropped, and "b.txt". When no
    // separator is left, cut is npos and substr takes the whole rest. The parts are views into the
    // caller's text and must not outlive it.
    std::size_t cut = relative.find_first_of("/\\");
    std::string_view part = relative.substr(0, cut);
    if (part == "." || part == "..") return fail(kOutsidePathText);
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) return parts;
    relative.remove_prefix(cut + 1);
  }
}

// Whether anything stands at the path, looked up through links and without
// following them (so a dangling link counts).
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || ::stat(path.c_str(), &st) == 0;
}

// The last component of the path as a file name, when it is UTF-8.
Result<std::string> file_name_text(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || !platform::is_valid_utf8(name)) return fail(kInvalidNameText);
  return name;
}

// Creates the file only if nothing stands at the path yet and writes the bytes.
Result<void> create_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the existence test and the creation one step, so a file that appeared after
  // project_file_path looked is not overwritten. The mode 0666 is narrowed by the process's umask.
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return fail(platform::last_os_error_text());
  VELKA_TRY(platform::write_all(fd.get(), bytes));
  // Closed by hand because close can still report a failed write; release keeps the UniqueFd from
  // closing the descriptor a second time.
  if (::close(fd.release()) != 0) return fail(platform::last_os_error_text());
  return {};
}

// Fills the record by position, so the order must follow the fields of records::Artifact. The
// relative path is stored as the caller wrote it, separators included.
records::Artifact new_record(std::string project, std::string_view relative, std::string name) {
  return records::Artifact{uuid_v4(), std::move(project), std::string(relative), std::move(name)};
}

}  // namespace

Result<std::shared_ptr<ArtifactRegistry>> load_artifact_registry(shell::App& app) {
  fs::path dir = VELKA_TRY(workspace::active_data_dir(app));
  // Created before anything else so that a later write of the list finds its folder.
  VELKA_TRY(platform::create_dirs(dir));
  auto registry = std::make_shared<ArtifactRegistry>();
  registry->file = dir / "artifacts.json";
  std::vector<records::Artifact> list;
  auto read =
      platform::read_with_backup(registry->file, [&](std::string_view text) -> Result<void> {
        // Assigned only when the text parses, so a damaged file leaves no partial list behind.
        list = VELKA_TRY(records::artifacts_from_text(text));
        return {};
      });
  // When the backup was tried and failed too, its error is the one reported; otherwise that of the
  // main file.
  if (!read) return fail(read.error().backup ? *read.error().backup : *read.error().target);
  *registry->artifacts.lock_ignoring_poison() = std::move(list);
  return registry;
}

Result<records::Artifact> register_artifact_file(ArtifactRegistry& registry,
                                                 records::Artifact artifact) {
  // Held until the function returns, so two calls at once cannot both pass the duplicate test or
  // overwrite each other's entry.
  auto artifacts = VELKA_TRY(registry.artifacts.lock());
  for (const records::Artifact& listed : *artifacts) {
    // Letter case is ignored for ASCII: "Notes.md" and "notes.md" in the same project count as one
    // file.
    if (ascii_iequals(listed.project, artifact.project) &&
        ascii_iequals(listed.relative_path, artifact.relative_path)) {
      return fail("Datei ist bereits als Artefakt eingetragen.");
    }
  }
  // The new entry goes into a copy that is written to disk first. If the write fails, the list in
  // memory still matches the file.
  std::vector<records::Artifact> next = *artifacts;
  next.push_back(artifact);
  VELKA_TRY(platform::write_atomic(registry.file, records::artifacts_to_text(next),
                                   platform::AtomicWrite::kMovedBackup));
  *artifacts = std::move(next);
  return artifact;
}

// Turns a project and a relative path into a path inside the project, or fails. Plain text checks
// come first, then checks against the file system, since a path without ".." can still leave the
// project through a link.
Result<fs::path> project_file_path(std::string_view project, std::string_view relative,
                                   FileMustExist must_exist) {
  if (relative.empty() || relative.size() > kMaxRelativePathBytes) return fail(kInvalidPathText);
  // The system would take the name only up to a NUL: the file written would
  // not be the one recorded, which no later call could open.
  if (relative.find('\0') != std::string_view::npos) return fail(kInvalidPathText);
  std::vector<std::string_view> components = VELKA_TRY(plain_components(relative));
  // The root is made canonical so that it can be compared with the canonical paths below; a
  // project reached through a link would otherwise seem not to contain its own files.
  const fs::path root = VELKA_TRY(platform::canonical_path(fs::path(std::string(project))));
  if (components.empty()) return fail(kInvalidPathText);
  fs::path joined = root;
  for (std::string_view component : components) joined /= std::string(component);

  // Resolves links among the folders: if "docs" links to a folder elsewhere, "docs/a.md" has a
  // parent outside the root and is refused. The last component is left out because a new file does
  // not exist yet.
  const fs::path parent = VELKA_TRY(platform::canonical_path(joined.parent_path()));
  if (!platform::path_lies_inside(parent, root)) return fail("Datei verlässt das Projekt.");

  if (must_exist == FileMustExist::kNo) {
    // A dangling link counts as existing too, so a new file is never created through one. Nothing
    // is reserved here; the caller still has to create the file exclusively.
    if (something_at(joined)) return fail("Datei existiert bereits.");
    return joined;
  }
  bool is_folder = false;
  // The last component may itself be a link, so the file is resolved and tested against the root
  // once more. Folders, devices and pipes are refused with the same message as a missing file.
  fs::path file = VELKA_TRY(platform::canonical_path(joined, &is_folder));
  struct stat st {};
  if (!platform::path_lies_inside(file, root) || is_folder || ::stat(file.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return fail("Datei verlässt das Projekt oder fehlt.");
  }
  return file;
}

std::vector<records::Artifact> artifacts_of_project(const std::vector<records::Artifact>& artifacts,
                                                    std::string_view project) {
  std::vector<records::Artifact> out;
  for (const records::Artifact& artifact : artifacts) {
    // Uses the same ASCII case rule as the duplicate test, so a project's list shows every entry
    // that test would compare.
    if (ascii_iequals(artifact.project, project)) out.push_back(artifact);
  }
  return out;
}

Result<fs::path> artifact_file_path(ArtifactRegistry& registry, workspace::Workspace& workspace,
                                    std::string_view id) {
  // A copy, so that the lock is released before the project is resolved and the disk is touched.
  std::optional<records::Artifact> found;
  {
    auto artifacts = VELKA_TRY(registry.artifacts.lock());
    for (const records::Artifact& artifact : *artifacts) {
      if (artifact.id == id) {
        found = artifact;
        break;
      }
    }
  }
  if (!found) return fail("Artefakt nicht gefunden.");
  std::string project = VELKA_TRY(workspace::resolve_project(workspace, found->project));
  return project_file_path(project, found->relative_path, FileMustExist::kYes);
}

Result<std::vector<records::Artifact>> artifact_list(ArtifactRegistry& registry,
                                                     workspace::Workspace& workspace,
                                                     std::string_view project) {
  // Resolved before locking, which keeps the lock short and compares the same form of the project
  // that is stored at registration.
  std::string resolved = VELKA_TRY(workspace::resolve_project(workspace, project));
  auto artifacts = VELKA_TRY(registry.artifacts.lock());
  return artifacts_of_project(*artifacts, resolved);
}

Result<records::Artifact> artifact_create(ArtifactRegistry& registry,
                                          workspace::Workspace& workspace, std::string_view project,
                                          std::string_view relative, std::string_view content) {
  // Checked before anything touches the disk: 2,000,000 bytes pass, 2,000,001 fail.
  if (content.size() > kMaxContentBytes) return fail("Artefakt ist zu groß.");
  std::string resolved = VELKA_TRY(workspace::resolve_project(workspace, project));
  fs::path path = VELKA_TRY(project_file_path(resolved, relative, FileMustExist::kNo));
  // The name is validated before the file is created, so a bad name leaves nothing behind.
  std::string name = VELKA_TRY(file_name_text(path));
  VELKA_TRY(create_new_file(path, content));
  auto registered = register_artifact_file(registry, new_record(resolved, relative, name));
  // Removing the file is right only because create_new_file has just made it: it never opens an
  // existing one, so no earlier file of the user is deleted.
  if (!registered) ::unlink(path.c_str());
  return registered;
}

Result<records::Artifact> artifact_register(ArtifactRegistry& registry,
                                            workspace::Workspace& workspace,
                                            std::string_view project, std::string_view relative) {
  std::string resolved = VELKA_TRY(workspace::resolve_project(workspace, project));
  fs::path path = VELKA_TRY(project_file_path(resolved, relative, FileMustExist::kYes));
  // The name comes from the resolved path, the record's relative path from the caller. For a link
  // "a.md" to "b.md" the entry is named "b.md" but still points to "a.md".
  std::string name = VELKA_TRY(file_name_text(path));
  return register_artifact_file(registry, new_record(resolved, relative, name));
}

Result<std::string> artifact_preview(ArtifactRegistry& registry, workspace::Workspace& workspace,
                                     std::string_view id) {
  fs::path path = VELKA_TRY(artifact_file_path(registry, workspace, id));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(platform::last_os_error_text());
  // Tested before reading so that a huge file is not loaded just to be refused; the cast avoids
  // comparing a signed size with an unsigned limit.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPreviewBytes) {
    return fail("Datei ist für die Vorschau zu groß.");
  }
  auto text = platform::read_file_capped(path, kMaxPreviewBytes);
  // A failed read and bytes that are not UTF-8 give the same message.
  if (!text || !platform::is_valid_utf8(*text)) return fail(kNotTextText);
  // A file that grew after the size was taken is as much too large.
  if (text->size() > kMaxPreviewBytes) return fail("Datei ist für die Vorschau zu groß.");
  // Moves the text into the result instead of copying up to 200,000 bytes.
  return std::move(*text);
}

Result<std::string> artifact_image_path(ArtifactRegistry& registry, workspace::Workspace& workspace,
                                        std::string_view id) {
  fs::path path = VELKA_TRY(artifact_file_path(registry, workspace, id));
  // Only the path is looked at, not the content, so this does not prove that the file holds a
  // readable image.
  if (!workspace::is_image_extension(path.native())) return fail("Dieses Artefakt ist kein Bild.");
  return workspace::folder_text(path);
}

}  // namespace velka::artifacts
