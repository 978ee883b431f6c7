#include "app/wrappers.hpp"

#include "agents/claude_service.hpp"
#include "agents/scheduled_tasks.hpp"
#include "app/dispatch.hpp"
#include "app/shared_sync_peers.hpp"
#include "app/velka.hpp"
#include "app/window_events.hpp"
#include "artifacts/artifact_hooks.hpp"
#include "artifacts/event_loop_call.hpp"
#include "codex/codex_service.hpp"
#include "common/blocking.hpp"
#include "harness/harness_api_key.hpp"
#include "harness/harness_chats.hpp"
#include "harness/harness_knowledge.hpp"
#include "harness/harness_memories.hpp"
#include "harness/harness_memory_conflicts.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_settings.hpp"
#include "harness/harness_sync_store.hpp"
#include "harness/usage.hpp"
#include "memory/dream.hpp"
#include "memory/knowledge.hpp"
#include "memory/memory_block.hpp"
#include "memory/memory_store.hpp"
#include "shell/context.hpp"
#include "sync/harness_sync.hpp"
#include "sync/learning_resolve.hpp"
#include "sync/secret_sync.hpp"
#include "sync/sync_status.hpp"
#include "tools/mcp_drafts.hpp"
#include "tools/mcp_registry.hpp"
#include "tools/mcp_servers.hpp"
#include "tools/profile_commands.hpp"
#include "voice/speech/speech.hpp"
#include "voice/wake/wake_service.hpp"
#include "workspace/profile_commands.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/profile_merge.hpp"
#include "workspace/project_folders.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

CommandResult cmd_velka_snapshot(CommandContext& ctx) {
  auto velka = VELKA_TRY(take_state<Velka>(ctx, "velka"));
  return reply_json(velka_snapshot_json(*velka));
}

CommandResult cmd_velka_ui_changed(CommandContext& ctx) {
  const json::Value* arg = VELKA_TRY(arg_value(ctx, "change"));
  auto change = records::ui_change_from_value(*arg);
  if (!change) return fail(invalid_args_text("change", ctx.cmd(), change.error()));
  auto velka = VELKA_TRY(take_state<Velka>(ctx, "velka"));
  velka_ui_changed(*velka, *change);
  return reply_null();
}

CommandResult cmd_window_fit_main(CommandContext& ctx) {
  fit_main_webview(ctx.app, ctx.call.window_label());
  return reply_null();
}

CommandResult cmd_dream_cancel(CommandContext& ctx) {
  auto dream = VELKA_TRY(take_state<memory::DreamState>(ctx, "service"));
  memory::dream_cancel(*dream);
  return reply_null();
}

CommandResult cmd_update_current(CommandContext& ctx) {
  return reply_text(ctx.app.context().package.version_text());
}

CommandResult cmd_mcp_setup_is_open(CommandContext& ctx) {
  auto window = ctx.app.window_of_webview("mcp-setup");
  if (!window) return reply_bool(false);
  for (const auto& view : ctx.app.webview_labels_of(*window)) {
    if (view != *window) return reply_bool(false);
  }
  return reply_bool(true);
}

CommandResult cmd_mcp_setup_control(CommandContext& ctx) {
  std::string window = VELKA_TRY(calling_webview_window(ctx));
  std::string action = VELKA_TRY(arg_text(ctx, "action"));
  VELKA_TRY(tools::mcp_setup_control(ctx.app, window, action));
  return reply_null();
}

CommandResult cmd_mcp_chat_drafts(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "app"));
  auto data_dir = VELKA_TRY(workspace::active_data_dir(ctx.app));
  return reply_value(json::Value(VELKA_TRY(tools::mcp_chat_drafts(*registry, data_dir))));
}

CommandResult cmd_mcp_chat_dismiss(CommandContext& ctx) {
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  auto data_dir = VELKA_TRY(workspace::active_data_dir(ctx.app));
  VELKA_TRY(tools::mcp_chat_dismiss(data_dir, id));
  return reply_null();
}

CommandResult cmd_mcp_setup_open(CommandContext& ctx) {
  json::Value draft = VELKA_TRY(arg_any(ctx, "draft"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "app"));
  tools::McpSetupDraft context = VELKA_TRY(tools::mcp_setup_draft(*workspace, std::move(draft)));
  shell::App& app = ctx.app;
  VELKA_TRY(artifacts::on_event_loop(app, [&app, &context] {
    return tools::mcp_setup_show(app, context, [&app](shell::WebviewConfig& view) {
      artifacts::attach_mcp_setup_hooks(view, artifacts::app_origin(app));
    });
  }));
  return reply_null();
}

CommandResult cmd_mcp_server_list(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "registry"));
  return reply_record(VELKA_TRY(tools::mcp_server_list(*registry)));
}

CommandResult cmd_mcp_server_save(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "registry"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto server = VELKA_TRY(arg_record<records::McpServer>(ctx, "server"));
  auto bearer_token = VELKA_TRY(arg_optional_text(ctx, "bearerToken"));
  return reply_record(
      VELKA_TRY(tools::mcp_server_save(*registry, *workspace, std::move(server), bearer_token)));
}

CommandResult cmd_mcp_server_delete(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "registry"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  VELKA_TRY(tools::mcp_server_delete(*registry, id));
  return reply_null();
}

CommandResult cmd_velka_profiles(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "registry"));
  return reply_value(VELKA_TRY(tools::profiles_reply(*registry)));
}

CommandResult cmd_velka_profile_save(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "registry"));
  auto id = VELKA_TRY(arg_optional_text(ctx, "id"));
  std::string name = VELKA_TRY(arg_text(ctx, "name"));
  auto abbreviation = VELKA_TRY(arg_optional_text(ctx, "abbreviation"));
  auto icon = VELKA_TRY(arg_optional_text(ctx, "icon"));
  return reply_text(VELKA_TRY(tools::profile_save(*registry, id, name, abbreviation, icon)));
}

CommandResult cmd_velka_profile_default(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "registry"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  VELKA_TRY(tools::profile_default(*registry, id));
  return reply_null();
}

CommandResult cmd_velka_profile_switch(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "registry"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  auto codex = VELKA_TRY(take_state<codex::CodexService>(ctx, "codex"));
  auto claude = VELKA_TRY(take_state<agents::ClaudeService>(ctx, "claude"));
  auto harness = VELKA_TRY(take_state<harness::HarnessService>(ctx, "harness"));
  if (codex::is_busy(*codex) || agents::is_busy(*claude) ||
      harness::harness_has_running(*harness)) {
    return fail("Bitte die laufende Aufgabe beenden, bevor du das Profil wechselst.");
  }
  if (ctx.app.window("mcp-setup") != nullptr)
    return fail("Bitte zuerst das MCP-Fenster schließen.");
  VELKA_TRY(tools::profile_switch(*registry, id));
  restart_after_profile_change(ctx.app);
  return reply_null();
}

CommandResult cmd_velka_profile_merge(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "registry"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string target = VELKA_TRY(arg_text(ctx, "target"));
  json::Value ui_state = VELKA_TRY(arg_any(ctx, "uiState"));
  VELKA_TRY(tools::profile_merge_target(*registry, target));
  // Only formed here; the merge creates the folder.
  const auto app_dir = VELKA_TRY(workspace::app_data_dir(ctx.app));
  VELKA_TRY(workspace::profile_dir(app_dir, target));
  auto codex = VELKA_TRY(take_state<codex::CodexService>(ctx, "codex"));
  auto claude = VELKA_TRY(take_state<agents::ClaudeService>(ctx, "claude"));
  auto harness = VELKA_TRY(take_state<harness::HarnessService>(ctx, "harness"));
  if (codex::is_busy(*codex) || agents::is_busy(*claude) ||
      harness::harness_has_running(*harness)) {
    return fail("Bitte laufende Aufgaben zuerst abschließen.");
  }
  if (ctx.app.window("mcp-setup") != nullptr)
    return fail("Bitte das MCP-Fenster zuerst schließen.");
  std::string request = VELKA_TRY(workspace::profile_merge_request(*workspace, target, ui_state));
  VELKA_TRY(workspace::write_profile_merge_request(app_dir, request));
  restart_after_profile_change(ctx.app);
  return reply_null();
}

CommandResult cmd_velka_profile_ui_import(CommandContext& ctx) {
  return reply_value(VELKA_TRY(workspace::active_profile_ui_import(ctx.app)));
}

CommandResult cmd_wake_stop(CommandContext& ctx) {
  auto wake = VELKA_TRY(take_state<voice::WakeService>(ctx, "service"));
  voice::wake_stop(*wake);
  return reply_null();
}

CommandResult cmd_wake_status(CommandContext& ctx) {
  auto wake = VELKA_TRY(take_state<voice::WakeService>(ctx, "service"));
  return reply_record(voice::wake_status(*wake));
}

CommandResult cmd_wake_set_enabled(CommandContext& ctx) {
  bool enabled = VELKA_TRY(arg_bool(ctx, "enabled"));
  auto wake = VELKA_TRY(take_state<voice::WakeService>(ctx, "service"));
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  return reply_record(VELKA_TRY(voice::wake_set_enabled(*wake, *speech, enabled)));
}

CommandResult cmd_wake_set_temporary(CommandContext& ctx) {
  bool enabled = VELKA_TRY(arg_bool(ctx, "enabled"));
  auto wake = VELKA_TRY(take_state<voice::WakeService>(ctx, "service"));
  return reply_record(VELKA_TRY(voice::wake_set_temporary(*wake, enabled)));
}

CommandResult cmd_wake_set_paused(CommandContext& ctx) {
  bool paused = VELKA_TRY(arg_bool(ctx, "paused"));
  auto wake = VELKA_TRY(take_state<voice::WakeService>(ctx, "service"));
  return reply_record(VELKA_TRY(voice::wake_set_paused(*wake, paused)));
}

CommandResult cmd_wake_capture_once(CommandContext& ctx) {
  auto wake = VELKA_TRY(take_state<voice::WakeService>(ctx, "service"));
  return reply_record(VELKA_TRY(voice::wake_capture_once(*wake)));
}

CommandResult cmd_project_list(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  return reply_record(VELKA_TRY(workspace::project_list(*workspace)));
}

CommandResult cmd_project_add(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string path = VELKA_TRY(arg_text(ctx, "path"));
  return reply_record(VELKA_TRY(workspace::project_add(*workspace, path)));
}

CommandResult cmd_project_create(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string parent = VELKA_TRY(arg_text(ctx, "parent"));
  std::string name = VELKA_TRY(arg_text(ctx, "name"));
  auto kind = VELKA_TRY(arg_record<records::ProjectKind>(ctx, "kind"));
  // cargo may run for a long time; the blocking work holds only this pool thread.
  auto created =
      run_blocking([&] { return workspace::create_project(*workspace, parent, name, kind); });
  if (!created) return fail(std::move(created).error());
  return reply_record(VELKA_TRY(std::move(*created)));
}

CommandResult cmd_project_subfolder_create(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  std::string relative = VELKA_TRY(arg_text(ctx, "relative"));
  return reply_text(VELKA_TRY(workspace::project_subfolder_create(*workspace, project, relative)));
}

CommandResult cmd_general_workspace(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  return reply_record(VELKA_TRY(workspace::general_workspace(*workspace)));
}

CommandResult cmd_chat_workspace(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  return reply_record(workspace::chat_workspace(*workspace));
}

CommandResult cmd_codex_approval_reply(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<codex::CodexService>(ctx, "service"));
  std::string thread_id = VELKA_TRY(arg_text(ctx, "threadId"));
  json::Value request_id = VELKA_TRY(arg_any(ctx, "requestId"));
  std::string decision = VELKA_TRY(arg_text(ctx, "decision"));
  VELKA_TRY(codex::codex_approval_reply(*service, ctx.app, thread_id, request_id, decision));
  return reply_null();
}

CommandResult cmd_harness_sync_status(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  return reply_json(VELKA_TRY(sync::harness_sync_status(ctx.app, *service)));
}

CommandResult cmd_harness_sync_configure(CommandContext& ctx) {
  std::string server_url = VELKA_TRY(arg_text(ctx, "serverUrl"));
  std::string device_token = VELKA_TRY(arg_text(ctx, "deviceToken"));
  VELKA_TRY(sync::harness_sync_configure(ctx.app, server_url, device_token));
  return reply_null();
}

CommandResult cmd_harness_sync_now(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  return reply_value(
      VELKA_TRY(sync::harness_sync_now(ctx.app, *service, sync_pass_peers(ctx.app))));
}

CommandResult cmd_velka_profile_remote_list(CommandContext& ctx) {
  return reply_value(VELKA_TRY(blocking_value(
      [&] { return sync::velka_profile_remote_list(ctx.app, workspace::active_profile_id()); })));
}

CommandResult cmd_velka_sync_settings_supported(CommandContext& ctx) {
  std::string server_url = VELKA_TRY(sync::sync_settings_server(ctx.app));
  return reply_bool(VELKA_TRY(blocking_value(
      [&] { return sync::sync_settings_supported(server_url, workspace::active_profile_id()); })));
}

CommandResult cmd_harness_sync_map_project(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project_id = VELKA_TRY(arg_text(ctx, "projectId"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  VELKA_TRY(harness::harness_sync_map_project(ctx.app, *service, *workspace, project_id, cwd, [&] {
    return memory::learning_rematerialize(ctx.app);
  }));
  return reply_null();
}

CommandResult cmd_shared_mcp_publish(CommandContext& ctx) {
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  // The command takes the application handle; the registry is reached
  // through it.
  auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "registry"));
  VELKA_TRY(sync::shared_mcp_publish(shared_sync_peers(ctx.app, std::move(registry)), id));
  return reply_null();
}

CommandResult cmd_shared_sync_status(CommandContext& ctx) {
  const auto data_dir = VELKA_TRY(workspace::active_data_dir(ctx.app));
  return reply_value(VELKA_TRY(sync::shared_sync_status(data_dir)));
}

CommandResult cmd_shared_sync_resolve(CommandContext& ctx) {
  std::string kind = VELKA_TRY(arg_text(ctx, "kind"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  std::string choice = VELKA_TRY(arg_text(ctx, "choice"));
  VELKA_TRY(sync::shared_sync_resolve(shared_sync_peers(ctx.app), kind, id, choice));
  return reply_null();
}

CommandResult cmd_secret_sync_status(CommandContext& ctx) {
  return reply_value(VELKA_TRY(sync::secret_sync_status(ctx.app)));
}

// Synchronous by design: the settings page waits for the server's check.
CommandResult cmd_secret_sync_configure(CommandContext& ctx) {
  const bool enabled = VELKA_TRY(arg_bool(ctx, "enabled"));
  const auto code = VELKA_TRY(arg_optional_text(ctx, "secretCode"));
  VELKA_TRY(sync::secret_sync_configure(ctx.app, ctx.call.webview_label(), enabled, code));
  return reply_null();
}

CommandResult cmd_secret_sync_pairing_code(CommandContext& ctx) {
  return reply_text(VELKA_TRY(sync::secret_sync_pairing_code(ctx.app, ctx.call.webview_label())));
}

CommandResult cmd_harness_memory_add(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto cwd = VELKA_TRY(arg_optional_text(ctx, "cwd"));
  std::string scope = VELKA_TRY(arg_text(ctx, "scope"));
  std::string text = VELKA_TRY(arg_text(ctx, "text"));
  VELKA_TRY(harness::harness_memory_add(*service, *workspace, cwd, scope, text));
  return reply_null();
}

CommandResult cmd_harness_memory_edit(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto cwd = VELKA_TRY(arg_optional_text(ctx, "cwd"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  std::string text = VELKA_TRY(arg_text(ctx, "text"));
  VELKA_TRY(harness::harness_memory_edit(*service, *workspace, cwd, id, text));
  return reply_null();
}

CommandResult cmd_harness_memory_delete(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto cwd = VELKA_TRY(arg_optional_text(ctx, "cwd"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  VELKA_TRY(harness::harness_memory_delete(*service, *workspace, cwd, id));
  return reply_null();
}

CommandResult cmd_harness_memory_list(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto cwd = VELKA_TRY(arg_optional_text(ctx, "cwd"));
  return reply_record(VELKA_TRY(harness::harness_memory_list(*service, *workspace, cwd)));
}

CommandResult cmd_harness_memory_conflicts(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  return reply_value(VELKA_TRY(harness::harness_memory_conflicts(*service)));
}

CommandResult cmd_harness_memory_resolve(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  int64_t id = VELKA_TRY(arg_i64(ctx, "id"));
  std::string choice = VELKA_TRY(arg_text(ctx, "choice"));
  VELKA_TRY(harness::harness_memory_resolve(*service, id, choice));
  return reply_null();
}

CommandResult cmd_harness_thread_list(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  return reply_value(VELKA_TRY(harness::harness_thread_list(*service, *workspace, cwd)));
}

CommandResult cmd_harness_thread_read(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string thread_id = VELKA_TRY(arg_text(ctx, "threadId"));
  return reply_value(VELKA_TRY(harness::harness_thread_read(*service, *workspace, cwd, thread_id)));
}

CommandResult cmd_harness_thread_create(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string title = VELKA_TRY(arg_text(ctx, "title"));
  return reply_value(VELKA_TRY(harness::harness_thread_create(*service, *workspace, cwd, title)));
}

CommandResult cmd_harness_api_key_set(CommandContext& ctx) {
  auto key = VELKA_TRY(arg_optional_text(ctx, "key"));
  VELKA_TRY(harness::harness_api_key_set(key));
  return reply_null();
}

CommandResult cmd_harness_api_key_status(CommandContext&) {
  return reply_bool(harness::harness_api_key_status());
}

CommandResult cmd_velka_sync_settings_get(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  return reply_record(VELKA_TRY(harness::velka_sync_settings_get(*service)));
}

CommandResult cmd_velka_sync_settings_save(CommandContext& ctx) {
  auto settings = VELKA_TRY(arg_record<records::VelkaSyncSettings>(ctx, "settings"));
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  return reply_bool(VELKA_TRY(harness::velka_sync_settings_save(*service, settings)));
}

CommandResult cmd_learning_conflicts(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  return reply_value(VELKA_TRY(harness::learning_conflicts(*service, *workspace, cwd)));
}

CommandResult cmd_learning_resolve(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  int64_t id = VELKA_TRY(arg_i64(ctx, "id"));
  std::string choice = VELKA_TRY(arg_text(ctx, "choice"));
  VELKA_TRY(sync::learning_resolve(ctx.app, *service, *workspace, cwd, id, choice,
                                   [&] { return memory::learning_rematerialize(ctx.app); }));
  return reply_null();
}

CommandResult cmd_usage_since(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<harness::HarnessService>(ctx, "service"));
  int64_t since_ms = VELKA_TRY(arg_i64(ctx, "sinceMs"));
  return reply_json(VELKA_TRY(harness::usage_since(*service, since_ms)));
}

CommandResult cmd_memory_add(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto store = VELKA_TRY(take_state<memory::MemoryStore>(ctx, "memory"));
  auto cwd = VELKA_TRY(arg_optional_text(ctx, "cwd"));
  std::string scope = VELKA_TRY(arg_text(ctx, "scope"));
  std::string text = VELKA_TRY(arg_text(ctx, "text"));
  return reply_record(VELKA_TRY(memory::memory_add(*workspace, *store, cwd, scope, text)));
}

CommandResult cmd_memory_edit(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto store = VELKA_TRY(take_state<memory::MemoryStore>(ctx, "memory"));
  auto cwd = VELKA_TRY(arg_optional_text(ctx, "cwd"));
  int64_t id = VELKA_TRY(arg_i64(ctx, "id"));
  std::string text = VELKA_TRY(arg_text(ctx, "text"));
  return reply_record(VELKA_TRY(memory::memory_edit(*workspace, *store, cwd, id, text)));
}

CommandResult cmd_memory_list(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto store = VELKA_TRY(take_state<memory::MemoryStore>(ctx, "memory"));
  auto cwd = VELKA_TRY(arg_optional_text(ctx, "cwd"));
  return reply_record(VELKA_TRY(memory::memory_list(*workspace, *store, cwd)));
}

CommandResult cmd_memory_delete(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto store = VELKA_TRY(take_state<memory::MemoryStore>(ctx, "memory"));
  auto cwd = VELKA_TRY(arg_optional_text(ctx, "cwd"));
  int64_t id = VELKA_TRY(arg_i64(ctx, "id"));
  VELKA_TRY(memory::memory_delete(*workspace, *store, cwd, id));
  return reply_null();
}

CommandResult cmd_memory_context_preview(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto store = VELKA_TRY(take_state<memory::MemoryStore>(ctx, "memory"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string text = VELKA_TRY(arg_text(ctx, "text"));
  auto block = VELKA_TRY(memory::memory_context_preview(*workspace, *store, cwd, text));
  if (!block) return reply_null();
  return reply_text(*block);
}

namespace {

// The task commands take the application and ask it for the active profile's
// folder and id, the project registry and the wall clock as they go.
agents::TaskEnv task_env(const CommandContext& ctx) {
  return {
      .data_dir = [&ctx] { return workspace::active_data_dir(ctx.app); },
      .profile_id = [&ctx]() -> Result<std::string> {
        auto registry = VELKA_TRY(take_state<tools::McpRegistry>(ctx, "app"));
        return tools::active_profile_id(*registry);
      },
      .check_project = [&ctx](std::string_view cwd) -> Result<void> {
        auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "app"));
        VELKA_TRY(workspace::resolve_project(*workspace, cwd));
        return {};
      },
      .now_ms = agents::task_clock_now,
  };
}

}  // namespace

CommandResult cmd_scheduled_task_list(CommandContext& ctx) {
  return reply_record(VELKA_TRY(agents::scheduled_task_list(task_env(ctx))));
}

CommandResult cmd_scheduled_task_save(CommandContext& ctx) {
  auto task = VELKA_TRY(arg_record<records::Task>(ctx, "task"));
  return reply_record(VELKA_TRY(agents::scheduled_task_save(task_env(ctx), std::move(task))));
}

CommandResult cmd_scheduled_task_delete(CommandContext& ctx) {
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  VELKA_TRY(agents::scheduled_task_delete(task_env(ctx), id));
  return reply_null();
}

CommandResult cmd_scheduled_task_claim(CommandContext& ctx) {
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  return reply_record(VELKA_TRY(agents::scheduled_task_claim(task_env(ctx), id)));
}

CommandResult cmd_scheduled_task_result(CommandContext& ctx) {
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  std::string status = VELKA_TRY(arg_text(ctx, "status"));
  VELKA_TRY(agents::scheduled_task_result(task_env(ctx), id, status));
  return reply_null();
}

CommandResult cmd_wake_calibration_finish(CommandContext& ctx) {
  bool save = VELKA_TRY(arg_bool(ctx, "save"));
  auto wake = VELKA_TRY(take_state<voice::WakeService>(ctx, "service"));
  return reply_record(VELKA_TRY(voice::wake_calibration_finish(*wake, save)));
}

CommandResult cmd_wake_calibration_start(CommandContext& ctx) {
  auto wake = VELKA_TRY(take_state<voice::WakeService>(ctx, "service"));
  return reply_record(VELKA_TRY(voice::wake_calibration_start(*wake)));
}

CommandResult cmd_wake_calibration_status(CommandContext& ctx) {
  auto wake = VELKA_TRY(take_state<voice::WakeService>(ctx, "service"));
  return reply_record(voice::wake_calibration_status(*wake));
}

}  // namespace velka::app
