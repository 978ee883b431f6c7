#pragma once
// What the run commands of the Claude and the harness agent share: a turn
// start takes the agent's service, the workspace, the auto-run store, the
// memory, the request record and the program's bridge folders; an interrupt
// the service and the run id.

#include "app/command_context.hpp"
#include "codex/auto_run.hpp"
#include "memory/memory_store.hpp"
#include "platform/bridge_paths.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

template <class Service, class Request, class Start>
CommandResult agent_turn_start(CommandContext& ctx, Start start) {
  auto service = VELKA_TRY(take_state<Service>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto auto_run = VELKA_TRY(take_state<codex::AutoRunStore>(ctx, "autoRun"));
  auto memory = VELKA_TRY(take_state<memory::MemoryStore>(ctx, "memory"));
  auto request = VELKA_TRY(arg_record<Request>(ctx, "request"));
  return reply_value(VELKA_TRY(start(ctx.app, *service, *workspace, *auto_run, *memory, request,
                                     platform::program_bridge_folders())));
}

template <class Service, class Interrupt>
CommandResult agent_turn_interrupt(CommandContext& ctx, Interrupt interrupt) {
  auto service = VELKA_TRY(take_state<Service>(ctx, "service"));
  std::string run_id = VELKA_TRY(arg_text(ctx, "runId"));
  VELKA_TRY(interrupt(*service, run_id));
  return reply_null();
}

}  // namespace velka::app
