#include "app/claude_wrappers.hpp"

#include "agents/agents.hpp"
#include "agents/claude_runs.hpp"
#include "agents/initialization.hpp"
#include "codex/auto_run.hpp"
#include "common/blocking.hpp"
#include "memory/memory_store.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

CommandResult cmd_claude_turn_start(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<agents::ClaudeService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto auto_run = VELKA_TRY(take_state<codex::AutoRunStore>(ctx, "autoRun"));
  auto memory = VELKA_TRY(take_state<memory::MemoryStore>(ctx, "memory"));
  auto request = VELKA_TRY(arg_record<records::ClaudeTurnRequest>(ctx, "request"));
  return reply_value(VELKA_TRY(
      agents::claude_turn_start(ctx.app, *service, *workspace, *auto_run, *memory, request)));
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
  auto service = VELKA_TRY(take_state<agents::ClaudeService>(ctx, "service"));
  std::string run_id = VELKA_TRY(arg_text(ctx, "runId"));
  VELKA_TRY(agents::claude_turn_interrupt(*service, run_id));
  return reply_null();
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
  auto status = VELKA_TRY(run_blocking([&] { return agents::agent_setup_status(ctx.app); }));
  return reply_json(records::serialize_agent_setup_status(status));
}

CommandResult cmd_agent_initialize(CommandContext& ctx) {
  return reply_record(VELKA_TRY(agents::agent_initialize(ctx.app)));
}

}  // namespace velka::app
