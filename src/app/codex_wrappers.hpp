#pragma once
// The wrappers of the Codex agent's commands and of the auto-run switches:
// each takes its state objects and arguments in the order of the command
// index and calls the body in src/codex.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_auto_run_get(CommandContext& ctx);
CommandResult cmd_auto_run_set(CommandContext& ctx);
CommandResult cmd_codex_auto_run_availability(CommandContext& ctx);
CommandResult cmd_codex_thread_list(CommandContext& ctx);
CommandResult cmd_codex_thread_new(CommandContext& ctx);
CommandResult cmd_codex_thread_read(CommandContext& ctx);
CommandResult cmd_codex_thread_compact(CommandContext& ctx);
CommandResult cmd_codex_turn_start(CommandContext& ctx);
CommandResult cmd_codex_turn_steer(CommandContext& ctx);
CommandResult cmd_codex_turn_interrupt(CommandContext& ctx);

}  // namespace velka::app
