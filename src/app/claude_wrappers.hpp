#pragma once
// The wrappers of the Claude run commands and of the agents' set-up: each
// takes its state objects and arguments in the order of the command index and
// calls the body in src/agents.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_claude_turn_start(CommandContext& ctx);
CommandResult cmd_claude_approval_reply(CommandContext& ctx);
CommandResult cmd_claude_turn_interrupt(CommandContext& ctx);

CommandResult cmd_agent_availability(CommandContext& ctx);
CommandResult cmd_agent_setup_login(CommandContext& ctx);
CommandResult cmd_agent_setup_status(CommandContext& ctx);
CommandResult cmd_agent_initialize(CommandContext& ctx);

}  // namespace velka::app
