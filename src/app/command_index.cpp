// The index of every command the pages can call: its name, whether it runs
// synchronously on the event loop or as a task, its wrapper, and the
// parameters the wrapper takes in order. Commands whose body this version does
// not have yet have no wrapper: they take their parameters as listed and
// answer that the function is not available yet. That list shrinks as the
// subsystems arrive.
#include <algorithm>

#include "app/artifact_file_wrappers.hpp"
#include "app/artifact_wrappers.hpp"
#include "app/attachment_wrappers.hpp"
#include "app/claude_wrappers.hpp"
#include "app/codex_wrappers.hpp"
#include "app/computer_use_wrappers.hpp"
#include "app/dispatch.hpp"
#include "app/harness_run_wrappers.hpp"
#include "app/knowledge_wrappers.hpp"
#include "app/speech_wrappers.hpp"
#include "app/ssh_wrappers.hpp"
#include "app/updates.hpp"
#include "app/wrappers.hpp"

namespace velka::app {

namespace {

constexpr ParamSpec p_agent_availability[] = {{"app", "", ""}};
constexpr ParamSpec p_agent_initialize[] = {{"app", "", ""}};
constexpr ParamSpec p_agent_setup_login[] = {{"app", "", ""}, {"arg", "agent", "text"}};
constexpr ParamSpec p_agent_setup_status[] = {{"app", "", ""}};
constexpr ParamSpec p_ai_artifact_changes[] = {
    {"state", "Workspace", "workspace"}, {"arg", "project", "text"}, {"arg", "since", "u64"}};
constexpr ParamSpec p_ai_artifact_comment_remove[] = {{"state", "ArtifactServer", "server"},
                                                      {"arg", "id", "text"}};
constexpr ParamSpec p_ai_artifact_comments[] = {{"state", "ArtifactServer", "server"}};
constexpr ParamSpec p_ai_artifact_list[] = {{"state", "Workspace", "workspace"},
                                            {"arg", "project", "text"}};
constexpr ParamSpec p_ai_artifact_reveal[] = {{"app", "", ""},
                                              {"state", "Workspace", "workspace"},
                                              {"arg", "project", "text"},
                                              {"arg", "id", "text"}};
constexpr ParamSpec p_ai_artifact_url[] = {{"state", "Workspace", "workspace"},
                                           {"state", "ArtifactServer", "server"},
                                           {"arg", "project", "text"},
                                           {"arg", "id", "text"},
                                           {"arg", "version", "u32?"}};
constexpr ParamSpec p_app_control_pending[] = {{"app", "", ""},
                                               {"state", "Workspace", "workspace"}};
constexpr ParamSpec p_app_control_reply[] = {
    {"app", "", ""}, {"arg", "id", "text"}, {"arg", "result", "any"}};
constexpr ParamSpec p_artifact_build[] = {
    {"state", "Workspace", "workspace"}, {"arg", "project", "text"}, {"arg", "recipe", "text"}};
constexpr ParamSpec p_artifact_create[] = {{"state", "ArtifactRegistry", "store"},
                                           {"state", "Workspace", "workspace"},
                                           {"arg", "project", "text"},
                                           {"arg", "relativePath", "text"},
                                           {"arg", "content", "text"}};
constexpr ParamSpec p_artifact_image_path[] = {{"state", "ArtifactRegistry", "store"},
                                               {"state", "Workspace", "workspace"},
                                               {"arg", "id", "text"}};
constexpr ParamSpec p_artifact_list[] = {{"state", "ArtifactRegistry", "store"},
                                         {"state", "Workspace", "workspace"},
                                         {"arg", "project", "text"}};
constexpr ParamSpec p_artifact_preview[] = {{"state", "ArtifactRegistry", "store"},
                                            {"state", "Workspace", "workspace"},
                                            {"arg", "id", "text"}};
constexpr ParamSpec p_artifact_register[] = {{"state", "ArtifactRegistry", "store"},
                                             {"state", "Workspace", "workspace"},
                                             {"arg", "project", "text"},
                                             {"arg", "relativePath", "text"}};
constexpr ParamSpec p_artifact_window_browser[] = {
    {"webview", "", ""}, {"state", "ArtifactWindows", "windows"}, {"arg", "url", "text?"}};
constexpr ParamSpec p_artifact_window_comment[] = {{"webview", "", ""}};
constexpr ParamSpec p_artifact_window_control[] = {{"webview", "", ""},
                                                   {"arg", "action", "enum:WindowAction"}};
constexpr ParamSpec p_artifact_window_info[] = {{"webview", "", ""},
                                                {"state", "ArtifactWindows", "windows"}};
constexpr ParamSpec p_artifact_window_list[] = {{"app", "", ""},
                                                {"state", "ArtifactWindows", "windows"}};
constexpr ParamSpec p_artifact_window_open[] = {{"app", "", ""},
                                                {"state", "ArtifactWindows", "windows"},
                                                {"state", "ArtifactServer", "server"},
                                                {"state", "Workspace", "workspace"},
                                                {"arg", "project", "text"},
                                                {"arg", "id", "text"},
                                                {"arg", "version", "u32?"},
                                                {"arg", "geometry", "record:Geometry?"}};
constexpr ParamSpec p_artifact_window_pin[] = {
    {"webview", "", ""}, {"state", "ArtifactWindows", "windows"}, {"arg", "pinned", "bool"}};
constexpr ParamSpec p_artifact_window_reload[] = {{"app", "", ""},
                                                  {"webview", "", ""},
                                                  {"state", "ArtifactWindows", "windows"},
                                                  {"state", "ArtifactServer", "server"},
                                                  {"state", "Workspace", "workspace"}};
constexpr ParamSpec p_artifact_window_reveal[] = {{"webview", "", ""},
                                                  {"state", "ArtifactWindows", "windows"},
                                                  {"state", "Workspace", "workspace"}};
constexpr ParamSpec p_artifact_window_to_velka[] = {{"webview", "", ""},
                                                    {"state", "ArtifactWindows", "windows"}};
constexpr ParamSpec p_artifact_window_update[] = {{"app", "", ""},
                                                  {"state", "ArtifactWindows", "windows"},
                                                  {"state", "ArtifactServer", "server"},
                                                  {"state", "Workspace", "workspace"},
                                                  {"arg", "project", "text"},
                                                  {"arg", "id", "text"}};
constexpr ParamSpec p_attachment_discard[] = {
    {"state", "Workspace", "workspace"}, {"arg", "cwd", "text"}, {"arg", "path", "text"}};
constexpr ParamSpec p_attachment_import[] = {
    {"state", "Workspace", "workspace"}, {"arg", "cwd", "text"}, {"arg", "path", "text"}};
constexpr ParamSpec p_attachment_save[] = {{"request", "", ""},
                                           {"state", "Workspace", "workspace"}};
constexpr ParamSpec p_auto_run_get[] = {{"state", "AutoRunStore", "store"},
                                        {"state", "Workspace", "workspace"},
                                        {"arg", "cwd", "text"}};
constexpr ParamSpec p_auto_run_set[] = {{"app", "", ""},
                                        {"state", "AutoRunStore", "store"},
                                        {"state", "Workspace", "workspace"},
                                        {"state", "ResetJournal", "journal"},
                                        {"state", "CodexService", "service"},
                                        {"arg", "cwd", "text"},
                                        {"arg", "provider", "enum:Provider"},
                                        {"arg", "enabled", "bool"}};
constexpr ParamSpec p_chat_workspace[] = {{"state", "Workspace", "workspace"}};
constexpr ParamSpec p_claude_approval_reply[] = {{"state", "ClaudeService", "service"},
                                                 {"arg", "runId", "text"},
                                                 {"arg", "id", "text"},
                                                 {"arg", "decision", "text"}};
constexpr ParamSpec p_claude_thread_list[] = {{"app", "", ""},
                                              {"state", "Workspace", "workspace"},
                                              {"arg", "cwd", "text"},
                                              {"arg", "offset", "u64?"}};
constexpr ParamSpec p_claude_thread_read[] = {{"app", "", ""},
                                              {"state", "Workspace", "workspace"},
                                              {"arg", "cwd", "text"},
                                              {"arg", "threadId", "text"}};
constexpr ParamSpec p_claude_turn_interrupt[] = {{"state", "ClaudeService", "service"},
                                                 {"arg", "runId", "text"}};
constexpr ParamSpec p_claude_turn_start[] = {{"app", "", ""},
                                             {"state", "ClaudeService", "service"},
                                             {"state", "Workspace", "workspace"},
                                             {"state", "AutoRunStore", "autoRun"},
                                             {"state", "MemoryStore", "memory"},
                                             {"arg", "request", "record:ClaudeTurnRequest"}};
constexpr ParamSpec p_codex_approval_reply[] = {{"app", "", ""},
                                                {"state", "CodexService", "service"},
                                                {"arg", "threadId", "text"},
                                                {"arg", "requestId", "any"},
                                                {"arg", "decision", "text"}};
constexpr ParamSpec p_codex_auto_run_availability[] = {{"app", "", ""},
                                                       {"state", "AutoRunStore", "store"},
                                                       {"state", "Workspace", "workspace"},
                                                       {"state", "ResetJournal", "journal"},
                                                       {"state", "CodexService", "service"},
                                                       {"arg", "cwd", "text"}};
constexpr ParamSpec p_codex_thread_compact[] = {{"app", "", ""},
                                                {"state", "CodexService", "service"},
                                                {"state", "Workspace", "workspace"},
                                                {"arg", "cwd", "text"},
                                                {"arg", "threadId", "text"}};
constexpr ParamSpec p_codex_thread_list[] = {{"app", "", ""},
                                             {"state", "CodexService", "service"},
                                             {"state", "Workspace", "workspace"},
                                             {"arg", "cwd", "text"},
                                             {"arg", "cursor", "text?"}};
constexpr ParamSpec p_codex_thread_new[] = {{"app", "", ""},
                                            {"state", "CodexService", "service"},
                                            {"state", "Workspace", "workspace"},
                                            {"arg", "cwd", "text"}};
constexpr ParamSpec p_codex_thread_read[] = {{"app", "", ""},
                                             {"state", "CodexService", "service"},
                                             {"state", "Workspace", "workspace"},
                                             {"arg", "cwd", "text"},
                                             {"arg", "threadId", "text"}};
constexpr ParamSpec p_codex_turn_interrupt[] = {
    {"app", "", ""}, {"state", "CodexService", "service"}, {"arg", "threadId", "text"}};
constexpr ParamSpec p_codex_turn_start[] = {{"app", "", ""},
                                            {"state", "CodexService", "service"},
                                            {"state", "Workspace", "workspace"},
                                            {"state", "AutoRunStore", "autoRun"},
                                            {"state", "ResetJournal", "journal"},
                                            {"state", "MemoryStore", "memory"},
                                            {"arg", "cwd", "text"},
                                            {"arg", "threadId", "text"},
                                            {"arg", "text", "text"},
                                            {"arg", "images", "list:text?"}};
constexpr ParamSpec p_codex_turn_steer[] = {{"app", "", ""},
                                            {"state", "CodexService", "service"},
                                            {"state", "Workspace", "workspace"},
                                            {"arg", "cwd", "text"},
                                            {"arg", "threadId", "text"},
                                            {"arg", "text", "text"},
                                            {"arg", "images", "list:text?"}};
constexpr ParamSpec p_computer_use_set[] = {{"app", "", ""}, {"arg", "enabled", "bool"}};
constexpr ParamSpec p_computer_use_status[] = {{"app", "", ""}};
constexpr ParamSpec p_dream_analyze[] = {{"app", "", ""},
                                         {"state", "DreamState", "service"},
                                         {"arg", "source", "text"},
                                         {"arg", "knowledge", "text"}};
constexpr ParamSpec p_dream_cancel[] = {{"state", "DreamState", "service"}};
constexpr ParamSpec p_general_workspace[] = {{"state", "Workspace", "workspace"}};
constexpr ParamSpec p_ghost_ask[] = {{"arg", "messages", "list:record:GhostMessage"}};
constexpr ParamSpec p_harness_api_key_set[] = {{"arg", "key", "text?"}};
constexpr ParamSpec p_harness_interaction_reply[] = {{"state", "HarnessService", "service"},
                                                     {"arg", "runId", "text"},
                                                     {"arg", "interactionId", "text"},
                                                     {"arg", "answer", "any"}};
constexpr ParamSpec p_harness_memory_add[] = {{"state", "HarnessService", "service"},
                                              {"state", "Workspace", "workspace"},
                                              {"arg", "cwd", "text?"},
                                              {"arg", "scope", "text"},
                                              {"arg", "text", "text"}};
constexpr ParamSpec p_harness_memory_conflicts[] = {{"state", "HarnessService", "service"}};
constexpr ParamSpec p_harness_memory_delete[] = {{"state", "HarnessService", "service"},
                                                 {"state", "Workspace", "workspace"},
                                                 {"arg", "cwd", "text?"},
                                                 {"arg", "id", "text"}};
constexpr ParamSpec p_harness_memory_edit[] = {{"state", "HarnessService", "service"},
                                               {"state", "Workspace", "workspace"},
                                               {"arg", "cwd", "text?"},
                                               {"arg", "id", "text"},
                                               {"arg", "text", "text"}};
constexpr ParamSpec p_harness_memory_list[] = {{"state", "HarnessService", "service"},
                                               {"state", "Workspace", "workspace"},
                                               {"arg", "cwd", "text?"}};
constexpr ParamSpec p_harness_memory_resolve[] = {
    {"state", "HarnessService", "service"}, {"arg", "id", "i64"}, {"arg", "choice", "text"}};
constexpr ParamSpec p_harness_sync_configure[] = {
    {"app", "", ""}, {"arg", "serverUrl", "text"}, {"arg", "deviceToken", "text"}};
constexpr ParamSpec p_harness_sync_map_project[] = {{"app", "", ""},
                                                    {"state", "HarnessService", "service"},
                                                    {"state", "Workspace", "workspace"},
                                                    {"arg", "projectId", "text"},
                                                    {"arg", "cwd", "text"}};
constexpr ParamSpec p_harness_sync_now[] = {{"app", "", ""},
                                            {"state", "HarnessService", "service"}};
constexpr ParamSpec p_harness_sync_status[] = {{"app", "", ""},
                                               {"state", "HarnessService", "service"}};
constexpr ParamSpec p_harness_thread_create[] = {{"state", "HarnessService", "service"},
                                                 {"state", "Workspace", "workspace"},
                                                 {"arg", "cwd", "text"},
                                                 {"arg", "title", "text"}};
constexpr ParamSpec p_harness_thread_list[] = {{"state", "HarnessService", "service"},
                                               {"state", "Workspace", "workspace"},
                                               {"arg", "cwd", "text"}};
constexpr ParamSpec p_harness_thread_read[] = {{"state", "HarnessService", "service"},
                                               {"state", "Workspace", "workspace"},
                                               {"arg", "cwd", "text"},
                                               {"arg", "threadId", "text"}};
constexpr ParamSpec p_harness_turn_interrupt[] = {{"state", "HarnessService", "service"},
                                                  {"arg", "runId", "text"}};
constexpr ParamSpec p_harness_turn_start[] = {{"app", "", ""},
                                              {"state", "HarnessService", "service"},
                                              {"state", "Workspace", "workspace"},
                                              {"state", "AutoRunStore", "autoRun"},
                                              {"state", "MemoryStore", "memory"},
                                              {"arg", "request", "record:HarnessTurnRequest"}};
constexpr ParamSpec p_image_read[] = {{"arg", "path", "text"}};
constexpr ParamSpec p_learning_change[] = {{"app", "", ""},
                                           {"state", "Workspace", "workspace"},
                                           {"arg", "cwd", "text"},
                                           {"arg", "input", "any"}};
constexpr ParamSpec p_learning_conflicts[] = {{"state", "HarnessService", "service"},
                                              {"state", "Workspace", "workspace"},
                                              {"arg", "cwd", "text"}};
constexpr ParamSpec p_learning_dream_save[] = {{"app", "", ""},
                                               {"state", "Workspace", "workspace"},
                                               {"arg", "cwd", "text"},
                                               {"arg", "body", "text"},
                                               {"arg", "source", "text"}};
constexpr ParamSpec p_learning_list[] = {{"app", "", ""},
                                         {"state", "Workspace", "workspace"},
                                         {"arg", "cwd", "text"},
                                         {"arg", "query", "text?"}};
constexpr ParamSpec p_learning_resolve[] = {{"app", "", ""},
                                            {"state", "HarnessService", "service"},
                                            {"state", "Workspace", "workspace"},
                                            {"arg", "cwd", "text"},
                                            {"arg", "id", "i64"},
                                            {"arg", "choice", "text"}};
constexpr ParamSpec p_learning_save[] = {{"app", "", ""},
                                         {"state", "Workspace", "workspace"},
                                         {"arg", "cwd", "text"},
                                         {"arg", "kind", "text"},
                                         {"arg", "input", "any"}};
constexpr ParamSpec p_learning_set_enabled[] = {{"app", "", ""},
                                                {"state", "Workspace", "workspace"},
                                                {"arg", "cwd", "text"},
                                                {"arg", "enabled", "bool"}};
constexpr ParamSpec p_learning_versions[] = {{"app", "", ""},
                                             {"state", "Workspace", "workspace"},
                                             {"arg", "cwd", "text"},
                                             {"arg", "id", "text"}};
constexpr ParamSpec p_mcp_chat_dismiss[] = {{"app", "", ""}, {"arg", "id", "text"}};
constexpr ParamSpec p_mcp_chat_drafts[] = {{"app", "", ""}};
constexpr ParamSpec p_mcp_server_delete[] = {{"state", "McpRegistry", "registry"},
                                             {"arg", "id", "text"}};
constexpr ParamSpec p_mcp_server_list[] = {{"state", "McpRegistry", "registry"}};
constexpr ParamSpec p_mcp_server_save[] = {{"state", "McpRegistry", "registry"},
                                           {"state", "Workspace", "workspace"},
                                           {"arg", "server", "record:McpServer"},
                                           {"arg", "bearerToken", "text?"}};
constexpr ParamSpec p_mcp_server_test[] = {
    {"app", "", ""}, {"state", "McpRegistry", "registry"}, {"arg", "id", "text"}};
constexpr ParamSpec p_mcp_setup_control[] = {{"window", "", ""}, {"arg", "action", "text"}};
constexpr ParamSpec p_mcp_setup_is_open[] = {{"app", "", ""}};
constexpr ParamSpec p_mcp_setup_open[] = {{"app", "", ""}, {"arg", "draft", "any"}};
constexpr ParamSpec p_memory_add[] = {{"state", "Workspace", "workspace"},
                                      {"state", "MemoryStore", "memory"},
                                      {"arg", "cwd", "text?"},
                                      {"arg", "scope", "text"},
                                      {"arg", "text", "text"}};
constexpr ParamSpec p_memory_context_preview[] = {{"state", "Workspace", "workspace"},
                                                  {"state", "MemoryStore", "memory"},
                                                  {"arg", "cwd", "text"},
                                                  {"arg", "text", "text"}};
constexpr ParamSpec p_memory_delete[] = {{"state", "Workspace", "workspace"},
                                         {"state", "MemoryStore", "memory"},
                                         {"arg", "cwd", "text?"},
                                         {"arg", "id", "i64"}};
constexpr ParamSpec p_memory_edit[] = {{"state", "Workspace", "workspace"},
                                       {"state", "MemoryStore", "memory"},
                                       {"arg", "cwd", "text?"},
                                       {"arg", "id", "i64"},
                                       {"arg", "text", "text"}};
constexpr ParamSpec p_memory_list[] = {{"state", "Workspace", "workspace"},
                                       {"state", "MemoryStore", "memory"},
                                       {"arg", "cwd", "text?"}};
constexpr ParamSpec p_project_add[] = {{"state", "Workspace", "workspace"},
                                       {"arg", "path", "text"}};
constexpr ParamSpec p_project_create[] = {{"state", "Workspace", "workspace"},
                                          {"arg", "parent", "text"},
                                          {"arg", "name", "text"},
                                          {"arg", "kind", "enum:ProjectKind"}};
constexpr ParamSpec p_project_list[] = {{"state", "Workspace", "workspace"}};
constexpr ParamSpec p_project_subfolder_create[] = {
    {"state", "Workspace", "workspace"}, {"arg", "project", "text"}, {"arg", "relative", "text"}};
constexpr ParamSpec p_scheduled_task_claim[] = {{"app", "", ""}, {"arg", "id", "text"}};
constexpr ParamSpec p_scheduled_task_delete[] = {{"app", "", ""}, {"arg", "id", "text"}};
constexpr ParamSpec p_scheduled_task_list[] = {{"app", "", ""}};
constexpr ParamSpec p_scheduled_task_result[] = {
    {"app", "", ""}, {"arg", "id", "text"}, {"arg", "status", "text"}};
constexpr ParamSpec p_scheduled_task_save[] = {{"app", "", ""}, {"arg", "task", "record:Task"}};
constexpr ParamSpec p_secret_sync_configure[] = {{"app", "", ""},
                                                 {"webview", "", ""},
                                                 {"arg", "enabled", "bool"},
                                                 {"arg", "secretCode", "text?"}};
constexpr ParamSpec p_secret_sync_pairing_code[] = {{"app", "", ""}, {"webview", "", ""}};
constexpr ParamSpec p_secret_sync_status[] = {{"app", "", ""}};
constexpr ParamSpec p_shared_mcp_publish[] = {{"app", "", ""}, {"arg", "id", "text"}};
constexpr ParamSpec p_shared_sync_resolve[] = {
    {"app", "", ""}, {"arg", "kind", "text"}, {"arg", "id", "text"}, {"arg", "choice", "text"}};
constexpr ParamSpec p_shared_sync_status[] = {{"app", "", ""}};
constexpr ParamSpec p_speech_api_key_set[] = {{"state", "Speech", "speech"},
                                              {"arg", "key", "text?"}};
constexpr ParamSpec p_speech_settings_get[] = {{"state", "Speech", "speech"}};
constexpr ParamSpec p_speech_settings_set[] = {{"state", "Speech", "speech"},
                                               {"arg", "settings", "record:SpeechSettings"}};
constexpr ParamSpec p_speech_test[] = {{"state", "Speech", "speech"}};
constexpr ParamSpec p_speech_transcribe[] = {
    {"state", "Speech", "speech"}, {"arg", "audio", "bytes"}, {"arg", "mime", "text"}};
constexpr ParamSpec p_speech_transcribe_stream[] = {{"state", "Speech", "speech"},
                                                    {"arg", "audio", "bytes"},
                                                    {"arg", "mime", "text"},
                                                    {"arg", "onDelta", "channel"}};
constexpr ParamSpec p_speech_tts_api_key_set[] = {{"state", "Speech", "speech"},
                                                  {"arg", "key", "text?"}};
constexpr ParamSpec p_speech_tts_preview[] = {{"state", "Speech", "speech"}};
constexpr ParamSpec p_speech_tts_stop[] = {{"state", "Speech", "speech"}};
constexpr ParamSpec p_speech_tts_stream[] = {
    {"state", "Speech", "speech"}, {"arg", "text", "text"}, {"arg", "onChunk", "channel"}};
constexpr ParamSpec p_speech_tts_synthesize[] = {{"state", "Speech", "speech"},
                                                 {"arg", "text", "text"}};
constexpr ParamSpec p_ssh_host_inspect[] = {{"state", "SshProfileStore", "store"},
                                            {"arg", "id", "text"}};
constexpr ParamSpec p_ssh_host_trust[] = {
    {"state", "SshProfileStore", "store"}, {"arg", "id", "text"}, {"arg", "fingerprint", "text"}};
constexpr ParamSpec p_ssh_profile_delete[] = {{"state", "SshProfileStore", "store"},
                                              {"arg", "id", "text"}};
constexpr ParamSpec p_ssh_profile_list[] = {{"state", "SshProfileStore", "store"}};
constexpr ParamSpec p_ssh_profile_save[] = {{"state", "SshProfileStore", "store"},
                                            {"arg", "profile", "record:SshProfile"}};
constexpr ParamSpec p_ssh_run[] = {
    {"state", "SshProfileStore", "store"}, {"arg", "id", "text"}, {"arg", "command", "text"}};
constexpr ParamSpec p_ssh_test[] = {{"state", "SshProfileStore", "store"}, {"arg", "id", "text"}};
constexpr ParamSpec p_update_check[] = {{"app", "", ""}, {"state", "PendingUpdate", "pending"}};
constexpr ParamSpec p_update_current[] = {{"app", "", ""}};
constexpr ParamSpec p_update_install[] = {{"app", "", ""}, {"state", "PendingUpdate", "pending"}};
constexpr ParamSpec p_usage_since[] = {{"state", "HarnessService", "service"},
                                       {"arg", "sinceMs", "i64"}};
constexpr ParamSpec p_velka_profile_default[] = {{"state", "McpRegistry", "registry"},
                                                 {"arg", "id", "text"}};
constexpr ParamSpec p_velka_profile_merge[] = {{"app", "", ""},
                                               {"state", "McpRegistry", "registry"},
                                               {"state", "Workspace", "workspace"},
                                               {"arg", "target", "text"},
                                               {"arg", "uiState", "any"}};
constexpr ParamSpec p_velka_profile_remote_list[] = {{"app", "", ""}};
constexpr ParamSpec p_velka_profile_save[] = {{"state", "McpRegistry", "registry"},
                                              {"arg", "id", "text?"},
                                              {"arg", "name", "text"},
                                              {"arg", "abbreviation", "text?"},
                                              {"arg", "icon", "text?"}};
constexpr ParamSpec p_velka_profile_switch[] = {
    {"app", "", ""}, {"state", "McpRegistry", "registry"}, {"arg", "id", "text"}};
constexpr ParamSpec p_velka_profile_ui_import[] = {{"app", "", ""}};
constexpr ParamSpec p_velka_profiles[] = {{"state", "McpRegistry", "registry"}};
constexpr ParamSpec p_velka_snapshot[] = {{"state", "Velka", "velka"}};
constexpr ParamSpec p_velka_sync_settings_get[] = {{"state", "HarnessService", "service"}};
constexpr ParamSpec p_velka_sync_settings_save[] = {{"arg", "settings", "record:VelkaSyncSettings"},
                                                    {"state", "HarnessService", "service"}};
constexpr ParamSpec p_velka_sync_settings_supported[] = {{"app", "", ""}};
constexpr ParamSpec p_velka_ui_changed[] = {{"arg", "change", "record:UiChange"},
                                            {"state", "Velka", "velka"}};
constexpr ParamSpec p_wake_calibration_finish[] = {{"arg", "save", "bool"},
                                                   {"state", "WakeService", "service"}};
constexpr ParamSpec p_wake_calibration_start[] = {{"state", "WakeService", "service"}};
constexpr ParamSpec p_wake_calibration_status[] = {{"state", "WakeService", "service"}};
constexpr ParamSpec p_wake_capture_once[] = {{"state", "WakeService", "service"}};
constexpr ParamSpec p_wake_set_enabled[] = {
    {"arg", "enabled", "bool"}, {"state", "WakeService", "service"}, {"state", "Speech", "speech"}};
constexpr ParamSpec p_wake_set_paused[] = {{"arg", "paused", "bool"},
                                           {"state", "WakeService", "service"}};
constexpr ParamSpec p_wake_set_temporary[] = {{"arg", "enabled", "bool"},
                                              {"state", "WakeService", "service"}};
constexpr ParamSpec p_wake_status[] = {{"state", "WakeService", "service"}};
constexpr ParamSpec p_wake_stop[] = {{"state", "WakeService", "service"}};
constexpr ParamSpec p_web_bounds[] = {
    {"app", "", ""}, {"state", "WebView", "webView"}, {"arg", "bounds", "record:Bounds"}};
constexpr ParamSpec p_web_close[] = {{"app", "", ""}, {"state", "WebView", "webView"}};
constexpr ParamSpec p_web_nav[] = {
    {"app", "", ""}, {"state", "WebView", "webView"}, {"arg", "action", "text"}};
constexpr ParamSpec p_web_navigate[] = {{"app", "", ""},
                                        {"state", "WebView", "webView"},
                                        {"arg", "url", "text"},
                                        {"arg", "lockOrigin", "bool?"}};
constexpr ParamSpec p_web_open[] = {{"app", "", ""},
                                    {"state", "WebView", "webView"},
                                    {"arg", "url", "text"},
                                    {"arg", "lockOrigin", "bool?"}};
constexpr ParamSpec p_web_visible[] = {
    {"app", "", ""}, {"state", "WebView", "webView"}, {"arg", "visible", "bool"}};
constexpr ParamSpec p_window_fit_main[] = {{"window", "", ""}};

constexpr CommandEntry kCommands[] = {
    {"agent_availability", CommandKind::kSync, cmd_agent_availability, p_agent_availability},
    {"agent_initialize", CommandKind::kAsync, cmd_agent_initialize, p_agent_initialize},
    {"agent_setup_login", CommandKind::kSync, cmd_agent_setup_login, p_agent_setup_login},
    {"agent_setup_status", CommandKind::kAsync, cmd_agent_setup_status, p_agent_setup_status},
    {"ai_artifact_changes", CommandKind::kAsync, cmd_ai_artifact_changes, p_ai_artifact_changes},
    {"ai_artifact_comment_remove", CommandKind::kAsync, cmd_ai_artifact_comment_remove,
     p_ai_artifact_comment_remove},
    {"ai_artifact_comments", CommandKind::kAsync, cmd_ai_artifact_comments, p_ai_artifact_comments},
    {"ai_artifact_list", CommandKind::kAsync, cmd_ai_artifact_list, p_ai_artifact_list},
    {"ai_artifact_reveal", CommandKind::kAsync, cmd_ai_artifact_reveal, p_ai_artifact_reveal},
    {"ai_artifact_url", CommandKind::kAsync, cmd_ai_artifact_url, p_ai_artifact_url},
    {"app_control_pending", CommandKind::kSync, cmd_app_control_pending, p_app_control_pending},
    {"app_control_reply", CommandKind::kSync, cmd_app_control_reply, p_app_control_reply},
    {"artifact_build", CommandKind::kAsync, cmd_artifact_build, p_artifact_build},
    {"artifact_create", CommandKind::kSync, cmd_artifact_create, p_artifact_create},
    {"artifact_image_path", CommandKind::kSync, cmd_artifact_image_path, p_artifact_image_path},
    {"artifact_list", CommandKind::kSync, cmd_artifact_list, p_artifact_list},
    {"artifact_preview", CommandKind::kSync, cmd_artifact_preview, p_artifact_preview},
    {"artifact_register", CommandKind::kSync, cmd_artifact_register, p_artifact_register},
    {"artifact_window_browser", CommandKind::kAsync, cmd_artifact_window_browser,
     p_artifact_window_browser},
    {"artifact_window_comment", CommandKind::kAsync, cmd_artifact_window_comment,
     p_artifact_window_comment},
    {"artifact_window_control", CommandKind::kAsync, cmd_artifact_window_control,
     p_artifact_window_control},
    {"artifact_window_info", CommandKind::kAsync, cmd_artifact_window_info, p_artifact_window_info},
    {"artifact_window_list", CommandKind::kAsync, cmd_artifact_window_list, p_artifact_window_list},
    {"artifact_window_open", CommandKind::kAsync, cmd_artifact_window_open, p_artifact_window_open},
    {"artifact_window_pin", CommandKind::kAsync, cmd_artifact_window_pin, p_artifact_window_pin},
    {"artifact_window_reload", CommandKind::kAsync, cmd_artifact_window_reload,
     p_artifact_window_reload},
    {"artifact_window_reveal", CommandKind::kAsync, cmd_artifact_window_reveal,
     p_artifact_window_reveal},
    {"artifact_window_to_velka", CommandKind::kAsync, cmd_artifact_window_to_velka,
     p_artifact_window_to_velka},
    {"artifact_window_update", CommandKind::kAsync, cmd_artifact_window_update,
     p_artifact_window_update},
    {"attachment_discard", CommandKind::kAsync, cmd_attachment_discard, p_attachment_discard},
    {"attachment_import", CommandKind::kAsync, cmd_attachment_import, p_attachment_import},
    {"attachment_save", CommandKind::kAsync, cmd_attachment_save, p_attachment_save},
    {"auto_run_get", CommandKind::kSync, cmd_auto_run_get, p_auto_run_get},
    {"auto_run_set", CommandKind::kAsync, cmd_auto_run_set, p_auto_run_set},
    {"chat_workspace", CommandKind::kSync, cmd_chat_workspace, p_chat_workspace},
    {"claude_approval_reply", CommandKind::kSync, cmd_claude_approval_reply,
     p_claude_approval_reply},
    {"claude_thread_list", CommandKind::kAsync, cmd_claude_thread_list, p_claude_thread_list},
    {"claude_thread_read", CommandKind::kAsync, cmd_claude_thread_read, p_claude_thread_read},
    {"claude_turn_interrupt", CommandKind::kSync, cmd_claude_turn_interrupt,
     p_claude_turn_interrupt},
    {"claude_turn_start", CommandKind::kAsync, cmd_claude_turn_start, p_claude_turn_start},
    {"codex_approval_reply", CommandKind::kSync, cmd_codex_approval_reply, p_codex_approval_reply},
    {"codex_auto_run_availability", CommandKind::kAsync, cmd_codex_auto_run_availability,
     p_codex_auto_run_availability},
    {"codex_thread_compact", CommandKind::kAsync, cmd_codex_thread_compact, p_codex_thread_compact},
    {"codex_thread_list", CommandKind::kAsync, cmd_codex_thread_list, p_codex_thread_list},
    {"codex_thread_new", CommandKind::kAsync, cmd_codex_thread_new, p_codex_thread_new},
    {"codex_thread_read", CommandKind::kAsync, cmd_codex_thread_read, p_codex_thread_read},
    {"codex_turn_interrupt", CommandKind::kAsync, cmd_codex_turn_interrupt, p_codex_turn_interrupt},
    {"codex_turn_start", CommandKind::kAsync, cmd_codex_turn_start, p_codex_turn_start},
    {"codex_turn_steer", CommandKind::kAsync, cmd_codex_turn_steer, p_codex_turn_steer},
    {"computer_use_set", CommandKind::kAsync, cmd_computer_use_set, p_computer_use_set},
    {"computer_use_status", CommandKind::kSync, cmd_computer_use_status, p_computer_use_status},
    {"dream_analyze", CommandKind::kAsync, cmd_dream_analyze, p_dream_analyze},
    {"dream_cancel", CommandKind::kSync, cmd_dream_cancel, p_dream_cancel},
    {"general_workspace", CommandKind::kSync, cmd_general_workspace, p_general_workspace},
    {"ghost_ask", CommandKind::kAsync, cmd_ghost_ask, p_ghost_ask},
    {"harness_api_key_set", CommandKind::kSync, cmd_harness_api_key_set, p_harness_api_key_set},
    {"harness_api_key_status", CommandKind::kSync, cmd_harness_api_key_status,
     std::span<const ParamSpec>{}},
    {"harness_interaction_reply", CommandKind::kSync, cmd_harness_interaction_reply,
     p_harness_interaction_reply},
    {"harness_memory_add", CommandKind::kSync, cmd_harness_memory_add, p_harness_memory_add},
    {"harness_memory_conflicts", CommandKind::kSync, cmd_harness_memory_conflicts,
     p_harness_memory_conflicts},
    {"harness_memory_delete", CommandKind::kSync, cmd_harness_memory_delete,
     p_harness_memory_delete},
    {"harness_memory_edit", CommandKind::kSync, cmd_harness_memory_edit, p_harness_memory_edit},
    {"harness_memory_list", CommandKind::kSync, cmd_harness_memory_list, p_harness_memory_list},
    {"harness_memory_resolve", CommandKind::kSync, cmd_harness_memory_resolve,
     p_harness_memory_resolve},
    {"harness_sync_configure", CommandKind::kSync, cmd_harness_sync_configure,
     p_harness_sync_configure},
    {"harness_sync_map_project", CommandKind::kSync, cmd_harness_sync_map_project,
     p_harness_sync_map_project},
    {"harness_sync_now", CommandKind::kAsync, cmd_harness_sync_now, p_harness_sync_now},
    {"harness_sync_status", CommandKind::kSync, cmd_harness_sync_status, p_harness_sync_status},
    {"harness_thread_create", CommandKind::kSync, cmd_harness_thread_create,
     p_harness_thread_create},
    {"harness_thread_list", CommandKind::kSync, cmd_harness_thread_list, p_harness_thread_list},
    {"harness_thread_read", CommandKind::kSync, cmd_harness_thread_read, p_harness_thread_read},
    {"harness_turn_interrupt", CommandKind::kSync, cmd_harness_turn_interrupt,
     p_harness_turn_interrupt},
    {"harness_turn_start", CommandKind::kSync, cmd_harness_turn_start, p_harness_turn_start},
    {"image_read", CommandKind::kAsync, cmd_image_read, p_image_read},
    {"learning_change", CommandKind::kAsync, cmd_learning_change, p_learning_change},
    {"learning_conflicts", CommandKind::kSync, cmd_learning_conflicts, p_learning_conflicts},
    {"learning_dream_save", CommandKind::kAsync, cmd_learning_dream_save, p_learning_dream_save},
    {"learning_list", CommandKind::kAsync, cmd_learning_list, p_learning_list},
    {"learning_resolve", CommandKind::kSync, cmd_learning_resolve, p_learning_resolve},
    {"learning_save", CommandKind::kAsync, cmd_learning_save, p_learning_save},
    {"learning_set_enabled", CommandKind::kAsync, cmd_learning_set_enabled, p_learning_set_enabled},
    {"learning_versions", CommandKind::kAsync, cmd_learning_versions, p_learning_versions},
    {"mcp_chat_dismiss", CommandKind::kSync, cmd_mcp_chat_dismiss, p_mcp_chat_dismiss},
    {"mcp_chat_drafts", CommandKind::kSync, cmd_mcp_chat_drafts, p_mcp_chat_drafts},
    {"mcp_server_delete", CommandKind::kSync, cmd_mcp_server_delete, p_mcp_server_delete},
    {"mcp_server_list", CommandKind::kSync, cmd_mcp_server_list, p_mcp_server_list},
    {"mcp_server_save", CommandKind::kSync, cmd_mcp_server_save, p_mcp_server_save},
    {"mcp_server_test", CommandKind::kAsync, cmd_mcp_server_test, p_mcp_server_test},
    {"mcp_setup_control", CommandKind::kSync, cmd_mcp_setup_control, p_mcp_setup_control},
    {"mcp_setup_is_open", CommandKind::kSync, cmd_mcp_setup_is_open, p_mcp_setup_is_open},
    {"mcp_setup_open", CommandKind::kAsync, cmd_mcp_setup_open, p_mcp_setup_open},
    {"memory_add", CommandKind::kSync, cmd_memory_add, p_memory_add},
    {"memory_context_preview", CommandKind::kSync, cmd_memory_context_preview,
     p_memory_context_preview},
    {"memory_delete", CommandKind::kSync, cmd_memory_delete, p_memory_delete},
    {"memory_edit", CommandKind::kSync, cmd_memory_edit, p_memory_edit},
    {"memory_list", CommandKind::kSync, cmd_memory_list, p_memory_list},
    {"project_add", CommandKind::kSync, cmd_project_add, p_project_add},
    {"project_create", CommandKind::kAsync, cmd_project_create, p_project_create},
    {"project_list", CommandKind::kSync, cmd_project_list, p_project_list},
    {"project_subfolder_create", CommandKind::kSync, cmd_project_subfolder_create,
     p_project_subfolder_create},
    {"scheduled_task_claim", CommandKind::kSync, cmd_scheduled_task_claim, p_scheduled_task_claim},
    {"scheduled_task_delete", CommandKind::kSync, cmd_scheduled_task_delete,
     p_scheduled_task_delete},
    {"scheduled_task_list", CommandKind::kSync, cmd_scheduled_task_list, p_scheduled_task_list},
    {"scheduled_task_result", CommandKind::kSync, cmd_scheduled_task_result,
     p_scheduled_task_result},
    {"scheduled_task_save", CommandKind::kSync, cmd_scheduled_task_save, p_scheduled_task_save},
    {"secret_sync_configure", CommandKind::kSync, cmd_secret_sync_configure,
     p_secret_sync_configure},
    {"secret_sync_pairing_code", CommandKind::kSync, cmd_secret_sync_pairing_code,
     p_secret_sync_pairing_code},
    {"secret_sync_status", CommandKind::kSync, cmd_secret_sync_status, p_secret_sync_status},
    {"shared_mcp_publish", CommandKind::kSync, cmd_shared_mcp_publish, p_shared_mcp_publish},
    {"shared_sync_resolve", CommandKind::kSync, cmd_shared_sync_resolve, p_shared_sync_resolve},
    {"shared_sync_status", CommandKind::kSync, cmd_shared_sync_status, p_shared_sync_status},
    {"speech_api_key_set", CommandKind::kAsync, cmd_speech_api_key_set, p_speech_api_key_set},
    {"speech_settings_get", CommandKind::kAsync, cmd_speech_settings_get, p_speech_settings_get},
    {"speech_settings_set", CommandKind::kAsync, cmd_speech_settings_set, p_speech_settings_set},
    {"speech_test", CommandKind::kAsync, cmd_speech_test, p_speech_test},
    {"speech_transcribe", CommandKind::kAsync, cmd_speech_transcribe, p_speech_transcribe},
    {"speech_transcribe_stream", CommandKind::kAsync, cmd_speech_transcribe_stream,
     p_speech_transcribe_stream},
    {"speech_tts_api_key_set", CommandKind::kAsync, cmd_speech_tts_api_key_set,
     p_speech_tts_api_key_set},
    {"speech_tts_preview", CommandKind::kAsync, cmd_speech_tts_preview, p_speech_tts_preview},
    {"speech_tts_stop", CommandKind::kAsync, cmd_speech_tts_stop, p_speech_tts_stop},
    {"speech_tts_stream", CommandKind::kAsync, cmd_speech_tts_stream, p_speech_tts_stream},
    {"speech_tts_synthesize", CommandKind::kAsync, cmd_speech_tts_synthesize,
     p_speech_tts_synthesize},
    {"ssh_host_inspect", CommandKind::kAsync, cmd_ssh_host_inspect, p_ssh_host_inspect},
    {"ssh_host_trust", CommandKind::kAsync, cmd_ssh_host_trust, p_ssh_host_trust},
    {"ssh_profile_delete", CommandKind::kSync, cmd_ssh_profile_delete, p_ssh_profile_delete},
    {"ssh_profile_list", CommandKind::kSync, cmd_ssh_profile_list, p_ssh_profile_list},
    {"ssh_profile_save", CommandKind::kSync, cmd_ssh_profile_save, p_ssh_profile_save},
    {"ssh_run", CommandKind::kAsync, cmd_ssh_run, p_ssh_run},
    {"ssh_test", CommandKind::kAsync, cmd_ssh_test, p_ssh_test},
    {"update_check", CommandKind::kAsync, cmd_update_check, p_update_check},
    {"update_current", CommandKind::kSync, cmd_update_current, p_update_current},
    {"update_install", CommandKind::kAsync, cmd_update_install, p_update_install},
    {"usage_since", CommandKind::kSync, cmd_usage_since, p_usage_since},
    {"velka_profile_default", CommandKind::kSync, cmd_velka_profile_default,
     p_velka_profile_default},
    {"velka_profile_merge", CommandKind::kSync, cmd_velka_profile_merge, p_velka_profile_merge},
    {"velka_profile_remote_list", CommandKind::kAsync, cmd_velka_profile_remote_list,
     p_velka_profile_remote_list},
    {"velka_profile_save", CommandKind::kSync, cmd_velka_profile_save, p_velka_profile_save},
    {"velka_profile_switch", CommandKind::kSync, cmd_velka_profile_switch, p_velka_profile_switch},
    {"velka_profile_ui_import", CommandKind::kSync, cmd_velka_profile_ui_import,
     p_velka_profile_ui_import},
    {"velka_profiles", CommandKind::kSync, cmd_velka_profiles, p_velka_profiles},
    {"velka_snapshot", CommandKind::kSync, cmd_velka_snapshot, p_velka_snapshot},
    {"velka_sync_settings_get", CommandKind::kSync, cmd_velka_sync_settings_get,
     p_velka_sync_settings_get},
    {"velka_sync_settings_save", CommandKind::kSync, cmd_velka_sync_settings_save,
     p_velka_sync_settings_save},
    {"velka_sync_settings_supported", CommandKind::kAsync, cmd_velka_sync_settings_supported,
     p_velka_sync_settings_supported},
    {"velka_ui_changed", CommandKind::kSync, cmd_velka_ui_changed, p_velka_ui_changed},
    {"wake_calibration_finish", CommandKind::kSync, cmd_wake_calibration_finish,
     p_wake_calibration_finish},
    {"wake_calibration_start", CommandKind::kSync, cmd_wake_calibration_start,
     p_wake_calibration_start},
    {"wake_calibration_status", CommandKind::kSync, cmd_wake_calibration_status,
     p_wake_calibration_status},
    {"wake_capture_once", CommandKind::kSync, cmd_wake_capture_once, p_wake_capture_once},
    {"wake_set_enabled", CommandKind::kSync, cmd_wake_set_enabled, p_wake_set_enabled},
    {"wake_set_paused", CommandKind::kSync, cmd_wake_set_paused, p_wake_set_paused},
    {"wake_set_temporary", CommandKind::kSync, cmd_wake_set_temporary, p_wake_set_temporary},
    {"wake_status", CommandKind::kSync, cmd_wake_status, p_wake_status},
    {"wake_stop", CommandKind::kSync, cmd_wake_stop, p_wake_stop},
    {"web_bounds", CommandKind::kAsync, cmd_web_bounds, p_web_bounds},
    {"web_close", CommandKind::kAsync, cmd_web_close, p_web_close},
    {"web_nav", CommandKind::kAsync, cmd_web_nav, p_web_nav},
    {"web_navigate", CommandKind::kAsync, cmd_web_navigate, p_web_navigate},
    {"web_open", CommandKind::kAsync, cmd_web_open, p_web_open},
    {"web_visible", CommandKind::kAsync, cmd_web_visible, p_web_visible},
    {"window_fit_main", CommandKind::kSync, cmd_window_fit_main, p_window_fit_main},
};

}  // namespace

std::span<const CommandEntry> command_index() {
  return kCommands;
}

bool is_byte_argument(std::string_view cmd, std::string_view name) {
  const CommandEntry* entry = find_command(cmd);
  return entry != nullptr && std::ranges::any_of(entry->params, [&](const ParamSpec& p) {
           return p.kind == "arg" && p.a == name && p.b == "bytes";
         });
}

const CommandEntry* find_command(std::string_view name) {
  const auto* end = std::end(kCommands);
  const auto* it =
      std::lower_bound(std::begin(kCommands), end, name,
                       [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

}  // namespace velka::app
