#include "agents/claude_service.hpp"

namespace velka::agents {

bool is_busy(ClaudeService& service) {
  auto runs = service.runs->lock();
  return !runs || !(*runs)->empty();
}

void stop_claude_runs(ClaudeService& service) {
  std::vector<std::shared_ptr<ClaudeRun>> ending;
  {
    auto runs = service.runs->lock();
    if (!runs) return;
    for (auto& [id, run] : **runs) {
      if (run) ending.push_back(std::move(run));
    }
    (*runs)->clear();
  }
  // Each bridge ends Claude Code and what it started; what is left after
  // the grace is killed.
  std::vector<platform::Child*> children;
  for (auto& run : ending) children.push_back(&run->process);
  platform::end_children(children, std::chrono::steady_clock::now() + kClaudeShutdownGrace);
}

}  // namespace velka::agents
