#pragma once
// The wrappers of the MCP server test and the computer-use switch: the test
// and the switch are asynchronous and block the pool thread they run on (a
// probe script, a download); the status runs on the event loop.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_mcp_server_test(CommandContext& ctx);
CommandResult cmd_computer_use_status(CommandContext& ctx);
CommandResult cmd_computer_use_set(CommandContext& ctx);

}  // namespace velka::app
