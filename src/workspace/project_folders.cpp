#include "workspace/project_folders.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "common/ascii.hpp"
#include "common/html.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace velka::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxSubfolderComponents = 16;

constexpr const char* kNameShapeText =
    "Projektname muss 1 bis 64 Zeichen haben und darf nicht mit Leerzeichen oder Punkt enden.";
constexpr const char* kNameCharactersText = "Projektname enthält unzulässige Zeichen.";
constexpr const char* kReservedNameText = "Dieser Projektname ist unter Windows reserviert.";
constexpr const char* kRustNameText =
    "Rust-Projektnamen dürfen nur Buchstaben, Zahlen, - und _ enthalten.";
constexpr const char* kLeavesProjectText = "Der Pfad verlässt das Projekt.";
constexpr const char* kFolderFailedText = "Projektordner konnte nicht angelegt werden: ";
constexpr const char* kCargoFailedText = "Rust-Projekt konnte nicht erstellt werden: ";

bool is_forbidden_character(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
}

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 in any ASCII case.
bool is_device_name(std::string_view stem) {
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (ascii_iequals(stem, device)) return true;
  }
  return stem.size() == 4 && (ascii_istarts_with(stem, "COM") || ascii_istarts_with(stem, "LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool is_rust_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Whether anything, a dangling link included, stands at the path.
bool something_at(const fs::path& path, struct stat* st = nullptr) {
  struct stat ignored {};
  return ::lstat(path.c_str(), st != nullptr ? st : &ignored) == 0;
}

// One new folder; its parent must exist. Permissions as for any folder the
// user makes (the umask applies): a project is the user's own work, not the
// program's private data.
Result<void> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return fail(platform::last_os_error_text());
  return {};
}

std::string web_template(std::string_view name) {
  std::string escaped = escape_html(name);
  return "<!doctype html>\n"
         "<html lang=\"de\">\n"
         "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
         "initial-scale=1\"><title>" +
         escaped +
         "</title></head>\n"
         "<body><h1>" +
         escaped +
         "</h1></body>\n"
         "</html>\n";
}

// cargo, found on PATH, in the program's environment and working folder, with
// no input and no time limit.
Result<void> run_cargo_new(std::string_view name, const fs::path& target) {
  platform::SpawnOptions options;
  options.argv = {"cargo", "new",    "--bin",           "--vcs",
                  "none",  "--name", std::string(name), target.native()};
  options.stdin_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  if (!child) {
    return fail("Rust-Projekt konnte nicht erstellt werden. Ist Cargo installiert? " +
                child.error());
  }
  platform::ChildOutput out = platform::read_child_output(child->take_stdout());
  platform::ChildOutput err = platform::read_child_output(child->take_stderr());
  platform::ExitStatus status = child->wait();
  out.join();
  std::string error_output = platform::utf8_lossy(err.join());
  // A cargo ended by a signal has failed as much as one that exited with a code.
  if (!status.success()) {
    return fail(kCargoFailedText + std::string(platform::trim_white_space(error_output)));
  }
  return {};
}

std::vector<std::string_view> split_components(std::string_view relative) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t cut = relative.find_first_of("/\\");
    parts.push_back(relative.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    relative.remove_prefix(cut + 1);
  }
}

}  // namespace

Result<void> validate_project_name(std::string_view name, records::ProjectKind kind) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == ".." ||
      name.ends_with(' ') || name.ends_with('.') ||
      platform::trim_white_space(name).size() != name.size()) {
    return fail(kNameShapeText);
  }
  for (std::size_t pos = 0; pos < name.size();) {
    platform::Utf8Step step = platform::decode_utf8(name, pos);
    if (is_forbidden_character(step.scalar)) return fail(kNameCharactersText);
    pos += step.length;
  }
  if (is_device_name(name.substr(0, name.find('.')))) return fail(kReservedNameText);
  if (kind == records::ProjectKind::kRustCli) {
    for (char c : name) {
      if (!is_rust_name_character(c)) return fail(kRustNameText);
    }
  }
  return {};
}

Result<records::Project> create_project(Workspace& workspace, std::string_view parent,
                                        std::string_view name, records::ProjectKind kind) {
  VELKA_TRY(validate_project_name(name, kind));
  // Decided on the text alone: a relative parent would depend on the
  // program's working folder.
  if (!parent.starts_with('/')) return fail("Bitte einen vollständigen Zielpfad wählen.");
  bool is_folder = false;
  auto canonical = canonical_folder(fs::path(std::string(parent)), &is_folder);
  if (!canonical) return fail("Zielordner nicht gefunden: " + canonical.error());
  if (!is_folder) return fail("Der Zielpfad ist kein Ordner.");
  fs::path target = *canonical / std::string(name);
  if (something_at(target)) return fail("Ein Projekt mit diesem Namen ist bereits vorhanden.");

  switch (kind) {
    case records::ProjectKind::kEmpty:
      if (auto made = make_folder(target); !made) return fail(kFolderFailedText + made.error());
      break;
    case records::ProjectKind::kRustCli:
      VELKA_TRY(run_cargo_new(name, target));
      break;
    case records::ProjectKind::kWeb:
      if (auto made = make_folder(target); !made) return fail(kFolderFailedText + made.error());
      if (auto written = platform::write_file(target / "index.html", web_template(name), 0666);
          !written) {
        return fail(
            "Projektordner wurde angelegt, aber die Web-Vorlage konnte nicht geschrieben werden: " +
            written.error());
      }
      break;
  }
  if (!platform::is_valid_utf8(target.native())) {
    return fail("Projektpfad enthält ungültige Zeichen.");
  }
  return project_add(workspace, target.native());
}

Result<std::string> project_subfolder_create(Workspace& workspace, std::string_view project,
                                             std::string_view relative) {
  std::string resolved = VELKA_TRY(resolve_project(workspace, project));
  const fs::path root = VELKA_TRY(canonical_folder(resolved));
  std::vector<std::string_view> components = split_components(relative);
  if (components.size() > kMaxSubfolderComponents) return fail("Ungültiger Unterordner.");
  for (std::string_view component : components) {
    VELKA_TRY(validate_project_name(component, records::ProjectKind::kEmpty));
  }
  fs::path current = root;
  for (std::string_view component : components) {
    current /= std::string(component);
    struct stat st {};
    if (!something_at(current, &st)) {
      VELKA_TRY(make_folder(current));
      continue;
    }
    // A folder that is no link, below a canonical folder, is its own canonical
    // form: the name rule leaves no `.`, `..` or separator in a component.
    if (S_ISDIR(st.st_mode)) continue;
    bool is_folder = false;
    current = VELKA_TRY(canonical_folder(current, &is_folder));
    if (!is_folder || !platform::path_lies_inside(current, root)) return fail(kLeavesProjectText);
  }
  return folder_text(current);
}

}  // namespace velka::workspace
