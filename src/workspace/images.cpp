#include "workspace/images.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/ascii.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unicode.hpp"

namespace velka::workspace {

namespace {

constexpr std::string_view kUnsupported = "Keine unterstützte Bilddatei.";
constexpr std::string_view kNotFound = "Datei nicht gefunden.";
constexpr std::string_view kTooLarge = "Das Bild ist größer als 25 MB.";
constexpr std::string_view kReadFailed = "Bild konnte nicht gelesen werden: ";

constexpr std::string_view kImageExtensions[] = {"png",  "jpg", "jpeg", "gif",
                                                 "webp", "svg", "bmp",  "ico"};

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

std::string failed(std::string_view prefix, std::string_view detail) {
  std::string out(prefix);
  out.append(detail);
  return out;
}

}  // namespace

std::optional<std::string_view> file_name_of(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!path.ends_with("/.")) break;
    path.remove_suffix(2);
  }
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_image_extension(std::string_view path) {
  auto name = file_name_of(path);
  if (!name || !platform::is_valid_utf8(*name)) return false;
  auto extension = extension_of(*name);
  if (!extension) return false;
  for (std::string_view known : kImageExtensions) {
    if (ascii_iequals(*extension, known)) return true;
  }
  return false;
}

Result<std::string> read_image_file(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    return fail(std::string(kUnsupported));
  }
  if (!is_image_extension(path)) return fail(std::string(kUnsupported));
  // A NUL would cut the name short at the system call; such a name is no file.
  if (path.find('\0') != std::string_view::npos) {
    return fail(failed(kReadFailed, platform::os_error_text(EINVAL)));
  }
  std::string file(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(std::string(kNotFound));
    return fail(failed(kReadFailed, platform::last_os_error_text()));
  }
  if (S_ISDIR(st.st_mode)) return fail(std::string(kNotFound));
  // Only a regular file whose own name, where links lead, is an image's: a
  // link "img.png" to a text file, a pipe or a device is no image.
  if (!S_ISREG(st.st_mode)) return fail(std::string(kUnsupported));
  auto target = platform::canonical_path(file);
  if (!target) return fail(failed(kReadFailed, target.error()));
  if (!is_image_extension(target->native())) return fail(std::string(kUnsupported));
  if (static_cast<std::uint64_t>(st.st_size) > kImageReadLimit) return fail(std::string(kTooLarge));
  auto bytes = platform::read_file_capped(file, kImageReadLimit);
  if (!bytes) return fail(failed(kReadFailed, bytes.error()));
  // The file grew after it was measured.
  if (bytes->size() > kImageReadLimit) return fail(std::string(kTooLarge));
  return std::move(*bytes);
}

}  // namespace velka::workspace
