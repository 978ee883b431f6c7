#include "platform/files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "common/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace velka::platform {

namespace fs = std::filesystem;

namespace {

// Reads an open file to its end, or to one byte past `limit` so that the
// caller can tell a longer file. A folder is refused with the system's text.
Result<std::string> read_open_file(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  std::string out;
  if (st.st_size > 0) out.reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  char buffer[65536];
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buffer, limit - out.size() + 1);
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path, bool* not_found) {
  if (not_found != nullptr) *not_found = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT && not_found != nullptr) *not_found = true;
    return fail(last_os_error_text());
  }
  return read_open_file(fd.get(), std::numeric_limits<std::size_t>::max() - 1);
}

Result<std::string> read_text_file(const fs::path& path, bool* not_found) {
  std::string text = VELKA_TRY(read_file(path, not_found));
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<std::string> read_file_capped(const fs::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(last_os_error_text());
  return read_open_file(fd.get(), limit);
}

Result<std::string> read_regular_file_capped(const fs::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(last_os_error_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return fail("Keine gewöhnliche Datei.");
  return read_open_file(fd.get(), limit);
}

Result<void> write_all(int fd, std::string_view bytes) {
  if (fd < 0) return fail(os_error_text(EPIPE));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

Result<void> write_impl(const fs::path& path, std::string_view bytes, bool sync,
                        unsigned mode = 0600) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(last_os_error_text());
  VELKA_TRY(write_all(fd.get(), bytes));
  if (sync && ::fsync(fd.get()) != 0) return fail(last_os_error_text());
  if (::close(fd.release()) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace

Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_impl(path, bytes, false, mode);
}

Result<void> write_file_synced(const fs::path& path, std::string_view bytes) {
  return write_impl(path, bytes, true);
}

Result<void> append_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return fail(last_os_error_text());
  VELKA_TRY(write_all(fd.get(), bytes));
  if (::close(fd.release()) != 0) return fail(last_os_error_text());
  return {};
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
  return {};
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
  return {};
}

Result<void> create_dirs(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (partial.empty() || fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // EEXIST from something that is no folder (a file in the way) is a failure.
    int error = errno;
    if (error != EEXIST || !fs::is_directory(partial, ec)) return fail(os_error_text(error));
  }
  return {};
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool executable_file_exists(const fs::path& path) {
  return regular_file_exists(path) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_in_search_path(std::string_view name, std::string_view search,
                                            bool* denied) {
  if (denied != nullptr) *denied = false;
  for (;;) {
    auto colon = search.find(':');
    std::string_view folder = search.substr(0, colon);
    if (folder.starts_with('/')) {
      fs::path candidate = fs::path(folder) / name;
      if (executable_file_exists(candidate)) return candidate;
      if (denied != nullptr && file_exists(candidate)) *denied = true;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search.remove_prefix(colon + 1);
  }
}

bool on_kernel_file_system(const fs::path& path) {
  struct statfs fs_info {};
  if (::statfs(path.c_str(), &fs_info) != 0) return false;
  switch (static_cast<unsigned long>(fs_info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
}

namespace {

void push_components(std::vector<std::string>& stack, std::string_view path) {
  // Pushed in reverse, so that the first component is popped first.
  size_t end = path.size();
  for (;;) {
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    if (end == 0) break;
    if (slash == std::string_view::npos) {
      stack.emplace_back(path.substr(0, end));
      break;
    }
    stack.emplace_back(path.substr(slash + 1, end - slash - 1));
    end = slash;
  }
}

}  // namespace

const PathResolver::Entry& PathResolver::look_up(const std::string& path) {
  auto found = seen_.find(path);
  if (found != seen_.end()) return found->second;
  Entry entry;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    entry.error = errno;
  } else {
    entry.mode = st.st_mode;
    if (S_ISLNK(st.st_mode)) {
      std::string target(std::max<size_t>(static_cast<size_t>(st.st_size), 64) + 1, '\0');
      for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) {
          entry.error = errno;
          break;
        }
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          entry.link = std::move(target);
          break;
        }
        target.resize(target.size() * 2);
      }
    }
  }
  return seen_.emplace(path, std::move(entry)).first->second;
}

Result<fs::path> PathResolver::canonical(const fs::path& path, bool* is_folder) {
  const std::string& input = path.native();
  if (input.empty()) return fail(os_error_text(ENOENT));
  // The system would read the name only up to a NUL and resolve another path.
  if (input.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
  std::vector<std::string> stack;
  push_components(stack, input);
  if (input.front() != '/') {
    if (!cwd_) {
      std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
      if (!cwd) return fail(last_os_error_text());
      cwd_ = cwd.get();
    }
    push_components(stack, *cwd_);
  }
  // The resolved prefix, without a trailing slash ("" is the root).
  std::string resolved;
  mode_t mode = S_IFDIR;
  int links = 0;
  while (!stack.empty()) {
    std::string part = std::move(stack.back());
    stack.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved.erase(std::min(resolved.size(), resolved.rfind('/')));
      mode = S_IFDIR;
      continue;
    }
    std::string candidate = resolved + "/" + part;
    const Entry& entry = look_up(candidate);
    if (entry.error != 0) return fail(os_error_text(entry.error));
    if (S_ISLNK(entry.mode)) {
      // The same limit as the kernel's for one path.
      if (++links > 40) return fail(os_error_text(ELOOP));
      push_components(stack, entry.link);
      if (entry.link.starts_with('/')) resolved.clear();
      continue;
    }
    // Anything after a component that is no folder (a trailing slash too).
    if (!S_ISDIR(entry.mode) && !stack.empty()) return fail(os_error_text(ENOTDIR));
    resolved = std::move(candidate);
    mode = entry.mode;
  }
  if (is_folder != nullptr) *is_folder = S_ISDIR(mode);
  return fs::path(resolved.empty() ? std::string("/") : std::move(resolved));
}

bool path_lies_inside(const fs::path& path, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

Result<fs::path> canonical_path(const fs::path& path, bool* is_folder) {
  PathResolver resolver;
  return resolver.canonical(path, is_folder);
}

}  // namespace velka::platform
