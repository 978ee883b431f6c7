#include "agents/claude_service.hpp"

namespace velka::agents {

bool is_busy(ClaudeService& service) {
  auto runs = service.runs->lock();
  return !runs || !(*runs)->empty();
}

void stop_claude_runs(ClaudeService& service) {
  auto runs = service.runs->lock();
  if (!runs) return;
  for (auto& [id, run] : **runs) {
    if (run) run->process.kill_group();
  }
  (*runs)->clear();
}

}  // namespace velka::agents
