#pragma once
// Where the outside agents the user installs are: the Codex CLI and Claude
// Code. Only regular files this user may execute count as found, so a
// folder, a missing file or a file without execute permission is passed
// over. A missing or unreadable folder only removes candidates; the lookup
// itself never fails.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/bridge_paths.hpp"

namespace velka::platform {

// The executable of "codex" or "claude": the file named by VELKA_CODEX_PATH or
// VELKA_CLAUDE_PATH; for Claude then ~/.local/bin and
// $LOCALAPPDATA/Programs/Claude; then the folders of PATH; for Codex last the
// greatest version folder under $LOCALAPPDATA/OpenAI/Codex/bin. LOCALAPPDATA
// is the XDG state folder when the variable is unset.
std::optional<std::filesystem::path> find_agent_program(std::string_view name);

// Claude Code: the file named by VELKA_CLAUDE_PATH, else the copy of the
// Claude agent SDK in the bridge folder's node_modules, else
// find_agent_program("claude").
std::optional<std::filesystem::path> find_claude_code(
    const BridgeFolders& folders = program_bridge_folders());

}  // namespace velka::platform
