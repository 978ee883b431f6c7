#include "app/harness_run_wrappers.hpp"

#include "agents/harness_interactions.hpp"
#include "agents/harness_turn.hpp"
#include "codex/auto_run.hpp"
#include "harness/harness_service.hpp"
#include "memory/memory_store.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

CommandResult cmd_harness_turn_start(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto auto_run = VELKA_TRY(take_state<codex::AutoRunStore>(ctx, "autoRun"));
  auto memory = VELKA_TRY(take_state<memory::MemoryStore>(ctx, "memory"));
  auto request = VELKA_TRY(arg_record<records::HarnessTurnRequest>(ctx, "request"));
  return reply_value(VELKA_TRY(
      agents::harness_turn_start(ctx.app, *service, *workspace, *auto_run, *memory, request)));
}

CommandResult cmd_harness_turn_interrupt(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  std::string run_id = VELKA_TRY(arg_text(ctx, "runId"));
  VELKA_TRY(agents::harness_turn_interrupt(*service, run_id));
  return reply_null();
}

CommandResult cmd_harness_interaction_reply(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  std::string run_id = VELKA_TRY(arg_text(ctx, "runId"));
  std::string interaction_id = VELKA_TRY(arg_text(ctx, "interactionId"));
  json::Value answer = VELKA_TRY(arg_any(ctx, "answer"));
  VELKA_TRY(agents::harness_interaction_reply(*service, run_id, interaction_id, answer));
  return reply_null();
}

}  // namespace velka::app
