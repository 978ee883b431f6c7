#pragma once
// The wrappers of the harness turn commands: each takes its state objects and
// arguments in the order of the command index and calls the body in
// src/agents.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_harness_turn_start(CommandContext& ctx);
CommandResult cmd_harness_turn_interrupt(CommandContext& ctx);
CommandResult cmd_harness_interaction_reply(CommandContext& ctx);

}  // namespace velka::app
