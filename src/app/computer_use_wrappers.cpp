#include "app/computer_use_wrappers.hpp"

#include "tools/computer_use.hpp"
#include "tools/mcp_probe.hpp"
#include "tools/mcp_registry.hpp"

namespace velka::app {

CommandResult cmd_mcp_server_test(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "registry"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  auto names = VELKA_TRY(tools::mcp_server_test(*registry, id));
  return reply_value(json::Value(json::Array(names.begin(), names.end())));
}

CommandResult cmd_computer_use_status(CommandContext& ctx) {
  auto settings = VELKA_TRY(tools::computer_use_config_path(ctx.app));
  return reply_record(VELKA_TRY(tools::computer_use_status(settings)));
}

CommandResult cmd_computer_use_set(CommandContext& ctx) {
  bool enabled = VELKA_TRY(arg_bool(ctx, "enabled"));
  auto settings = VELKA_TRY(tools::computer_use_config_path(ctx.app));
  return reply_record(VELKA_TRY(tools::computer_use_set(settings, enabled, tools::cua_release())));
}

}  // namespace velka::app
