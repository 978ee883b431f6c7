#include "workspace/attachments.hpp"

#include <array>
#include <system_error>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unicode.hpp"
#include "records/profiles.hpp"
#include "workspace/profile_data.hpp"

namespace velka::workspace {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInProjectText = "Der Anhang liegt nicht im Projekt.";

// Whether the extension, with white space and leading dots removed and ASCII
// letters lower-cased, is one of the image extensions.
bool is_image_extension(std::string_view extension) {
  std::string_view trimmed = platform::trim_white_space(extension);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::array<std::string_view, 5> kImages = {"png", "jpg", "jpeg", "gif", "webp"};
  for (std::string_view image : kImages) {
    if (lower == image) return true;
  }
  return false;
}

}  // namespace

fs::path attachment_dir(const fs::path& project) {
  std::string profile = active_profile_id();
  if (profile == records::default_profile_id()) return project / ".velka/anhaenge";
  return project / ".velka/profiles" / profile / "anhaenge";
}

Result<fs::path> attachment_in_project(const fs::path& project, std::string_view path) {
  auto file = platform::canonical_path(fs::path(std::string(path)));
  if (!file) return fail("Datei nicht gefunden.");
  auto folder = platform::canonical_path(attachment_dir(project));
  if (!folder) return fail(kNotInProjectText);
  std::error_code ec;
  if (file->parent_path() != *folder || !fs::is_regular_file(*file, ec)) {
    return fail(kNotInProjectText);
  }
  return *file;
}

Result<std::vector<fs::path>> check_image_count(std::string_view project,
                                                const std::vector<std::string>& images) {
  if (images.size() > kMaxTurnImages) return fail("Höchstens 4 Bilder pro Nachricht.");
  std::vector<fs::path> checked;
  for (const std::string& image : images) {
    fs::path file = VELKA_TRY(attachment_in_project(fs::path(std::string(project)), image));
    if (!is_image_extension(file.extension().native())) {
      return fail("Nur PNG, JPG, GIF und WebP lassen sich anhängen.");
    }
    std::error_code ec;
    std::uintmax_t size = fs::file_size(file, ec);
    if (ec)
      return fail("Anhang konnte nicht gespeichert werden: " + platform::os_error_text(ec.value()));
    if (size > kMaxImageBytes) return fail("Das Bild ist größer als 5 MB.");
    checked.push_back(std::move(file));
  }
  return checked;
}

}  // namespace velka::workspace
