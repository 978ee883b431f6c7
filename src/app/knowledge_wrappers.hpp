#pragma once
// The wrappers of the knowledge commands, the dream analysis, the ghost
// question and the Claude chat list and read: each takes its state objects and arguments in the
// order of the command index and calls the body in src/memory or src/agents.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_learning_list(CommandContext& ctx);
CommandResult cmd_learning_versions(CommandContext& ctx);
CommandResult cmd_learning_save(CommandContext& ctx);
CommandResult cmd_learning_change(CommandContext& ctx);
CommandResult cmd_learning_set_enabled(CommandContext& ctx);
CommandResult cmd_learning_dream_save(CommandContext& ctx);
CommandResult cmd_dream_analyze(CommandContext& ctx);
CommandResult cmd_ghost_ask(CommandContext& ctx);
CommandResult cmd_claude_thread_list(CommandContext& ctx);
CommandResult cmd_claude_thread_read(CommandContext& ctx);

}  // namespace velka::app
