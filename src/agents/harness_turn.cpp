#include "agents/harness_turn.hpp"

#include <thread>
#include <utility>

#include "agents/harness_bridge.hpp"
#include "agents/harness_event_loop.hpp"
#include "codex/auto_run.hpp"
#include "common/utf8.hpp"
#include "harness/harness_api_key.hpp"
#include "harness/harness_chats.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_prompt.hpp"
#include "harness/harness_service.hpp"
#include "json/write.hpp"
#include "memory/knowledge.hpp"
#include "memory/memory_block.hpp"
#include "platform/unicode.hpp"
#include "tools/mcp_agents.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/workspace.hpp"

namespace velka::agents {

namespace {

constexpr const char* kBusyText = "In diesem Harness-Chat läuft bereits ein Auftrag.";
constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kMaxNameBytes = 100;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  return true;
}

bool valid_run_id(std::string_view id) {
  if (id.size() < 8 || id.size() > kMaxNameBytes) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

bool chat_is_running(const harness::RunMap& runs, std::string_view chat_id) {
  for (const auto& [run_id, run] : runs) {
    if (run.chat_id == chat_id) return true;
  }
  return false;
}

int64_t now_ms() {
  return harness::epoch_ms(std::chrono::system_clock::now());
}

// The chat's warm process when it may take the turn; a record that was
// started under other settings or whose process has ended is retired.
Result<std::optional<harness::HarnessRun>> take_warm(harness::HarnessService& service,
                                                     const std::string& chat_id,
                                                     const std::string& fingerprint) {
  std::optional<harness::HarnessRun> taken;
  {
    auto warm = VELKA_TRY(service.warm->lock());
    if (auto entry = warm->extract(chat_id)) taken.emplace(std::move(entry.mapped()));
  }
  if (!taken) return taken;
  if (taken->config_fingerprint != fingerprint || taken->child.try_wait()) {
    harness::drop_harness_process(std::move(*taken));
    return std::optional<harness::HarnessRun>();
  }
  return taken;
}

void empty_slot(const harness::RunSlot& slot) {
  if (auto guard = slot->lock()) (*guard)->reset();
}

}  // namespace

Result<json::Value> harness_turn_start(shell::App& app, harness::HarnessService& service,
                                       workspace::Workspace& workspace,
                                       codex::AutoRunStore& auto_run, memory::MemoryStore& memory,
                                       const records::HarnessTurnRequest& request,
                                       const platform::BridgeFolders& folders) {
  std::string folder = VELKA_TRY(workspace::resolve_project(workspace, request.cwd));
  bool auto_run_on = VELKA_TRY(codex::auto_run_get(auto_run, workspace, folder)).harness;

  std::string order(platform::trim_white_space(request.text));
  if (order.empty() || order.size() > kMaxOrderBytes) {
    return fail("Harness-Auftrag ist leer oder zu lang.");
  }
  if (!valid_name(request.provider) || !valid_name(request.model)) {
    return fail("Anbieter oder Modellname ist ungültig.");
  }
  if (!valid_run_id(request.run_id)) return fail("Ungültige Auftrags-ID.");
  const bool orx = request.provider == "orx";

  std::string chat_id = VELKA_TRY(
      harness::resolve_harness_chat(service, folder, request.thread_id, request.provider,
                                    request.model, std::string(first_scalars(order, kTitleChars))));
  {
    auto runs = VELKA_TRY(service.runs->lock());
    if (chat_is_running(*runs, chat_id)) return fail(kBusyText);
  }

  std::string history = VELKA_TRY(harness::harness_history_block(service, chat_id));
  auto local_memory =
      VELKA_TRY(memory::memory_context_block(memory, folder, order, kTurnMemoryBudget));
  auto synced_memory = VELKA_TRY(harness::harness_memory_block_for_cwd(service, folder));
  std::string memory_text = local_memory.value_or("");
  if (synced_memory) {
    if (!memory_text.empty()) memory_text += "\n\n";
    memory_text += *synced_memory;
  }
  auto data_dir = VELKA_TRY(workspace::active_data_dir(app));
  auto memory_db = data_dir / "memory.sqlite";
  auto harness_db = data_dir / "harness.sqlite";
  std::string project_id = VELKA_TRY(harness::harness_project_id(app, folder));
  auto knowledge = memory::learning_context(app, harness_db, project_id, order, folders);
  auto context = VELKA_TRY(tools::mcp_usage_hints(app, folder, "harness", knowledge));
  std::string knowledge_fingerprint =
      harness::harness_config_fingerprint(memory_text + "\n" + context.value_or(""));
  auto skills_dir = data_dir / "skills";

  HarnessRequestFields fields;
  fields.auto_run = auto_run_on;
  fields.cwd = folder;
  fields.harness_db = harness_db.string();
  fields.keep_alive = orx;
  for (const auto& server : VELKA_TRY(tools::agent_mcp_servers(app, folder, "harness"))) {
    fields.mcp_servers.push_back(VELKA_TRY(tools::mcp_agent_config(server, "harness")));
  }
  fields.memory_db = memory_db.string();
  fields.model = request.model;
  fields.project_id = project_id;
  fields.provider = request.provider;
  fields.skills_dir = skills_dir.string();
  fields.source_chat = chat_id;

  std::optional<std::string> api_key;
  if (orx) api_key = VELKA_TRY(harness::harness_api_key());
  std::string fingerprint = harness::harness_config_fingerprint(
      json::to_text(harness_start_settings(fields, api_key, skills_modified_text(skills_dir))));
  fields.bin = VELKA_TRY(platform::dsh_bin_path(folders)).string();

  VELKA_TRY(harness::append_turn_user_message(service, chat_id, order));

  json::Value reply = json::Object{{"autoRun", auto_run_on}, {"threadId", chat_id}};
  if (orx) {
    auto candidate = VELKA_TRY(take_warm(service, chat_id, fingerprint));
    if (candidate) {
      bool changed = candidate->knowledge_fingerprint != knowledge_fingerprint;
      std::string prompt = harness::harness_prompt_text(
          std::nullopt, changed ? std::optional<std::string>(memory_text) : std::nullopt,
          changed ? context : std::nullopt, order);
      candidate->knowledge_fingerprint = knowledge_fingerprint;
      {
        auto slot = candidate->current_run->lock();
        if (!slot) {
          candidate->child.release();
          return fail(slot.error());
        }
        **slot = request.run_id;
      }
      harness::RunSlot slot = candidate->current_run;
      auto runs = service.runs->lock();
      if (!runs) {
        candidate->child.release();
        return fail(runs.error());
      }
      if (chat_is_running(**runs, chat_id) || (*runs)->contains(request.run_id)) {
        empty_slot(slot);
        harness::drop_harness_process(std::move(*candidate));
        return fail(kBusyText);
      }
      auto& run = (*runs)->emplace(request.run_id, std::move(*candidate)).first->second;
      if (write_bridge_line(run.child, harness_request(fields, "turn", prompt))) {
        reply.as_object().emplace("warm", true);
        return reply;
      }
      // The warm process is gone: retire it and start a new one.
      auto failed = std::move((*runs)->extract(request.run_id).mapped());
      empty_slot(slot);
      harness::drop_harness_process(std::move(failed));
    }
  }

  std::string prompt = harness::harness_prompt_text(history, memory_text, context, order);
  auto bridge = VELKA_TRY(
      start_harness_bridge(app, api_key, harness_request(fields, "start", prompt), folders));
  auto slot = std::make_shared<PoisonMutex<std::optional<std::string>>>(request.run_id);
  {
    auto runs = service.runs->lock();
    if (!runs) {
      bridge.child.kill_group();
      return fail(runs.error());
    }
    if (chat_is_running(**runs, chat_id) || (*runs)->contains(request.run_id)) {
      bridge.child.kill_group();
      return fail(kBusyText);
    }
    (*runs)->emplace(request.run_id,
                     harness::HarnessRun{std::move(bridge.child), chat_id, fingerprint,
                                         knowledge_fingerprint, slot, now_ms()});
  }
  HarnessLoopContext context_of_loop;
  context_of_loop.app = &app;
  context_of_loop.chat_id = chat_id;
  context_of_loop.model = request.model;
  context_of_loop.current_run = slot;
  context_of_loop.db = service.db;
  context_of_loop.runs = service.runs;
  context_of_loop.warm = service.warm;
  context_of_loop.output = std::move(bridge.output);
  context_of_loop.keep_alive = orx;
  std::thread(harness_event_loop, std::move(context_of_loop)).detach();
  return reply;
}

}  // namespace velka::agents
