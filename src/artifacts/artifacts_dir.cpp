/*
 * One mutex covers both functions. The path is built anew on each call, so calls made before a
 * folder is recorded and after it can give different results.
 */
#include "artifacts/artifacts_dir.hpp"

#include <mutex>
#include <optional>

namespace velka::artifacts {

namespace {
std::mutex mutex;
std::optional<std::filesystem::path> recorded;
}  // namespace

void record_data_dir(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex);
  if (!recorded) recorded = dir;
}

std::filesystem::path artifacts_dir(const std::filesystem::path& fallback_base) {
  std::lock_guard lock(mutex);
  return (recorded ? *recorded : fallback_base) / ".velka" / "artifacts";
}

}  // namespace velka::artifacts
