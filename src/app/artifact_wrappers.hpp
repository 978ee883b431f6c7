#pragma once
// The wrappers of the commands that give the main window the agents'
// versioned artifact pages, the comments their pages queue, and the browser
// view that shows pages beside the chat.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_ai_artifact_list(CommandContext& ctx);
CommandResult cmd_ai_artifact_changes(CommandContext& ctx);
CommandResult cmd_ai_artifact_url(CommandContext& ctx);
CommandResult cmd_ai_artifact_comments(CommandContext& ctx);
CommandResult cmd_ai_artifact_comment_remove(CommandContext& ctx);
CommandResult cmd_ai_artifact_reveal(CommandContext& ctx);

// The browser view inside the main window.
CommandResult cmd_web_open(CommandContext& ctx);
CommandResult cmd_web_navigate(CommandContext& ctx);
CommandResult cmd_web_bounds(CommandContext& ctx);
CommandResult cmd_web_visible(CommandContext& ctx);
CommandResult cmd_web_nav(CommandContext& ctx);
CommandResult cmd_web_close(CommandContext& ctx);

// The artifact windows, and the commands of their toolbars.
CommandResult cmd_artifact_window_open(CommandContext& ctx);
CommandResult cmd_artifact_window_update(CommandContext& ctx);
CommandResult cmd_artifact_window_reload(CommandContext& ctx);
CommandResult cmd_artifact_window_list(CommandContext& ctx);
CommandResult cmd_artifact_window_to_velka(CommandContext& ctx);
CommandResult cmd_artifact_window_control(CommandContext& ctx);
CommandResult cmd_artifact_window_pin(CommandContext& ctx);
CommandResult cmd_artifact_window_comment(CommandContext& ctx);
CommandResult cmd_artifact_window_info(CommandContext& ctx);
CommandResult cmd_artifact_window_reveal(CommandContext& ctx);
CommandResult cmd_artifact_window_browser(CommandContext& ctx);

}  // namespace velka::app
