#pragma once
// The wrappers of the Claude run commands: each takes its state objects and
// arguments in the order of the command index and calls the body in
// src/agents.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_claude_turn_start(CommandContext& ctx);
CommandResult cmd_claude_approval_reply(CommandContext& ctx);
CommandResult cmd_claude_turn_interrupt(CommandContext& ctx);

}  // namespace velka::app
