#pragma once
// The wrappers of the commands on registered project files and of app control
// (synchronous), and of artifact_build (asynchronous: the build blocks the pool
// thread it runs on).

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_artifact_list(CommandContext& ctx);
CommandResult cmd_artifact_create(CommandContext& ctx);
CommandResult cmd_artifact_register(CommandContext& ctx);
CommandResult cmd_artifact_preview(CommandContext& ctx);
CommandResult cmd_artifact_image_path(CommandContext& ctx);
CommandResult cmd_artifact_build(CommandContext& ctx);
CommandResult cmd_app_control_pending(CommandContext& ctx);
CommandResult cmd_app_control_reply(CommandContext& ctx);

}  // namespace velka::app
