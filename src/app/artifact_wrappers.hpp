#pragma once
// The wrappers of the commands that give the main window the agents'
// versioned artifact pages and the comments their pages queue.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_ai_artifact_list(CommandContext& ctx);
CommandResult cmd_ai_artifact_changes(CommandContext& ctx);
CommandResult cmd_ai_artifact_url(CommandContext& ctx);
CommandResult cmd_ai_artifact_comments(CommandContext& ctx);
CommandResult cmd_ai_artifact_comment_remove(CommandContext& ctx);
CommandResult cmd_ai_artifact_reveal(CommandContext& ctx);

}  // namespace velka::app
