#pragma once
// The wrappers of the attachment commands and of image_read (asynchronous:
// their file work blocks the pool thread they run on).

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_attachment_save(CommandContext& ctx);
CommandResult cmd_attachment_import(CommandContext& ctx);
CommandResult cmd_attachment_discard(CommandContext& ctx);
CommandResult cmd_image_read(CommandContext& ctx);

}  // namespace velka::app
