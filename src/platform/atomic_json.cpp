#include "platform/atomic_json.hpp"

#include "platform/files.hpp"

namespace velka::platform {

namespace fs = std::filesystem;

namespace {

fs::path appended(const fs::path& target, std::string_view suffix) {
  fs::path out = target;
  out += std::string(suffix);
  return out;
}

fs::path with_extension(const fs::path& target, std::string_view extension) {
  fs::path out = target;
  out.replace_extension(std::string(extension));
  return out;
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target, AtomicWrite variant) {
  switch (variant) {
    case AtomicWrite::kCopiedBackup:
      return with_extension(target, "tmp");
    case AtomicWrite::kStartupRewrite:
      return with_extension(target, "startup.tmp");
    case AtomicWrite::kMovedBackup:
    case AtomicWrite::kNoBackup:
      break;
  }
  return appended(target, ".tmp");
}

std::optional<fs::path> atomic_backup_path(const fs::path& target, AtomicWrite variant) {
  switch (variant) {
    case AtomicWrite::kMovedBackup:
      return appended(target, ".bak");
    case AtomicWrite::kCopiedBackup:
      return with_extension(target, "bak");
    case AtomicWrite::kStartupRewrite:
    case AtomicWrite::kNoBackup:
      break;
  }
  return std::nullopt;
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, AtomicWrite variant) {
  fs::path temp = atomic_temp_path(target, variant);
  VELKA_TRY(write_file(temp, bytes));
  if (auto backup = atomic_backup_path(target, variant); backup && file_exists(target)) {
    if (variant == AtomicWrite::kMovedBackup) {
      if (file_exists(*backup)) VELKA_TRY(remove_file(*backup));
      VELKA_TRY(rename_file(target, *backup));
    } else {
      std::string previous = VELKA_TRY(read_file(target));
      VELKA_TRY(write_file(*backup, previous));
    }
  }
  return rename_file(temp, target);
}

std::expected<bool, FallbackFailure> read_with_backup(
    const fs::path& target, const std::function<Result<void>(std::string_view text)>& parse) {
  // One file: nullopt when it does not exist, else its read or parse outcome.
  auto take = [&](const fs::path& path) -> std::optional<Result<void>> {
    bool missing = false;
    auto text = read_file(path, &missing);
    if (!text) {
      if (missing) return std::nullopt;
      return Result<void>(fail(text.error()));
    }
    return parse(*text);
  };
  FallbackFailure failure;
  if (auto main = take(target)) {
    if (*main) return true;
    failure.target = main->error();
  }
  auto backup = take(appended(target, ".bak"));
  if (!backup) {
    if (failure.target) return std::unexpected(std::move(failure));
    return false;
  }
  if (*backup) return true;
  failure.backup = backup->error();
  return std::unexpected(std::move(failure));
}

}  // namespace velka::platform
