#include "app/harness_run_wrappers.hpp"

#include "agents/harness_interactions.hpp"
#include "agents/harness_turn.hpp"
#include "app/agent_run_wrappers.hpp"
#include "harness/harness_service.hpp"

namespace velka::app {

CommandResult cmd_harness_turn_start(CommandContext& ctx) {
  return agent_turn_start<harness::HarnessService, records::HarnessTurnRequest>(
      ctx, agents::harness_turn_start);
}

CommandResult cmd_harness_turn_interrupt(CommandContext& ctx) {
  return agent_turn_interrupt<harness::HarnessService>(ctx, agents::harness_turn_interrupt);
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
