#pragma once
// The Claude bridge `claude.mjs` as a one-shot call: the past Claude chats of
// a project, a page at a time, and the messages of one chat. Each call runs
// the bridge once and hands its JSON answer on unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/process.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::agents {

// The highest page offset passed to the bridge.
inline constexpr uint64_t kClaudeListOffsetCap = 10000;

// node running `claude.mjs` with the mode and its two arguments, with
// VELKA_CLAUDE_EXECUTABLE naming Claude Code and, in a non-default profile,
// CLAUDE_CONFIG_DIR its Claude home. Standard streams are the caller's.
Result<platform::SpawnOptions> claude_bridge_command(
    shell::App& app, std::string_view mode, std::string_view first, std::string_view second,
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

// Runs the bridge to its end with standard input closed, without a time
// limit, and answers its one JSON value, or its `error` answer's message, or
// what went wrong.
Result<json::Value> run_claude_bridge_once(
    shell::App& app, std::string_view mode, std::string_view first, std::string_view second,
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

// One page of the project's Claude chats; a missing offset counts as 0, one
// above 10,000 as 10,000.
Result<json::Value> claude_thread_list(
    shell::App& app, workspace::Workspace& workspace, std::string_view cwd,
    std::optional<uint64_t> offset,
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

// The messages of one Claude chat of the project.
Result<json::Value> claude_thread_read(
    shell::App& app, workspace::Workspace& workspace, std::string_view cwd,
    std::string_view thread_id,
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

}  // namespace velka::agents
