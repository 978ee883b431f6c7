#pragma once
// Whole-file reads and writes with the system's error texts
// ("No such file or directory (os error 2)").

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velka::platform {

// Reads the whole file. `not_found` is set (when given) if it does not exist.
Result<std::string> read_file(const std::filesystem::path& path, bool* not_found = nullptr);
// Creates or truncates the file and writes the bytes (mode 0600 for a new file).
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// Like write_file, then flushes the file's data to disk.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// rename(2): replaces `to` atomically.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; a missing file is no error.
Result<void> remove_file(const std::filesystem::path& path);
// Creates the folder and its missing parents (mode 0700 for new folders).
Result<void> create_dirs(const std::filesystem::path& path);
bool file_exists(const std::filesystem::path& path);

}  // namespace velka::platform
