#include "app/knowledge_wrappers.hpp"

#include <cstdlib>

#include "agents/claude_bridge.hpp"
#include "agents/ghost.hpp"
#include "harness/harness_api_key.hpp"
#include "memory/dream.hpp"
#include "memory/knowledge_commands.hpp"
#include "shell/test_hooks.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

namespace {

// The model-service key: the credential store's entry, else OPENAI_API_KEY.
Result<std::string> model_service_key() {
  return harness::harness_api_key();
}

}  // namespace

CommandResult cmd_learning_list(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  auto query = VELKA_TRY(arg_optional_text(ctx, "query"));
  return reply_value(VELKA_TRY(memory::learning_list(ctx.app, *workspace, cwd, query)));
}

CommandResult cmd_learning_versions(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  return reply_value(VELKA_TRY(memory::learning_versions(ctx.app, *workspace, cwd, id)));
}

CommandResult cmd_learning_save(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string kind = VELKA_TRY(arg_text(ctx, "kind"));
  json::Value input = VELKA_TRY(arg_any(ctx, "input"));
  return reply_value(
      VELKA_TRY(memory::learning_save(ctx.app, *workspace, cwd, kind, std::move(input))));
}

CommandResult cmd_learning_change(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  json::Value input = VELKA_TRY(arg_any(ctx, "input"));
  return reply_value(
      VELKA_TRY(memory::learning_change(ctx.app, *workspace, cwd, std::move(input))));
}

CommandResult cmd_learning_set_enabled(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  bool enabled = VELKA_TRY(arg_bool(ctx, "enabled"));
  return reply_value(VELKA_TRY(memory::learning_set_enabled(ctx.app, *workspace, cwd, enabled)));
}

CommandResult cmd_learning_dream_save(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string body = VELKA_TRY(arg_text(ctx, "body"));
  std::string source = VELKA_TRY(arg_text(ctx, "source"));
  return reply_value(
      VELKA_TRY(memory::learning_dream_save(ctx.app, *workspace, cwd, body, source)));
}

CommandResult cmd_dream_analyze(CommandContext& ctx) {
  auto dream = VELKA_TRY(take_state<memory::DreamState>(ctx, "service"));
  std::string source = VELKA_TRY(arg_text(ctx, "source"));
  std::string knowledge = VELKA_TRY(arg_text(ctx, "knowledge"));
  return reply_value(
      VELKA_TRY(memory::dream_analyze(*dream, source, knowledge, model_service_key)));
}

CommandResult cmd_ghost_ask(CommandContext& ctx) {
  auto messages = VELKA_TRY(arg_record<std::vector<records::ghost::Message>>(ctx, "messages"));
  agents::GhostAskOptions options;
  if (const char* base = std::getenv("VELKA_ORX_URL")) options.base = base;
  // Tests of a silent service end within a second instead of three minutes.
  if (const char* limit = std::getenv("VELKA_TEST_GHOST_LIMIT_MS");
      limit != nullptr && shell::test_hooks_enabled()) {
    options.limit = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
  }
  return reply_text(VELKA_TRY(agents::ghost_ask(std::move(messages), model_service_key, options)));
}

CommandResult cmd_claude_thread_list(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  auto offset = VELKA_TRY(arg_optional_record<uint64_t>(ctx, "offset"));
  return reply_value(VELKA_TRY(agents::claude_thread_list(ctx.app, *workspace, cwd, offset)));
}

CommandResult cmd_claude_thread_read(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string thread_id = VELKA_TRY(arg_text(ctx, "threadId"));
  return reply_value(VELKA_TRY(agents::claude_thread_read(ctx.app, *workspace, cwd, thread_id)));
}

}  // namespace velka::app
