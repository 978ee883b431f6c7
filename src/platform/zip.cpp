#include "platform/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/dynamic_library.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace velka::platform {

namespace {

// libarchive (with its compression libraries) is opened at the first archive
// a feature reads.
#define VELKA_ARCHIVE_FUNCTIONS(X)    \
  X(archive_read_new)                 \
  X(archive_read_free)                \
  X(archive_read_support_format_zip)  \
  X(archive_read_support_format_tar)  \
  X(archive_read_support_filter_gzip) \
  X(archive_read_open_memory)         \
  X(archive_read_open_filename)       \
  X(archive_read_next_header)         \
  X(archive_read_data)                \
  X(archive_error_string)             \
  X(archive_entry_pathname_utf8)      \
  X(archive_entry_pathname)           \
  X(archive_entry_filetype)           \
  X(archive_entry_hardlink)           \
  X(archive_entry_perm)               \
  X(archive_entry_size_is_set)        \
  X(archive_entry_size)
VELKA_ARCHIVE_FUNCTIONS(VELKA_LIBRARY_FUNCTION)

VELKA_LIBRARY_BINDER(bind_archive, "libarchive.so.13", VELKA_ARCHIVE_FUNCTIONS)

// A missing library fails every opening of an archive with the loader's
// reason.
Result<void> archive_ready() {
  static std::once_flag once;
  static Result<void> ready;
  std::call_once(once, [] {
    ready = bind_archive();
    if (!ready) {
      ready = fail("libarchive konnte nicht geladen werden: " + ready.error());
    }
  });
  return ready;
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr && *text != '\0' ? text : "ZIP-Archiv nicht lesbar";
}

}  // namespace

struct ZipReader::State {
  archive* a = nullptr;
  ~State() {
    if (a != nullptr) archive_read_free(a);
  }
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(std::string_view bytes) {
  VELKA_TRY(archive_ready());
  auto state = std::make_unique<State>();
  state->a = archive_read_new();
  if (state->a == nullptr) return fail("ZIP-Leser nicht verfügbar");
  // Only ZIP, read through its central directory (the memory source can
  // seek), so that the declared sizes are the directory's.
  archive_read_support_format_zip(state->a);
  if (archive_read_open_memory(state->a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(archive_text(state->a));
  }
  return ZipReader(std::move(state));
}

Result<ZipReader> ZipReader::open_tar_gz_file(const std::filesystem::path& file) {
  VELKA_TRY(archive_ready());
  auto state = std::make_unique<State>();
  state->a = archive_read_new();
  if (state->a == nullptr) return fail("Archivleser nicht verfügbar");
  archive_read_support_filter_gzip(state->a);
  archive_read_support_format_tar(state->a);
  if (archive_read_open_filename(state->a, file.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(archive_text(state->a));
  }
  return ZipReader(std::move(state));
}

Result<std::optional<ZipEntry>> ZipReader::next() {
  archive_entry* entry = nullptr;
  int status = archive_read_next_header(state_->a, &entry);
  if (status == ARCHIVE_EOF) return std::optional<ZipEntry>();
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return fail(archive_text(state_->a));
  ZipEntry out;
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  out.name = name != nullptr ? name : "";
  out.folder = archive_entry_filetype(entry) == AE_IFDIR || out.name.ends_with('/') ||
               out.name.ends_with('\\');
  // A tar's hard link is stored as a plain file that names another entry.
  out.regular_file = archive_entry_filetype(entry) == AE_IFREG && !out.folder &&
                     archive_entry_hardlink(entry) == nullptr;
  out.permissions = static_cast<unsigned>(archive_entry_perm(entry)) & 07777u;
  if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
    out.declared_size = static_cast<uint64_t>(archive_entry_size(entry));
  }
  return out;
}

Result<void> ZipReader::extract_to(const std::filesystem::path& file, unsigned mode) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return fail(last_os_error_text());
  // The umask must not take the execute bits of a program.
  if (::fchmod(fd.get(), mode) != 0) return fail(last_os_error_text());
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(state_->a, buffer, sizeof buffer);
    if (n < 0) return fail(archive_text(state_->a));
    if (n == 0) break;
    VELKA_TRY(write_all(fd.get(), std::string_view(buffer, static_cast<std::size_t>(n))));
  }
  if (::close(fd.release()) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace velka::platform
