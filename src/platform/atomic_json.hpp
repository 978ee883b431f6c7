#pragma once
// Whole-file replacement of the small JSON files (registries and settings).
// The new content goes to a temporary file beside the target, which a rename
// then puts in place, so a reader never sees a half-written file. The
// temporary and backup names are fixed, not unique per write: callers keep two
// writes of one file apart with the lock of the data they write. Nothing here
// flushes to disk.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velka::platform {

enum class AtomicWrite {
  // `<name>.tmp`; the previous file is moved to `<name>.bak`.
  kMovedBackup,
  // `<stem>.tmp`; the previous file is copied to `<stem>.bak`.
  kCopiedBackup,
  // `<stem>.startup.tmp`; no backup.
  kStartupRewrite,
  // `<name>.tmp`; no backup.
  kNoBackup,
};

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, AtomicWrite variant);
// The backup beside the target; none for the variants without one.
std::optional<std::filesystem::path> atomic_backup_path(const std::filesystem::path& target,
                                                        AtomicWrite variant);

// Writes `bytes` to the temporary file, sets the previous target aside as the
// variant says and renames the temporary file over the target. The first step
// that fails ends the write with the system's text; nothing is rolled back.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          AtomicWrite variant);

// Why neither the target nor its backup (`<name>.bak`) could be used.
struct FallbackFailure {
  // The target's read or parse failure; none when the target does not exist.
  std::optional<std::string> target;
  // The backup's failure; none when there is no backup.
  std::optional<std::string> backup;
};

// Reads the target and hands its text to `parse`; when the target is missing
// or fails, reads and parses the backup instead. True when a file was taken,
// false when neither exists. The target is never repaired here.
std::expected<bool, FallbackFailure> read_with_backup(
    const std::filesystem::path& target,
    const std::function<Result<void>(std::string_view text)>& parse);

}  // namespace velka::platform
