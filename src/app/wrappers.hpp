#pragma once
// The wrappers of the synchronous commands (and of project_create beside the
// other project commands): each takes its state objects and arguments in order
// and calls the body of the owning subsystem.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_velka_snapshot(CommandContext& ctx);
CommandResult cmd_velka_ui_changed(CommandContext& ctx);
CommandResult cmd_window_fit_main(CommandContext& ctx);
CommandResult cmd_dream_cancel(CommandContext& ctx);
CommandResult cmd_update_current(CommandContext& ctx);
CommandResult cmd_mcp_setup_is_open(CommandContext& ctx);
CommandResult cmd_mcp_setup_control(CommandContext& ctx);
CommandResult cmd_mcp_chat_drafts(CommandContext& ctx);
CommandResult cmd_mcp_chat_dismiss(CommandContext& ctx);
CommandResult cmd_mcp_setup_open(CommandContext& ctx);
CommandResult cmd_mcp_server_list(CommandContext& ctx);
CommandResult cmd_mcp_server_save(CommandContext& ctx);
CommandResult cmd_mcp_server_delete(CommandContext& ctx);
CommandResult cmd_velka_profiles(CommandContext& ctx);
CommandResult cmd_velka_profile_save(CommandContext& ctx);
CommandResult cmd_velka_profile_default(CommandContext& ctx);
CommandResult cmd_velka_profile_switch(CommandContext& ctx);
CommandResult cmd_velka_profile_merge(CommandContext& ctx);
CommandResult cmd_velka_profile_ui_import(CommandContext& ctx);

CommandResult cmd_wake_status(CommandContext& ctx);
CommandResult cmd_wake_set_enabled(CommandContext& ctx);
CommandResult cmd_wake_set_temporary(CommandContext& ctx);
CommandResult cmd_wake_set_paused(CommandContext& ctx);
CommandResult cmd_wake_capture_once(CommandContext& ctx);

// The project registry.
CommandResult cmd_project_list(CommandContext& ctx);
CommandResult cmd_project_add(CommandContext& ctx);
CommandResult cmd_project_create(CommandContext& ctx);
CommandResult cmd_project_subfolder_create(CommandContext& ctx);
CommandResult cmd_general_workspace(CommandContext& ctx);
CommandResult cmd_chat_workspace(CommandContext& ctx);

// The Codex agent.
CommandResult cmd_codex_approval_reply(CommandContext& ctx);

// The harness store.
CommandResult cmd_harness_sync_status(CommandContext& ctx);
CommandResult cmd_harness_sync_configure(CommandContext& ctx);
CommandResult cmd_harness_sync_map_project(CommandContext& ctx);
CommandResult cmd_harness_sync_now(CommandContext& ctx);
CommandResult cmd_velka_profile_remote_list(CommandContext& ctx);
CommandResult cmd_velka_sync_settings_supported(CommandContext& ctx);
CommandResult cmd_shared_mcp_publish(CommandContext& ctx);
CommandResult cmd_shared_sync_status(CommandContext& ctx);
CommandResult cmd_shared_sync_resolve(CommandContext& ctx);
CommandResult cmd_secret_sync_status(CommandContext& ctx);
CommandResult cmd_secret_sync_configure(CommandContext& ctx);
CommandResult cmd_secret_sync_pairing_code(CommandContext& ctx);
CommandResult cmd_harness_memory_add(CommandContext& ctx);
CommandResult cmd_harness_memory_edit(CommandContext& ctx);
CommandResult cmd_harness_memory_delete(CommandContext& ctx);
CommandResult cmd_harness_memory_list(CommandContext& ctx);
CommandResult cmd_harness_memory_conflicts(CommandContext& ctx);
CommandResult cmd_harness_memory_resolve(CommandContext& ctx);
CommandResult cmd_harness_thread_list(CommandContext& ctx);
CommandResult cmd_harness_thread_read(CommandContext& ctx);
CommandResult cmd_harness_thread_create(CommandContext& ctx);
CommandResult cmd_harness_api_key_set(CommandContext& ctx);
CommandResult cmd_harness_api_key_status(CommandContext& ctx);
CommandResult cmd_velka_sync_settings_get(CommandContext& ctx);
CommandResult cmd_velka_sync_settings_save(CommandContext& ctx);
CommandResult cmd_learning_conflicts(CommandContext& ctx);
CommandResult cmd_learning_resolve(CommandContext& ctx);
CommandResult cmd_usage_since(CommandContext& ctx);

// The memory store and the memory block.
CommandResult cmd_memory_add(CommandContext& ctx);
CommandResult cmd_memory_edit(CommandContext& ctx);
CommandResult cmd_memory_list(CommandContext& ctx);
CommandResult cmd_memory_delete(CommandContext& ctx);
CommandResult cmd_memory_context_preview(CommandContext& ctx);

// Held by the dispatcher itself.
CommandResult cmd_wake_stop(CommandContext& ctx);
CommandResult cmd_scheduled_task_list(CommandContext& ctx);
CommandResult cmd_scheduled_task_save(CommandContext& ctx);
CommandResult cmd_scheduled_task_delete(CommandContext& ctx);
CommandResult cmd_scheduled_task_claim(CommandContext& ctx);
CommandResult cmd_scheduled_task_result(CommandContext& ctx);
CommandResult cmd_wake_calibration_finish(CommandContext& ctx);
CommandResult cmd_wake_calibration_start(CommandContext& ctx);
CommandResult cmd_wake_calibration_status(CommandContext& ctx);

}  // namespace velka::app
