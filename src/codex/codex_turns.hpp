#pragma once
// Codex turns: starting one in a chat (its text prepared, the thread made
// ready, the permissions following the project's auto-run switch), steering
// the running turn with a further hint, and interrupting it. The running map
// allows one turn per chat; its entry lives from the start until the app
// server reports the turn as completed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/app_server.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {
struct Workspace;
}
namespace velka::memory {
struct MemoryStore;
}

namespace velka::codex {

struct AutoRunStore;
struct CodexService;
struct ResetJournal;

// The most bytes of text a turn or a hint may carry.
inline constexpr std::size_t kTurnTextMaxBytes = 100000;

// The blocking body of a turn start, after the chat was entered in `running`
// without a turn id: makes the thread ready, journals an auto-run thread and
// sends turn/start. Answers the result with `autoRun` set. On failure the
// chat's entry goes again, unless the send state is unclear; an auto-run turn
// whose turn/start was refused on a live connection starts its permission
// reset at once.
Result<json::Value> start_codex_turn(const std::shared_ptr<CodexConnection>& connection,
                                     const SharedRunning& running, ResetJournal& journal,
                                     const std::string& thread_id, const std::string& project,
                                     const json::Value& config, json::Array input, bool auto_run);

// Commands.
Result<json::Value> codex_turn_start(shell::App& app, CodexService& service,
                                     workspace::Workspace& workspace, AutoRunStore& auto_run,
                                     ResetJournal& journal, memory::MemoryStore& memory,
                                     std::string_view cwd, std::string_view thread_id,
                                     std::string_view text,
                                     const std::optional<std::vector<std::string>>& images);
Result<json::Value> codex_turn_steer(shell::App& app, CodexService& service,
                                     workspace::Workspace& workspace, std::string_view cwd,
                                     std::string_view thread_id, std::string_view text,
                                     const std::optional<std::vector<std::string>>& images);
Result<json::Value> codex_turn_interrupt(shell::App& app, CodexService& service,
                                         std::string_view thread_id);

}  // namespace velka::codex
