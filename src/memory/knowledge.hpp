#pragma once
// The current knowledge for an agent turn, asked of the knowledge bridge
// `learning-cli.mjs` of the bridge folder. A lookup never fails a turn: what
// goes wrong is reported as a `velka://learning` event and the turn goes on
// without knowledge.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace velka::memory {

// The most bytes of knowledge a turn takes.
inline constexpr std::size_t kKnowledgeMaxBytes = 3000;

// The knowledge text for a query in the project (at most 3,000 bytes, an
// empty text included), or none after a reported failure.
std::optional<std::string> learning_context(
    shell::App& app, const std::filesystem::path& harness_db, std::string_view project_id,
    std::string_view query, std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace velka::memory
