// Every synchronous wrapper takes its parameters in order: a missing required
// key and a wrongly typed value give the shell's texts naming the key, and a
// missing state object is named by the wrapper's parameter name.
#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "memory/dream.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_states.hpp"
#include "support/temp_home.hpp"

namespace velka::app {
namespace {

using testing::call;

struct Row {
  const char* cmd;
  const char* first_state;   // parameter name of the first state object, "" for none
  const char* args_before;   // valid arguments taken before that state object
  const char* first_key;     // the first required JSON key, "" for none
  const char* wrong_value;   // a wrongly typed value for it, "" when any value is taken
  const char* wrong_reason;  // the reader's description of that mismatch
};

// Parameters as the synchronous wrappers take them.
const Row kRows[] = {
    {"harness_memory_resolve", "service", "{}", "id", "\"7\"",
     "invalid type: string \"7\", expected i64"},
    {"harness_memory_delete", "service", "{}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"ssh_profile_delete", "store", "{}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"ssh_profile_save", "store", "{}", "profile", "5",
     "invalid type: integer `5`, expected struct SshProfile"},
    {"ssh_profile_list", "store", "{}", "", "", ""},
    {"mcp_server_delete", "registry", "{}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"mcp_server_save", "registry", "{}", "server", "5",
     "invalid type: integer `5`, expected struct McpServer"},
    {"mcp_chat_dismiss", "", "{\"id\":\"x\"}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"mcp_chat_drafts", "", "{}", "", "", ""},
    {"shared_mcp_publish", "", "{\"id\":\"x\"}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"shared_sync_resolve", "", "{\"kind\":\"x\",\"id\":\"x\",\"choice\":\"x\"}", "kind", "5",
     "invalid type: integer `5`, expected a string"},
    {"shared_sync_status", "", "{}", "", "", ""},
    {"scheduled_task_result", "", "{\"id\":\"x\",\"status\":\"x\"}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"scheduled_task_delete", "", "{\"id\":\"x\"}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"scheduled_task_save", "", "{\"task\":null}", "task", "5",
     "invalid type: integer `5`, expected struct Task"},
    {"scheduled_task_list", "", "{}", "", "", ""},
    {"artifact_image_path", "store", "{}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"artifact_preview", "store", "{}", "id", "5", "invalid type: integer `5`, expected a string"},
    {"artifact_register", "store", "{}", "project", "5",
     "invalid type: integer `5`, expected a string"},
    {"harness_memory_edit", "service", "{}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"mcp_setup_control", "", "{\"action\":\"x\"}", "action", "5",
     "invalid type: integer `5`, expected a string"},
    {"mcp_setup_is_open", "", "{}", "", "", ""},
    {"mcp_server_list", "registry", "{}", "", "", ""},
    {"velka_profile_switch", "registry", "{}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"velka_profile_default", "registry", "{}", "id", "5",
     "invalid type: integer `5`, expected a string"},
    {"velka_profile_save", "registry", "{}", "name", "5",
     "invalid type: integer `5`, expected a string"},
    {"velka_profile_ui_import", "", "{}", "", "", ""},
    {"velka_profile_merge", "registry", "{}", "target", "5",
     "invalid type: integer `5`, expected a string"},
    {"velka_profiles", "registry", "{}", "", "", ""},
    {"computer_use_status", "", "{}", "", "", ""},
    {"artifact_create", "store", "{}", "project", "5",
     "invalid type: integer `5`, expected a string"},
    {"general_workspace", "workspace", "{}", "", "", ""},
    {"chat_workspace", "workspace", "{}", "", "", ""},
    {"project_subfolder_create", "workspace", "{}", "project", "5",
     "invalid type: integer `5`, expected a string"},
    {"project_add", "workspace", "{}", "path", "5", "invalid type: integer `5`, expected a string"},
    {"wake_calibration_status", "service", "{}", "", "", ""},
    {"harness_memory_add", "service", "{}", "scope", "5",
     "invalid type: integer `5`, expected a string"},
    {"wake_calibration_start", "service", "{}", "", "", ""},
    {"wake_capture_once", "service", "{}", "", "", ""},
    {"wake_set_paused", "service", "{\"paused\":true}", "paused", "\"true\"",
     "invalid type: string \"true\", expected a boolean"},
    {"wake_set_temporary", "service", "{\"enabled\":true}", "enabled", "\"true\"",
     "invalid type: string \"true\", expected a boolean"},
    {"wake_set_enabled", "service", "{\"enabled\":true}", "enabled", "\"true\"",
     "invalid type: string \"true\", expected a boolean"},
    {"wake_status", "service", "{}", "", "", ""},
    {"window_fit_main", "", "{}", "", "", ""},
    {"agent_setup_login", "", "{\"agent\":\"x\"}", "agent", "5",
     "invalid type: integer `5`, expected a string"},
    {"agent_availability", "", "{}", "", "", ""},
    {"velka_ui_changed", "velka", "{\"change\":{\"kind\":\"theme\",\"value\":\"orx\"}}", "change",
     "5", "invalid type: integer `5`, expected adjacently tagged enum UiChange"},
    {"velka_snapshot", "velka", "{}", "", "", ""},
    {"harness_memory_list", "service", "{}", "", "", ""},
    {"harness_sync_map_project", "service", "{}", "projectId", "5",
     "invalid type: integer `5`, expected a string"},
    {"velka_sync_settings_save", "service",
     "{\"settings\":{\"theme\":\"velka\",\"agent\":\"codex\",\"notify\":true,\"voiceAutoSend\":"
     "false,\"speech\":{}}}",
     "settings", "5", "invalid type: integer `5`, expected struct VelkaSyncSettings"},
    {"velka_sync_settings_get", "service", "{}", "", "", ""},
    {"harness_sync_status", "service", "{}", "", "", ""},
    {"app_control_pending", "workspace", "{}", "", "", ""},
    {"auto_run_get", "store", "{}", "cwd", "5", "invalid type: integer `5`, expected a string"},
    {"memory_context_preview", "workspace", "{}", "cwd", "5",
     "invalid type: integer `5`, expected a string"},
    {"memory_delete", "workspace", "{}", "id", "\"7\"", "invalid type: string \"7\", expected i64"},
    {"learning_resolve", "service", "{}", "cwd", "5",
     "invalid type: integer `5`, expected a string"},
    {"learning_conflicts", "service", "{}", "cwd", "5",
     "invalid type: integer `5`, expected a string"},
    {"dream_cancel", "service", "{}", "", "", ""},
    {"memory_edit", "workspace", "{}", "id", "\"7\"", "invalid type: string \"7\", expected i64"},
    {"memory_add", "workspace", "{}", "scope", "5", "invalid type: integer `5`, expected a string"},
    {"memory_list", "workspace", "{}", "", "", ""},
    {"update_current", "", "{}", "", "", ""},
    {"harness_memory_conflicts", "service", "{}", "", "", ""},
    {"harness_sync_configure", "", "{\"serverUrl\":\"x\",\"deviceToken\":\"x\"}", "serverUrl", "5",
     "invalid type: integer `5`, expected a string"},
    {"secret_sync_pairing_code", "", "{}", "", "", ""},
    {"secret_sync_configure", "", "{\"enabled\":true,\"secretCode\":\"x\"}", "enabled", "\"true\"",
     "invalid type: string \"true\", expected a boolean"},
    {"secret_sync_status", "", "{}", "", "", ""},
    {"harness_api_key_set", "", "{\"key\":\"x\"}", "", "", ""},
    {"harness_api_key_status", "", "{}", "", "", ""},
    {"usage_since", "service", "{}", "sinceMs", "\"7\"",
     "invalid type: string \"7\", expected i64"},
    {"harness_turn_interrupt", "service", "{}", "runId", "5",
     "invalid type: integer `5`, expected a string"},
    {"harness_interaction_reply", "service", "{}", "runId", "5",
     "invalid type: integer `5`, expected a string"},
    {"harness_turn_start", "service", "{}", "request", "5",
     "invalid type: integer `5`, expected struct HarnessTurnRequest"},
    {"harness_thread_read", "service", "{}", "cwd", "5",
     "invalid type: integer `5`, expected a string"},
    {"harness_thread_list", "service", "{}", "cwd", "5",
     "invalid type: integer `5`, expected a string"},
    {"claude_approval_reply", "service", "{}", "runId", "5",
     "invalid type: integer `5`, expected a string"},
    {"claude_turn_interrupt", "service", "{}", "runId", "5",
     "invalid type: integer `5`, expected a string"},
    {"codex_approval_reply", "service", "{}", "threadId", "5",
     "invalid type: integer `5`, expected a string"},
    {"harness_thread_create", "service", "{}", "cwd", "5",
     "invalid type: integer `5`, expected a string"},
    {"app_control_reply", "", "{\"id\":\"x\",\"result\":null}", "id", "5",
     "invalid type: integer `5`, expected a string"},
};

std::string missing_key_text(const Row& r) {
  return invalid_args_text(
      r.first_key, r.cmd, std::string("command ") + r.cmd + " missing required key " + r.first_key);
}

TEST(WrapperConformance, MissingAndWronglyTypedKeysAreRefusedByName) {
  auto app = testing::make_test_app();
  testing::manage_stand_in_states(*app);
  for (const Row& r : kRows) {
    if (*r.first_key == '\0') continue;
    auto missing = call(*app, r.cmd, "{}");
    EXPECT_FALSE(missing.ok) << r.cmd;
    EXPECT_EQ(missing.text, missing_key_text(r)) << r.cmd;
    if (*r.wrong_value == '\0') continue;
    std::string args = std::string("{\"") + r.first_key + "\":" + r.wrong_value + "}";
    auto wrong = call(*app, r.cmd, args);
    EXPECT_EQ(wrong.text, invalid_args_text(r.first_key, r.cmd, r.wrong_reason)) << r.cmd;
  }
}

TEST(WrapperConformance, MissingStateIsNamedByItsParameter) {
  auto app = testing::make_test_app();  // no state objects
  for (const Row& r : kRows) {
    if (*r.first_state == '\0') continue;
    auto reply = call(*app, r.cmd, r.args_before);
    EXPECT_EQ(reply.text, missing_state_text(r.first_state, r.cmd)) << r.cmd;
  }
}

TEST(WrapperConformance, EveryWrapperIsSynchronousAndKnown) {
  for (const Row& r : kRows) {
    const CommandEntry* e = find_command(r.cmd);
    ASSERT_NE(e, nullptr) << r.cmd;
    EXPECT_EQ(e->kind, CommandKind::kSync) << r.cmd;
  }
}

constexpr const char* kNotYet = "Diese Funktion ist in dieser Version noch nicht verfügbar.";
constexpr const char* kNoAgent = "Genau ein Agent muss gewählt werden.";

TEST(Wrappers, ArgumentRulesOfSingleCommands) {
  // No Codex anywhere: the approval reply asks for its connection first.
  testing::TempHome home;
  testing::ScopedEnv env(home.env());
  env.set("VELKA_CODEX_PATH", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("PATH", (home.root() / "bin").string());
  auto app = testing::make_test_app();
  testing::manage_stand_in_states(*app);
  struct Case {
    const char* cmd;
    const char* args;
    const char* want;  // nullptr: reaches the body (not built yet here)
  } cases[] = {
      {"harness_memory_resolve", R"({"id":"7","choice":5})",
       "invalid args `id` for command `harness_memory_resolve`: invalid type: string \"7\", "
       "expected i64"},
      {"harness_memory_resolve", R"({"id":1.5})",
       "invalid args `id` for command `harness_memory_resolve`: invalid type: floating point "
       "`1.5`, expected i64"},
      {"harness_memory_resolve", R"({"id":9223372036854775808})",
       "invalid args `id` for command `harness_memory_resolve`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"harness_memory_resolve", R"({"id":-1,"choice":"local"})", "Konflikt nicht gefunden."},
      {"memory_edit", R"({"id":1.5,"text":"x"})",
       "invalid args `id` for command `memory_edit`: invalid type: floating point `1.5`, expected "
       "i64"},
      {"memory_edit", R"({"id":"7","text":"x"})",
       "invalid args `id` for command `memory_edit`: invalid type: string \"7\", expected i64"},
      {"memory_edit", R"({"id":18446744073709551615,"text":"x"})",
       "invalid args `id` for command `memory_edit`: invalid value: integer "
       "`18446744073709551615`, expected i64"},
      // An absent, null or empty token decodes: the record's own rules answer.
      {"mcp_server_save", R"({"server":{"id":"","name":"docs","transport":"stdio"}})", kNoAgent},
      {"mcp_server_save",
       R"({"server":{"id":"","name":"docs","transport":"stdio"},"bearerToken":null})", kNoAgent},
      {"mcp_server_save",
       R"({"server":{"id":"","name":"docs","transport":"stdio"},"bearerToken":""})", kNoAgent},
      {"mcp_server_save",
       R"({"server":{"id":"","name":"docs","transport":"stdio"},"bearerToken":5})",
       "invalid args `bearerToken` for command `mcp_server_save`: invalid type: integer `5`, "
       "expected a string"},
      {"mcp_server_save",
       R"({"server":{"id":"","name":"docs","transport":"stdio"},"service":1,"store":2})", kNoAgent},
      {"velka_profile_merge", R"({"target":"t"})",
       "invalid args `uiState` for command `velka_profile_merge`: command velka_profile_merge "
       "missing required key uiState"},
      // A null `uiState` decodes; the stand-in store names no active profile.
      {"velka_profile_merge", R"({"target":"t","uiState":null})",
       "Bitte zuerst das bisherige Standardprofil öffnen."},
      {"auto_run_get", R"({})",
       "invalid args `cwd` for command `auto_run_get`: command auto_run_get missing required key "
       "cwd"},
      {"memory_context_preview", R"({"text":"x"})",
       "invalid args `cwd` for command `memory_context_preview`: command memory_context_preview "
       "missing required key cwd"},
      {"learning_conflicts", R"({})",
       "invalid args `cwd` for command `learning_conflicts`: command learning_conflicts missing "
       "required key cwd"},
      {"codex_approval_reply", R"({"threadId":"t","requestId":7,"decision":"accept"})",
       "Codex ist nicht installiert."},
      {"codex_approval_reply", R"({"threadId":"t","requestId":"7","decision":"accept"})",
       "Codex ist nicht installiert."},
      {"codex_approval_reply", R"({"threadId":"t","requestId":null,"decision":"allow"})",
       "Codex ist nicht installiert."},
  };
  for (const auto& c : cases) {
    auto reply = call(*app, c.cmd, c.args);
    EXPECT_FALSE(reply.ok) << c.cmd << " " << c.args;
    EXPECT_EQ(reply.text, c.want ? c.want : kNotYet) << c.cmd << " " << c.args;
  }
  // `cwd` of memory_list may be absent or null; both reach the (empty) store.
  for (const char* args : {R"({})", R"({"cwd":null})"}) {
    EXPECT_EQ(call(*app, "memory_list", args).text, "[]") << args;
  }
  // So may the `cwd` of harness_memory_add.
  for (const char* args :
       {R"({"scope":"personal","text":"x"})", R"({"cwd":null,"scope":"personal","text":"x"})"}) {
    EXPECT_EQ(call(*app, "harness_memory_add", args).text, "null") << args;
  }
}

TEST(Wrappers, BodiesHeldByTheShell) {
  auto app = testing::make_test_app();
  testing::manage_stand_in_states(*app);
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.width = 1100;
  main.height = 760;
  ASSERT_TRUE(app->create_window(main));

  EXPECT_EQ(call(*app, "update_current").text, "\"0.4.32\"");
  auto dream = app->state<memory::DreamState>();
  uint64_t before = dream->cancel.load();
  EXPECT_EQ(call(*app, "dream_cancel").text, "null");
  EXPECT_EQ(call(*app, "dream_cancel").text, "null");
  EXPECT_EQ(dream->cancel.load(), before + 2);

  // window_fit_main from another window changes nothing.
  shell::WindowConfig other;
  other.label = "artifact-1";
  ASSERT_TRUE(app->create_window(other));
  ASSERT_TRUE(
      app->add_webview("artifact-1", {.label = "artifact-bar-1", .url = "artifact-window.html"}));
  auto* view = app->webview("main");
  view->set_bounds({0, 0, 5, 5});
  EXPECT_EQ(call(*app, "window_fit_main", "{}", "main", "artifact-1").text, "null");
  EXPECT_EQ(view->bounds(), (shell::Rect{0, 0, 5, 5}));
  EXPECT_EQ(call(*app, "window_fit_main").text, "null");
  EXPECT_EQ(view->bounds(), (shell::Rect{0, 0, 1100, 760}));

  EXPECT_EQ(call(*app, "mcp_setup_is_open").text, "false");
  shell::WindowConfig setup;
  setup.label = "mcp-setup";
  setup.url = "mcp-window.html";
  ASSERT_TRUE(app->create_window(setup));
  EXPECT_EQ(call(*app, "mcp_setup_is_open").text, "true");

  // The calling window is checked before `action`.
  ASSERT_TRUE(app->add_webview("main", {.label = "velka-web", .url = "https://example.org/"}));
  EXPECT_EQ(call(*app, "mcp_setup_control", "{}").text, "current webview is not a WebviewWindow");
  EXPECT_EQ(call(*app, "mcp_setup_control", "{}", "mcp-setup").text,
            "invalid args `action` for command `mcp_setup_control`: command mcp_setup_control "
            "missing required key action");
}

}  // namespace
}  // namespace velka::app
