#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "agents/claude_service.hpp"
#include "app/dispatch.hpp"
#include "app/task_pool.hpp"
#include "app/updates.hpp"
#include "app/velka.hpp"
#include "artifacts/artifact_registry.hpp"
#include "artifacts/artifact_state.hpp"
#include "codex/auto_run.hpp"
#include "codex/codex_service.hpp"
#include "harness/harness_service.hpp"
#include "memory/dream.hpp"
#include "memory/memory_store.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_states.hpp"
#include "tools/mcp_registry.hpp"
#include "tools/ssh_profiles.hpp"
#include "voice/speech/speech.hpp"
#include "voice/wake/wake_service.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {
namespace {

using testing::call;
using testing::call_raw;

void manage_all(shell::App& app) {
  testing::manage_stand_in_states(app);
}

TEST(CommandIndex, HoldsAllCommandsOnceInOrder) {
  auto index = command_index();
  EXPECT_EQ(index.size(), 161u);
  size_t sync = 0, async = 0;
  std::set<std::string_view> names;
  for (size_t i = 0; i < index.size(); ++i) {
    const auto& e = index[i];
    (e.kind == CommandKind::kSync ? sync : async)++;
    names.insert(e.name);
    if (i > 0) {
      EXPECT_LT(index[i - 1].name, e.name);
    }
    EXPECT_GE(e.name.size(), 7u) << e.name;
    EXPECT_LE(e.name.size(), 29u) << e.name;
    for (char c : e.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << e.name;
    EXPECT_EQ(find_command(e.name), &e);
  }
  EXPECT_EQ(sync, 87u);
  EXPECT_EQ(async, 74u);
  EXPECT_EQ(names.size(), 161u);
}

// The README's list of what is not there yet names exactly the commands of the
// index that answer so.
TEST(CommandIndex, ReadmeListsExactlyTheCommandsNotYetThere) {
  std::ifstream in(std::string(VELKA_SOURCE_DIR) + "/README.md");
  std::string text(std::istreambuf_iterator<char>(in), {});
  size_t start = text.find("\nNot yet, ");
  ASSERT_NE(start, std::string::npos);
  std::string section = text.substr(start, text.find("\n## ", start) - start);
  std::set<std::string> listed;
  static const std::regex name("`([a-z_]+)`");
  for (std::sregex_iterator it(section.begin(), section.end(), name), end; it != end; ++it) {
    listed.insert((*it)[1]);
  }
  std::set<std::string> not_yet;
  for (const auto& entry : command_index()) {
    if (entry.handler == nullptr) not_yet.insert(std::string(entry.name));
  }
  EXPECT_EQ(listed, not_yet);
}

TEST(Guard, LabelsAndCommands) {
  struct Row {
    const char* label;
    const char* cmd;
    bool allowed;
  } rows[] = {
      {"main", "velka_snapshot", true},
      {"main", "anything_at_all", true},
      {"artifact-bar-7", "artifact_window_pin", true},
      {"artifact-bar-7", "artifact_window_open", false},
      {"artifact-bar-7", "velka_snapshot", false},
      {"artifact-bar-0", "artifact_window_info", true},
      {"artifact-bar-4294967295", "artifact_window_to_velka", true},
      {"artifact-bar-7", "artifact_window_pinx", false},
      {"artifact-bar-7", "Artifact_window_pin", false},
      {"mcp-setup", "mcp_server_save", true},
      {"mcp-setup", "mcp_setup_control", true},
      {"mcp-setup", "mcp_server_delete", false},
      {"mcp-setup", "mcp_chat_drafts", false},
      {"velka-web", "velka_snapshot", false},
  };
  for (const auto& r : rows) {
    bool allowed = artifact_bar_allows(r.label, r.cmd) || mcp_setup_command_allowed(r.label, r.cmd);
    EXPECT_EQ(allowed, r.allowed) << r.label << " " << r.cmd;
  }
  for (const char* label :
       {"artifact-bar-07", "artifact-bar-+7", "artifact-bar-4294967296", "artifact-bar-",
        "artifact-bar-7x", "artifact-7", "artifact-view-7", "velka-web", "MAIN", ""}) {
    for (const char* cmd : {"artifact_window_pin", "mcp_server_save", "velka_snapshot"}) {
      EXPECT_FALSE(artifact_bar_allows(label, cmd) || mcp_setup_command_allowed(label, cmd))
          << label << " " << cmd;
    }
  }
}

TEST(Guard, RefusalsAreAnsweredBeforeTheDispatcher) {
  auto app = testing::make_test_app();
  manage_all(*app);
  EXPECT_EQ(call(*app, "artifact_window_open", "{}", "artifact-bar-7").text, "Nicht erlaubt.");
  EXPECT_EQ(call(*app, "velka_snapshot", "{}", "artifact-bar-7").text, "Nicht erlaubt.");
  EXPECT_EQ(call(*app, "nope", "{}", "artifact-view-7").text, "Nicht erlaubt.");
  // Allowed through the guard: the dispatcher answers.
  auto pin = call(*app, "artifact_window_pin", R"({"pinned":true})", "artifact-bar-7");
  EXPECT_NE(pin.text, "Nicht erlaubt.");
  auto save = call(*app, "mcp_server_save", R"({})", "mcp-setup");
  EXPECT_NE(save.text, "Nicht erlaubt.");
}

TEST(Dispatcher, UnknownNamesAreNotFound) {
  auto app = testing::make_test_app();
  manage_all(*app);
  for (const char* name : {"Project_list", "projectlist", "project_list ", ""}) {
    auto r = call(*app, name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, std::string("Command ") + name + " not found");
  }
  auto snapshot = call(*app, "velka_snapshot");
  EXPECT_TRUE(snapshot.ok);
  EXPECT_EQ(snapshot.text, R"({"state":"listening","theme":"velka","show_controls":true})");
}

TEST(Dispatcher, ArgumentsAndStatesAreTakenInOrder) {
  auto app = testing::make_test_app();
  auto bare = testing::make_test_app();  // no state objects at all
  manage_all(*app);
  struct Row {
    shell::App* app;
    const char* cmd;
    const char* args;
    const char* want;
  } rows[] = {
      {app.get(), "artifact_list", "{}",
       "invalid args `project` for command `artifact_list`: command artifact_list missing "
       "required key project"},
      {bare.get(), "artifact_list", R"({"project":"/p"})",
       "state not managed for field `store` on command `artifact_list`. You must call "
       "`.manage()` before using this command"},
      {app.get(), "artifact_list", R"({"project":"/p"})",
       "Projekt ist nicht in Velka registriert."},
      {app.get(), "usage_since", R"({"sinceMs":5.0})",
       "invalid args `sinceMs` for command `usage_since`: invalid type: floating point `5.0`, "
       "expected i64"},
      {bare.get(), "velka_sync_settings_get", "{}",
       "state not managed for field `service` on command `velka_sync_settings_get`. You must "
       "call `.manage()` before using this command"},
      {app.get(), "ai_artifact_changes", R"({"project":"/p","since":-1})",
       "invalid args `since` for command `ai_artifact_changes`: invalid value: integer `-1`, "
       "expected u64"},
      {app.get(), "wake_set_enabled", R"({"enabled":"true"})",
       "invalid args `enabled` for command `wake_set_enabled`: invalid type: string \"true\", "
       "expected a boolean"},
      {app.get(), "wake_set_enabled", R"({"enabled":1})",
       "invalid args `enabled` for command `wake_set_enabled`: invalid type: integer `1`, "
       "expected a boolean"},
      // Decoded, the body answers: the stand-in store names no active profile.
      {app.get(), "velka_profile_merge", R"({"target":"x","uiState":{}})",
       "Bitte zuerst das bisherige Standardprofil öffnen."},
      {app.get(), "speech_transcribe", R"({"audio":[1,256],"mime":"audio/wav"})",
       "invalid args `audio` for command `speech_transcribe`: invalid value: integer `256`, "
       "expected u8"},
      {app.get(), "wake_calibration_finish", "{}",
       "invalid args `save` for command `wake_calibration_finish`: command "
       "wake_calibration_finish missing required key save"},
      {app.get(), "velka_ui_changed", R"({"change":{"kind":"theme"}})",
       "invalid args `change` for command `velka_ui_changed`: missing field `value`"},
  };
  for (const auto& r : rows) {
    auto reply = call(*r.app, r.cmd, r.args);
    EXPECT_FALSE(reply.ok) << r.cmd;
    EXPECT_EQ(reply.text, r.want) << r.cmd << " " << r.args;
  }
}

// Every kind of optional argument may be missing or null and the command
// reaches its body; one that is there is read like a required one.
TEST(Dispatcher, OptionalArgumentsOfEveryKindMayBeLeftOut) {
  auto app = testing::make_test_app();
  manage_all(*app);
  // The key command reaches the credential store: a bus that is not there
  // keeps it away from any keyring of the user.
  testing::ScopedEnv no_bus(
      {{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/velka-no-bus")}});
  const std::string no_store =
      "Schlüsselspeicher nicht verfügbar: Could not connect: No such file or directory";
  struct Row {
    const char* kind;
    const char* cmd;
    const char* args;
    const char* want;
  } rows[] = {
      // Past the decoding, the body answers without any web view.
      {"bool?", "web_open", R"({"url":"wetter berlin"})", "Keine gültige Adresse."},
      {"bool?", "web_navigate", R"({"url":"https://a.example","lockOrigin":null})",
       "Keine Webseite geöffnet."},
      {"bool?", "web_navigate", R"({"url":"https://a.example","lockOrigin":true})",
       "Keine Webseite geöffnet."},
      {"bool?", "web_open", R"({"url":"https://a.example","lockOrigin":"ja"})",
       "invalid args `lockOrigin` for command `web_open`: invalid type: string \"ja\", expected "
       "a boolean"},
      {"text?", "harness_api_key_set", "{}", no_store.c_str()},
      {"text?", "harness_api_key_set", R"({"key":null})", no_store.c_str()},
      {"text?", "harness_api_key_set", R"({"key":5})",
       "invalid args `key` for command `harness_api_key_set`: invalid type: integer `5`, expected "
       "a string"},
      {"u64?", "claude_thread_list", R"({"cwd":"/p"})", "Projekt ist nicht in Velka registriert."},
      {"u64?", "claude_thread_list", R"({"cwd":"/p","offset":-1})",
       "invalid args `offset` for command `claude_thread_list`: invalid value: integer `-1`, "
       "expected u64"},
      {"u32?", "ai_artifact_url", R"({"project":"/p","id":"a"})",
       "Projekt ist nicht in Velka registriert."},
      {"u32?", "ai_artifact_url", R"({"project":"/p","id":"a","version":null})",
       "Projekt ist nicht in Velka registriert."},
      {"u32?", "artifact_window_open", R"({"project":"/p","id":"a","version":4294967296})",
       "invalid args `version` for command `artifact_window_open`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"record?", "artifact_window_open", R"({"project":"/p","id":"a","geometry":7})",
       "invalid args `geometry` for command `artifact_window_open`: invalid type: integer `7`, "
       "expected struct Geometry"},
  };
  for (const auto& r : rows) {
    auto reply = call(*app, r.cmd, r.args);
    EXPECT_FALSE(reply.ok) << r.cmd;
    EXPECT_EQ(reply.text, r.want) << r.kind << " " << r.cmd << " " << r.args;
  }
}

TEST(Dispatcher, RawBodiesHaveNoArgumentKeys) {
  auto app = testing::make_test_app();
  manage_all(*app);
  auto r = call_raw(*app, "artifact_list", "\x01\x02");
  EXPECT_EQ(r.text,
            "invalid args `project` for command `artifact_list`: command artifact_list expected a "
            "value for key project but the IPC call used a bytes payload");
}

TEST(TaskRunner, RepliesComeInTheOrderTheTasksFinish) {
  std::mutex m;
  std::vector<std::string> order;
  std::condition_variable cv;
  auto record = [&](std::string what) {
    std::lock_guard lock(m);
    order.push_back(std::move(what));
    cv.notify_all();
  };
  // The first task finishes last: it waits until the other two have answered.
  spawn_task(
      [&] {
        {
          std::unique_lock lock(m);
          cv.wait_for(lock, std::chrono::seconds(5), [&] { return order.size() == 2; });
        }
        record("slow");
      },
      record);
  spawn_task([&] { record("quick"); }, record);
  spawn_task([]() { throw std::runtime_error("kaputt"); }, record);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return order.size() == 3; }));
  EXPECT_EQ(order.back(), "slow");
  EXPECT_TRUE(order[0] == "quick" || order[1] == "quick");
  const std::string& failure = order[0] == "quick" ? order[1] : order[0];
  EXPECT_EQ(failure.rfind("task ", 0), 0u) << failure;
  EXPECT_NE(failure.find(" panicked with message \"kaputt\""), std::string::npos) << failure;
}

}  // namespace
}  // namespace velka::app
