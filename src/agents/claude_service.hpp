#pragma once
// Running Claude runs: run id -> the bridge process and its input.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/poison_mutex.hpp"
#include "platform/process.hpp"

namespace velka::agents {

struct ClaudeRun {
  platform::Child process;
  // The bridge's standard input, open for approval answers and cancels.
  platform::UniqueFd input;
};

using ClaudeRunMap = PoisonMutex<std::map<std::string, std::shared_ptr<ClaudeRun>>>;

struct ClaudeService {
  std::shared_ptr<ClaudeRunMap> runs = std::make_shared<ClaudeRunMap>();
};

// Whether a Claude run is going; a poisoned lock counts as busy.
bool is_busy(ClaudeService& service);

// Ends every run's bridge process and empties the map; nothing when the lock
// is poisoned. The bridges get SIGTERM and kClaudeShutdownGrace together to
// end with what they started; then what is left is killed.
void stop_claude_runs(ClaudeService& service);
inline constexpr std::chrono::milliseconds kClaudeShutdownGrace{1000};

}  // namespace velka::agents
