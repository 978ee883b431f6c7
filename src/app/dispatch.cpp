#include "app/dispatch.hpp"

#include <functional>
#include <map>

#include "agents/claude_service.hpp"
#include "app/task_pool.hpp"
#include "app/updates.hpp"
#include "app/velka.hpp"
#include "artifacts/artifact_registry.hpp"
#include "artifacts/artifact_state.hpp"
#include "artifacts/window_labels.hpp"
#include "codex/auto_run.hpp"
#include "codex/codex_service.hpp"
#include "harness/harness_service.hpp"
#include "memory/dream.hpp"
#include "memory/memory_store.hpp"
#include "records/artifact_windows.hpp"
#include "records/auto_run.hpp"
#include "records/mcp_server.hpp"
#include "records/projects.hpp"
#include "records/scheduled_task.hpp"
#include "records/speech_settings.hpp"
#include "records/ssh_profile.hpp"
#include "records/turn_requests.hpp"
#include "records/velka_state.hpp"
#include "records/velka_sync_settings.hpp"
#include "tools/mcp_registry.hpp"
#include "tools/ssh_profiles.hpp"
#include "voice/speech/speech.hpp"
#include "voice/wake/wake_service.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

namespace {

constexpr std::string_view kToolbarCommands[] = {
    "artifact_window_pin",     "artifact_window_info",     "artifact_window_reload",
    "artifact_window_reveal",  "artifact_window_comment",  "artifact_window_control",
    "artifact_window_browser", "artifact_window_to_velka",
};

constexpr std::string_view kMcpSetupCommands[] = {
    "mcp_server_list",  "mcp_server_save",   "mcp_server_test",
    "mcp_chat_dismiss", "mcp_setup_control",
};

using StatePresent = bool (*)(shell::App&);

template <class T>
bool present(shell::App& app) {
  return app.state<T>() != nullptr;
}

// The managed state types by the names the command index uses.
const std::map<std::string_view, StatePresent>& state_types() {
  static const std::map<std::string_view, StatePresent> types = {
      {"ArtifactRegistry", &present<artifacts::ArtifactRegistry>},
      {"ArtifactServer", &present<artifacts::ArtifactServer>},
      {"ArtifactWindows", &present<artifacts::ArtifactWindows>},
      {"AutoRunStore", &present<codex::AutoRunStore>},
      {"ClaudeService", &present<agents::ClaudeService>},
      {"CodexService", &present<codex::CodexService>},
      {"DreamState", &present<memory::DreamState>},
      {"HarnessService", &present<harness::HarnessService>},
      {"McpRegistry", &present<tools::McpRegistry>},
      {"MemoryStore", &present<memory::MemoryStore>},
      {"PendingUpdate", &present<PendingUpdate>},
      {"ResetJournal", &present<codex::ResetJournal>},
      {"Speech", &present<voice::Speech>},
      {"SshProfileStore", &present<tools::SshProfileStore>},
      {"Velka", &present<Velka>},
      {"WakeService", &present<voice::WakeService>},
      {"WebView", &present<artifacts::WebView>},
      {"Workspace", &present<workspace::Workspace>},
  };
  return types;
}

using RecordCheck = Result<void> (*)(const json::Value&);

template <class T>
Result<void> check_record(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> check_ui_change(const json::Value& v) {
  auto r = records::ui_change_from_value(v);
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Readers of the records that argument types name. A record without a reader
// here only needs its key to be present.
const std::map<std::string_view, RecordCheck>& record_readers() {
  static const std::map<std::string_view, RecordCheck> readers = {
      {"Bounds", &check_record<records::Bounds>},
      {"ClaudeTurnRequest", &check_record<records::ClaudeTurnRequest>},
      {"Geometry", &check_record<records::Geometry>},
      {"GhostMessage", &check_record<std::vector<records::ghost::Message>>},
      {"HarnessTurnRequest", &check_record<records::HarnessTurnRequest>},
      {"McpServer", &check_record<records::McpServer>},
      {"ProjectKind", &check_record<records::ProjectKind>},
      {"Provider", &check_record<records::Provider>},
      {"SpeechSettings", &check_record<records::SpeechSettings>},
      {"SshProfile", &check_record<records::SshProfile>},
      {"Task", &check_record<records::Task>},
      {"UiChange", &check_ui_change},
      {"VelkaSyncSettings", &check_record<records::VelkaSyncSettings>},
      {"WindowAction", &check_record<records::WindowAction>},
  };
  return readers;
}

template <class T>
Result<void> discard(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

Result<void> take_param(CommandContext& ctx, const ParamSpec& p) {
  if (p.kind == "state") {
    auto it = state_types().find(p.a);
    if (it == state_types().end() || !it->second(ctx.app)) {
      return fail(missing_state_text(p.b, ctx.cmd()));
    }
    return {};
  }
  if (p.kind != "arg") return {};
  std::string_view type = p.b;
  // An optional argument that is missing or null is simply absent; one that
  // is there is read like a required one of its type.
  if (type.ends_with('?')) {
    type.remove_suffix(1);
    if (VELKA_TRY(arg_optional_value(ctx, p.a)) == nullptr) return {};
  }
  if (type == "text") return discard(arg_text(ctx, p.a));
  if (type == "bool") return discard(arg_bool(ctx, p.a));
  if (type == "i64") return discard(arg_i64(ctx, p.a));
  if (type == "u64") return discard(arg_u64(ctx, p.a));
  if (type == "u32") return discard(arg_record<uint32_t>(ctx, p.a));
  if (type == "bytes") return discard(arg_bytes(ctx, p.a));
  if (type == "any") return discard(arg_any(ctx, p.a));
  if (type == "channel") return discard(arg_channel(ctx, p.a));
  if (type == "list:text") return discard(arg_record<std::vector<std::string>>(ctx, p.a));
  // Records and enums.
  const json::Value* v = VELKA_TRY(arg_value(ctx, p.a));
  std::string_view name = type.substr(type.rfind(':') + 1);
  auto reader = record_readers().find(name);
  if (reader == record_readers().end()) return {};
  if (auto r = reader->second(*v); !r) return fail(invalid_args_text(p.a, ctx.cmd(), r.error()));
  return {};
}

void run_entry(shell::App& app, const shell::Invoke& call, const CommandEntry& entry) {
  CommandContext ctx{app, call};
  send_reply(call, entry.handler ? entry.handler(ctx) : not_yet_available(ctx, entry));
}

}  // namespace

CommandResult not_yet_available(CommandContext& ctx, const CommandEntry& entry) {
  for (const ParamSpec& p : entry.params) VELKA_TRY(take_param(ctx, p));
  return fail(std::string(kNotYetText));
}

bool dispatch_command(shell::App& app, const shell::Invoke& call) {
  const CommandEntry* entry = find_command(call.cmd());
  if (entry == nullptr) return false;
  if (entry->kind == CommandKind::kSync) {
    run_entry(app, call, *entry);
    return true;
  }
  // The task owns a copy of the call; its reply is the task's only result.
  spawn_task([&app, call, entry] { run_entry(app, call, *entry); },
             [call](std::string failure) { call.reject(std::move(failure)); });
  return true;
}

bool artifact_bar_allows(std::string_view label, std::string_view command) {
  if (label == "main") return true;
  auto parsed = artifacts::parse_artifact_window_label(label);
  if (!parsed || artifacts::artifact_bar_label(parsed->number) != label) return false;
  for (auto allowed : kToolbarCommands) {
    if (allowed == command) return true;
  }
  return false;
}

bool mcp_setup_command_allowed(std::string_view label, std::string_view command) {
  if (label != "mcp-setup") return false;
  for (auto allowed : kMcpSetupCommands) {
    if (allowed == command) return true;
  }
  return false;
}

}  // namespace velka::app
