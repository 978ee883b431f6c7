#pragma once
// Where the agents' artifact pages live: the folder .velka/artifacts below the
// data folder that the start records once for the process, or below the given
// folder while nothing is recorded.

#include <filesystem>

namespace velka::artifacts {

// Records the data folder; only the first call has an effect.
void record_data_dir(const std::filesystem::path& dir);
std::filesystem::path artifacts_dir(const std::filesystem::path& fallback_base);

}  // namespace velka::artifacts
