#include "app/claude_wrappers.hpp"

#include "agents/claude_runs.hpp"
#include "app/agent_run_wrappers.hpp"

namespace velka::app {

CommandResult cmd_claude_turn_start(CommandContext& ctx) {
  return agent_turn_start<agents::ClaudeService, records::ClaudeTurnRequest>(
      ctx, agents::claude_turn_start);
}

CommandResult cmd_claude_approval_reply(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<agents::ClaudeService>(ctx, "service"));
  std::string run_id = VELKA_TRY(arg_text(ctx, "runId"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  std::string decision = VELKA_TRY(arg_text(ctx, "decision"));
  VELKA_TRY(agents::claude_approval_reply(*service, run_id, id, decision));
  return reply_null();
}

CommandResult cmd_claude_turn_interrupt(CommandContext& ctx) {
  return agent_turn_interrupt<agents::ClaudeService>(ctx, agents::claude_turn_interrupt);
}

}  // namespace velka::app
