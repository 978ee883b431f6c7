#pragma once
// The wrappers of the SSH profile commands: list, save and delete run on the
// event loop; host-key inspection and trust, remote runs and the connection
// test are asynchronous and block the pool thread they run on, after the
// profile was copied out of the store.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_ssh_profile_list(CommandContext& ctx);
CommandResult cmd_ssh_profile_save(CommandContext& ctx);
CommandResult cmd_ssh_profile_delete(CommandContext& ctx);
CommandResult cmd_ssh_host_inspect(CommandContext& ctx);
CommandResult cmd_ssh_host_trust(CommandContext& ctx);
CommandResult cmd_ssh_run(CommandContext& ctx);
CommandResult cmd_ssh_test(CommandContext& ctx);

}  // namespace velka::app
