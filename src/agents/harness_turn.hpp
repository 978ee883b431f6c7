#pragma once
// One order to the harness agent: the request is checked, the chat found or
// created, the order stored, the prompt built, and the turn handed to the
// chat's warm bridge process (provider "orx") or to a new one. What the agent
// does afterwards arrives as `velka://harness` events from the process's
// reader thread.

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/bridge_paths.hpp"
#include "records/turn_requests.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {
struct Workspace;
}
namespace velka::codex {
struct AutoRunStore;
}
namespace velka::memory {
struct MemoryStore;
}
namespace velka::harness {
struct HarnessService;
}

namespace velka::agents {

// The longest order after trimming, in bytes.
inline constexpr std::size_t kMaxOrderBytes = 100000;
// The budget of the local memory block, in characters.
inline constexpr std::size_t kTurnMemoryBudget = 3000;

// Command `harness_turn_start`: {"autoRun","threadId"} and "warm": true when a
// warm process took the turn.
Result<json::Value> harness_turn_start(
    shell::App& app, harness::HarnessService& service, workspace::Workspace& workspace,
    codex::AutoRunStore& auto_run, memory::MemoryStore& memory,
    const records::HarnessTurnRequest& request,
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

}  // namespace velka::agents
