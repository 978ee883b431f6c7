#pragma once
// The current knowledge for an agent turn and the rewrite of the skill files,
// asked of the knowledge bridge `learning-cli.mjs` of the bridge folder. A
// lookup never fails a turn: what goes wrong is reported as a
// `velka://learning` event and the turn goes on without knowledge.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/bridge_paths.hpp"
#include "shell/shell.hpp"

namespace velka::memory {

// The most bytes of knowledge a turn takes.
inline constexpr std::size_t kKnowledgeMaxBytes = 3000;

// How long the knowledge bridge may take for one request.
inline constexpr std::chrono::milliseconds kLearningLimit{3000};

// The limit the program's requests take: kLearningLimit, or with
// VELKA_TEST_HOOKS=1 the milliseconds of VELKA_TEST_LEARNING_LIMIT_MS.
std::chrono::milliseconds learning_limit();

// Runs the knowledge bridge once with the request on its standard input and
// answers the value of its reply {"ok": true, "value": …}, or the reply's
// `error`, or the message of what went wrong with the process or its output.
Result<json::Value> run_learning_cli(const std::filesystem::path& node,
                                     const std::filesystem::path& script,
                                     const json::Value& request,
                                     std::chrono::milliseconds limit = learning_limit());

// The knowledge text for a query in the project (at most 3,000 bytes, an
// empty text included), or none after a reported failure.
std::optional<std::string> learning_context(
    shell::App& app, const std::filesystem::path& harness_db, std::string_view project_id,
    std::string_view query,
    const platform::BridgeFolders& folders = platform::program_bridge_folders(),
    std::chrono::milliseconds limit = learning_limit());

// Lets the knowledge bridge write the skill files of the active data folder
// again from the knowledge rows of its harness.sqlite. The bridge opens the
// file itself: the caller must not hold the harness connection's lock.
Result<void> learning_rematerialize(
    shell::App& app, const platform::BridgeFolders& folders = platform::program_bridge_folders(),
    std::chrono::milliseconds limit = learning_limit());

}  // namespace velka::memory
