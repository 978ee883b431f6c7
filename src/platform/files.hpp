#pragma once
// Whole-file reads and writes with the system's error texts
// ("No such file or directory (os error 2)").

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"

namespace velka::platform {

// Reads the whole file. `not_found` is set (when given) if it does not exist.
Result<std::string> read_file(const std::filesystem::path& path, bool* not_found = nullptr);
// Reads the whole file as UTF-8 text; bytes that are not UTF-8 fail with the
// reader's "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path, bool* not_found = nullptr);
// Reads the file up to `limit` + 1 bytes, so that a caller sees a file that
// outgrew its limit without holding more of it. The file is opened without
// waiting, so a pipe or device behind the name cannot stall the caller.
Result<std::string> read_file_capped(const std::filesystem::path& path, std::size_t limit);
// read_file_capped for a regular file alone: anything else behind the name (a
// pipe, a device, a folder) is refused, as the open descriptor shows it.
Result<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t limit);
// Writes every byte to the open descriptor, going on after signals; the
// system's text of the first failure. No descriptor (-1) fails as a broken pipe.
Result<void> write_all(int fd, std::string_view bytes);
// Creates or truncates the file and writes the bytes (mode 0600 for a new file,
// unless `mode` says otherwise; the umask applies).
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                        unsigned mode = 0600);
// Like write_file, then flushes the file's data to disk.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// Appends the bytes to the file, creating it (mode 0600, the umask applies)
// when it is missing. Every write lands at the file's end at that moment, so
// two writers appending at once do not overwrite each other.
Result<void> append_file(const std::filesystem::path& path, std::string_view bytes);
// rename(2): replaces `to` atomically.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; a missing file is no error.
Result<void> remove_file(const std::filesystem::path& path);
// Creates the folder and its missing parents (mode 0700 for new folders).
Result<void> create_dirs(const std::filesystem::path& path);
bool file_exists(const std::filesystem::path& path);
// A regular file (after links); false for folders, missing paths and errors.
bool regular_file_exists(const std::filesystem::path& path);
// A regular file (after links) that this user may execute.
bool executable_file_exists(const std::filesystem::path& path);
// The program `name` (no separator in it) in the folders of `search`, a PATH
// value: the first executable file of that name, in the order of the
// folders. Empty and relative entries are skipped: they name the current
// folder, which for a project build is the project, so a file there could
// pass for the program. `denied` (when given) tells whether something of
// that name was there that cannot be run (the system's "permission denied").
std::optional<std::filesystem::path> find_in_search_path(std::string_view name,
                                                         std::string_view search,
                                                         bool* denied = nullptr);
// True for a file on one of the kernel's own file systems (/proc, /sys and
// their kin): its "regular" files show the system's state, secrets included,
// and report sizes that say nothing about their content.
bool on_kernel_file_system(const std::filesystem::path& path);

// The absolute path with links, `.` and `..` resolved as realpath(3) does,
// or the system's text when it does not exist. `is_folder`, when given, says
// whether the path names a folder.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path,
                                             bool* is_folder = nullptr);

// Whether `path` is `root` or lies below it, compared component by component
// (both in the same form, such as canonical).
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// canonical_path for many paths in one pass: each prefix is looked at once
// per resolver, so folders that share their parents cost one system call
// each. It does not notice changes after it looked, so keep one only for one
// pass over a list.
class PathResolver {
 public:
  Result<std::filesystem::path> canonical(const std::filesystem::path& path,
                                          bool* is_folder = nullptr);

 private:
  struct Entry {
    int error = 0;  // of lstat or readlink
    unsigned mode = 0;
    std::string link;  // the target of a link
  };
  const Entry& look_up(const std::string& path);
  std::unordered_map<std::string, Entry> seen_;
  std::optional<std::string> cwd_;
};

}  // namespace velka::platform
