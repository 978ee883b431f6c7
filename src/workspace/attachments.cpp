#include "workspace/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "common/ascii.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unicode.hpp"
#include "platform/unique_fd.hpp"
#include "records/profiles.hpp"
#include "workspace/images.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/workspace.hpp"

namespace velka::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidProject = "Ungültiger Projektpfad.";
constexpr std::string_view kOnlyImages = "Nur PNG, JPG, GIF und WebP lassen sich anhängen.";
constexpr std::string_view kImageTooLarge = "Das Bild ist größer als 5 MB.";
constexpr std::string_view kFileTooLarge = "Die Datei ist größer als 20 MB.";
constexpr std::string_view kNotFound = "Datei nicht gefunden.";
constexpr std::string_view kNotInProject = "Der Anhang liegt nicht im Projekt.";
constexpr std::string_view kInvalidName = "Ungültiger Dateiname.";
constexpr std::string_view kNetworkPath =
    "Netzwerkpfade und Netzlaufwerke lassen sich nicht anhängen.";
constexpr std::string_view kRelativePath = "Relative Pfade lassen sich nicht anhängen.";
constexpr std::string_view kTooManyImages = "Höchstens 4 Bilder pro Nachricht.";
constexpr std::string_view kUnreachable = "Projektordner ist nicht erreichbar: ";

constexpr std::string_view kAttachmentImageExtensions[] = {"png", "jpg", "jpeg", "gif", "webp"};

std::string attachment_failed(std::string_view detail) {
  std::string out(kAttachmentFailed);
  out.append(detail);
  return out;
}

bool is_attachment_image_extension(std::string_view lowered) {
  for (std::string_view known : kAttachmentImageExtensions) {
    if (lowered == known) return true;
  }
  return false;
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The relative parts of the attachment folder below the project, in order.
std::vector<std::string> attachment_parts(std::string_view profile_id) {
  if (profile_id == records::default_profile_id()) return {".velka", "anhaenge"};
  return {".velka", "profiles", std::string(profile_id), "anhaenge"};
}

uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 counts as 1970.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// The size limit of a file by its name (an image extension or not) and the
// message for a file above it.
struct FileLimit {
  uint64_t bytes;
  std::string too_large;
};

FileLimit file_limit(std::string_view name) {
  auto extension = extension_of(name);
  if (extension && is_attachment_image_extension(ascii_lower(*extension))) {
    return {kImageAttachmentLimit, std::string(kImageTooLarge)};
  }
  return {kFileAttachmentLimit, std::string(kFileTooLarge)};
}

// Removes the file this call created, and nothing that took its name since.
void remove_created(const fs::path& path, const struct stat& created) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return;
  if (now.st_dev == created.st_dev && now.st_ino == created.st_ino) ::unlink(path.c_str());
}

// The attachment folder as the project's canonical folder and the parts give
// it: the folder the program writes to, with no link on the way.
Result<fs::path> plain_attachment_dir(const fs::path& project) {
  fs::path canonical = VELKA_TRY(canonical_folder(project));
  return attachment_dir(canonical);
}

// The percent-decoded bytes of a header (a "+" stays a "+") when they form
// UTF-8 text.
std::optional<std::string> decode_upload_header(std::string_view header) {
  std::string out;
  out.reserve(header.size());
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] != '%') {
      out.push_back(header[i]);
      continue;
    }
    if (header.size() - i < 3) return std::nullopt;
    int high = hex_digit_value(header[i + 1]);
    int low = hex_digit_value(header[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!platform::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

Result<std::string> parse_upload_project(std::string_view header) {
  auto decoded = decode_upload_header(header);
  if (!decoded) return fail(std::string(kInvalidProject));
  return std::move(*decoded);
}

Result<std::string> parse_upload_name(std::string_view header) {
  auto name = decode_upload_header(header);
  // A control character would also break the note that lists the attachment.
  auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find('/') != std::string::npos || std::ranges::any_of(*name, control)) {
    return fail(std::string(kInvalidName));
  }
  return std::move(*name);
}

Result<std::string> classify_attachment(std::string_view extension) {
  std::string_view text = platform::trim_white_space(extension);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  std::string lowered = ascii_lower(text);
  if (!is_attachment_image_extension(lowered)) return fail(std::string(kOnlyImages));
  return lowered;
}

Result<fs::path> attachment_project(Workspace& workspace, std::string_view cwd) {
  std::string resolved = VELKA_TRY(resolve_project(workspace, cwd));
  auto canonical = canonical_folder(resolved);
  if (!canonical) return fail(std::string(kUnreachable) + canonical.error());
  return std::move(*canonical);
}

fs::path attachment_dir(const fs::path& project, std::string_view profile_id) {
  fs::path dir = project;
  for (const std::string& part : attachment_parts(profile_id)) dir /= part;
  return dir;
}

fs::path attachment_dir(const fs::path& project) {
  return attachment_dir(project, active_profile_id());
}

Result<fs::path> ensure_attachment_dir(const fs::path& project) {
  // Each part is created and then opened without following links, so that a
  // link planted in the project (a cloned `.velka`, say) cannot send the
  // attachments to a folder outside it.
  platform::UniqueFd dir(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(attachment_failed(platform::last_os_error_text()));
  fs::path folder = project;
  for (const std::string& part : attachment_parts(active_profile_id())) {
    if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(attachment_failed(platform::last_os_error_text()));
    }
    platform::UniqueFd next(
        ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int error = errno;
      struct stat st {};
      // A link to a folder is refused as a link, not as "no folder".
      if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        error = ELOOP;
      }
      return fail(attachment_failed(platform::os_error_text(error)));
    }
    dir = std::move(next);
    folder /= part;
  }
  struct stat st {};
  if (::fstatat(dir.get(), ".gitignore", &st, 0) != 0) {
    // An exclusive create neither overwrites a `.gitignore` that a parallel
    // save just wrote nor follows a dangling link of that name.
    platform::UniqueFd file(::openat(dir.get(), ".gitignore",
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) {
      if (errno != EEXIST) return fail(attachment_failed(platform::last_os_error_text()));
    } else if (auto written = platform::write_all(file.get(), "*\n"); !written) {
      return fail(attachment_failed(written.error()));
    }
  }
  return folder;
}

Result<fs::path> attachment_in_project(const fs::path& project, std::string_view path) {
  if (has_nul(path)) return fail(std::string(kNotFound));
  auto canonical = platform::canonical_path(fs::path(path));
  if (!canonical) return fail(std::string(kNotFound));
  auto folder = platform::canonical_path(attachment_dir(project));
  if (!folder) return fail(std::string(kNotInProject));
  // A folder reached through a link is not the project's own.
  auto plain = plain_attachment_dir(project);
  if (!plain || *plain != *folder) return fail(std::string(kNotInProject));
  struct stat st {};
  if (canonical->parent_path() != *folder || ::stat(canonical->c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return fail(std::string(kNotInProject));
  }
  return std::move(*canonical);
}

Result<std::vector<fs::path>> check_image_count(std::string_view project,
                                                const std::vector<std::string>& images) {
  if (images.size() > kMaxTurnImages) return fail(std::string(kTooManyImages));
  std::vector<fs::path> out;
  out.reserve(images.size());
  for (const std::string& image : images) {
    fs::path canonical = VELKA_TRY(attachment_in_project(fs::path(project), image));
    std::string name = canonical.filename().string();
    VELKA_TRY(classify_attachment(extension_of(name).value_or("")));
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) {
      return fail(attachment_failed(platform::last_os_error_text()));
    }
    if (static_cast<uint64_t>(st.st_size) > kImageAttachmentLimit) {
      return fail(std::string(kImageTooLarge));
    }
    out.push_back(std::move(canonical));
  }
  return out;
}

std::string attachment_time_text(uint64_t seconds) {
  uint64_t days = seconds / 86400;
  uint64_t of_day = seconds % 86400;
  // Days to a proleptic Gregorian date, counted in 400-year eras from
  // 1 March 0000 so that the leap day ends each year.
  uint64_t z = days + 719468;
  uint64_t era = z / 146097;
  uint64_t day_of_era = z - era * 146097;
  uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  uint64_t mp = (5 * day_of_year + 2) / 153;
  uint64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu_%02llu%02llu%02llu",
                static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                static_cast<unsigned long long>(day),
                static_cast<unsigned long long>(of_day / 3600),
                static_cast<unsigned long long>(of_day / 60 % 60),
                static_cast<unsigned long long>(of_day % 60));
  return text;
}

Result<fs::path> write_unique_attachment(const fs::path& folder, std::string_view suffix,
                                         std::string_view bytes, uint64_t seconds) {
  const std::string stamp = attachment_time_text(seconds);
  for (int number = 1; number <= 999; ++number) {
    fs::path path = folder / (stamp + "-" + std::to_string(number) + std::string(suffix));
    platform::UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
      if (errno == EEXIST) continue;
      return fail(attachment_failed(platform::last_os_error_text()));
    }
    struct stat created {};
    ::fstat(file.get(), &created);
    auto written = platform::write_all(file.get(), bytes);
    if (written && ::close(file.release()) != 0) written = fail(platform::last_os_error_text());
    if (!written) {
      // A half-written copy would pass for a whole attachment.
      file.reset();
      remove_created(path, created);
      return fail(attachment_failed(written.error()));
    }
    return path;
  }
  return fail(attachment_failed("zu viele Anhänge in derselben Sekunde"));
}

Result<fs::path> save_image_attachment(const fs::path& project, std::string_view extension,
                                       std::string_view bytes) {
  std::string normalized = VELKA_TRY(classify_attachment(extension));
  if (bytes.empty()) return fail(attachment_failed("keine Bilddaten"));
  if (bytes.size() > kImageAttachmentLimit) return fail(std::string(kImageTooLarge));
  fs::path folder = VELKA_TRY(ensure_attachment_dir(project));
  return write_unique_attachment(folder, "." + normalized, bytes, now_seconds());
}

Result<fs::path> import_attachment(const fs::path& project, std::string_view path) {
  // The system would read the name only up to a NUL and open another file.
  if (has_nul(path)) return fail(attachment_failed(platform::os_error_text(EINVAL)));
  // Only absolute local paths; a backslash at the start, or two separators,
  // name a share or a long-form path, which stay refused.
  bool windows_form = !path.empty() && path[0] == '\\';
  bool share = path.size() >= 2 && (path[1] == '/' || path[1] == '\\');
  if (windows_form || (!path.empty() && path[0] == '/' && share)) {
    return fail(std::string(kNetworkPath));
  }
  if (path.empty() || path[0] != '/') return fail(std::string(kRelativePath));
  auto name = file_name_of(path);
  if (!name || !platform::is_valid_utf8(*name)) return fail(std::string(kInvalidName));
  const auto [limit, too_large] = file_limit(*name);

  std::string file(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(std::string(kNotFound));
    return fail(attachment_failed(platform::last_os_error_text()));
  }
  // Only a regular file, where links lead: a pipe, a device or a file of the
  // kernel's own (the program's environment in /proc, say) is no document.
  if (!S_ISREG(st.st_mode) || platform::on_kernel_file_system(file)) {
    return fail(std::string(kNotFound));
  }
  if (static_cast<uint64_t>(st.st_size) > limit) return fail(too_large);
  if (auto canonical = platform::canonical_path(file)) {
    const std::string& text = canonical->native();
    if (text.empty() || text[0] != '/' || text.starts_with("//")) {
      return fail(std::string(kNetworkPath));
    }
  }
  auto bytes = platform::read_file_capped(file, limit);
  if (!bytes) return fail(attachment_failed(bytes.error()));
  if (bytes->size() > limit) return fail(too_large);  // it grew after it was measured
  fs::path folder = VELKA_TRY(ensure_attachment_dir(project));
  return write_unique_attachment(folder, "-" + std::string(*name), *bytes, now_seconds());
}

Result<fs::path> save_named_attachment(const fs::path& project, std::string_view name,
                                       std::string_view bytes) {
  const auto [limit, too_large] = file_limit(name);
  if (bytes.size() > limit) return fail(too_large);
  fs::path folder = VELKA_TRY(ensure_attachment_dir(project));
  return write_unique_attachment(folder, "-" + std::string(name), bytes, now_seconds());
}

Result<void> discard_attachment(const fs::path& project, std::string_view path) {
  fs::path canonical = VELKA_TRY(attachment_in_project(project, path));
  if (ascii_lower(canonical.filename().native()) == ".gitignore") {
    return fail(std::string(kInvalidName));
  }
  if (::unlink(canonical.c_str()) != 0) {
    return fail(attachment_failed(platform::last_os_error_text()));
  }
  return {};
}

}  // namespace velka::workspace
