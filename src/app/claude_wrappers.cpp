/*
 * Starts, answers and interrupts Claude runs and reports on or sets up the agents, by handing
 * state and arguments to the bodies in agents; the start and the interrupt use the shared
 * templates.
 */
#include "app/claude_wrappers.hpp"

#include "agents/agents.hpp"
#include "agents/claude_runs.hpp"
#include "agents/initialization.hpp"
#include "app/agent_run_wrappers.hpp"
#include "common/blocking.hpp"

namespace velka::app {

CommandResult cmd_claude_turn_start(CommandContext& ctx) {
  // Service and request type must be spelled out, since the template's parameters do not reveal
  // them; the type of the start function is deduced.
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

CommandResult cmd_agent_availability(CommandContext&) {
  return reply_record(agents::agent_availability());
}

CommandResult cmd_agent_setup_login(CommandContext& ctx) {
  std::string agent = VELKA_TRY(arg_text(ctx, "agent"));
  VELKA_TRY(agents::agent_setup_login(ctx.app, agent));
  return reply_null();
}

CommandResult cmd_agent_setup_status(CommandContext& ctx) {
  // The status is a plain value, so the only failure here is work that threw. Its text is answered
  // alone, without a prefix.
  auto status = VELKA_TRY(run_blocking([&] { return agents::agent_setup_status(ctx.app); }));
  return reply_json(records::serialize_agent_setup_status(status));
}

CommandResult cmd_agent_initialize(CommandContext& ctx) {
  return reply_record(VELKA_TRY(agents::agent_initialize(ctx.app)));
}

}  // namespace velka::app
