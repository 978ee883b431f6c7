#pragma once
// Project builds: the project's own build tool (cargo or npm) from a fixed
// recipe, run in the project with a time limit over the whole build, and its
// output as the answer.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velka::artifacts {

// The longest a build may take, from the start of its child to its answer.
inline constexpr std::chrono::seconds kBuildTimeLimit{300};

// Runs the recipe `key` in the (resolved) project folder and blocks until the
// build has answered: "Build erfolgreich." and a line break before the
// combined output, or the message of the failure. At the limit the build's
// whole process group is killed.
Result<std::string> run_artifact_build(const std::filesystem::path& project, std::string_view key,
                                       std::chrono::milliseconds limit = kBuildTimeLimit);

}  // namespace velka::artifacts
