#pragma once
// Claude turns: one bridge process per run, fed a request line and later
// approval and cancel lines, its output lines passed to the windows as
// `velka://claude` events by a reader thread of its own.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_service.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/unique_fd.hpp"
#include "records/turn_requests.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {
struct Workspace;
}
namespace velka::memory {
struct MemoryStore;
}
namespace velka::codex {
struct AutoRunStore;
}

namespace velka::agents {

// The largest image file Claude takes.
inline constexpr std::uintmax_t kClaudeImageMaxBytes = 3932160;
inline constexpr std::string_view kClaudeEndedText =
    "Claude wurde beendet oder konnte nicht antworten.";

// 8 to 100 ASCII letters, digits and "-".
bool is_run_id_valid(std::string_view id);

// Refuses the first image larger than 3.75 MiB; a size that cannot be read
// passes (reading the image reports it later).
Result<void> check_claude_image_sizes(const std::vector<std::filesystem::path>& images);

// Starts one Claude turn and answers {"autoRun"} once the run is registered;
// its progress arrives as events.
Result<json::Value> claude_turn_start(
    shell::App& app, ClaudeService& service, workspace::Workspace& workspace,
    codex::AutoRunStore& auto_run, memory::MemoryStore& memory,
    const records::ClaudeTurnRequest& request,
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

// Passes the user's answer to a pending approval on to the run's bridge.
Result<void> claude_approval_reply(ClaudeService& service, std::string_view run_id,
                                   std::string_view id, std::string_view decision);

// Asks the run's bridge to cancel the turn; the run ends when the bridge ends.
Result<void> claude_turn_interrupt(ClaudeService& service, std::string_view run_id);

// Reads the run's output to its end (on the caller's thread): every JSON line
// becomes an event, a usage line also a usage row; at the end the run leaves
// the map and, without a "completed" line, a closing event follows.
void claude_event_loop(shell::App& app, std::shared_ptr<ClaudeRunMap> runs, std::string run_id,
                       platform::UniqueFd output);

}  // namespace velka::agents
