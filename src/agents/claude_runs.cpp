#include "agents/claude_runs.hpp"

#include <thread>

#include "agents/claude_bridge.hpp"
#include "codex/auto_run.hpp"
#include "codex/codex_turn_prep.hpp"
#include "common/utf8.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "harness/usage.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "memory/knowledge.hpp"
#include "platform/files.hpp"
#include "platform/line_reader.hpp"
#include "platform/unicode.hpp"
#include "tools/mcp_agents.hpp"
#include "workspace/attachments.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/workspace.hpp"

namespace velka::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kClaudeTextMaxBytes = 100000;
constexpr std::string_view kCompactCommand = "/compact";
constexpr const char* kEventTopic = "velka://claude";

bool is_compact_command(std::string_view text) {
  if (text.size() != kCompactCommand.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kCompactCommand[i]) return false;
  }
  return true;
}

// The prompt of a turn: "/compact" alone in an existing chat without images,
// else the text with its memory block behind the knowledge and the MCP hints.
Result<std::string> claude_prompt(shell::App& app, const std::string& project,
                                  std::string_view text, const std::string& with_memory,
                                  const records::ClaudeTurnRequest& request, bool has_images,
                                  const fs::path& harness_db, const std::string& project_id,
                                  const platform::BridgeFolders& folders) {
  std::optional<std::string> knowledge =
      memory::learning_context(app, harness_db, project_id, text, folders);
  if (is_compact_command(text)) {
    if (!request.thread_id || has_images) {
      return fail("/compact benötigt einen bestehenden Chat ohne Anhänge.");
    }
    return std::string(kCompactCommand);
  }
  auto hints = VELKA_TRY(tools::mcp_usage_hints(app, project, "claude", std::move(knowledge)));
  return codex::knowledge_prompt(with_memory, hints);
}

void send_event(shell::App& app, const std::string& run_id, json::Value event) {
  (void)app.emit(kEventTopic,
                 json::Value::object({{"event", std::move(event)}, {"runId", run_id}}));
}

void record_usage(shell::App& app, const std::string& run_id, const json::Value& line) {
  const json::Value* usage_value = line.find("usage");
  if (usage_value == nullptr) return;
  auto usage = harness::parse_claude_usage(*usage_value);
  if (!usage) return;
  auto service = app.state<harness::HarnessService>();
  if (!service || !service->db) return;
  auto db = service->db->lock();
  if (!db) return;
  const json::Value* model = line.find("model");
  (void)harness::record_model_usage(**db, "claude:" + run_id, "claude",
                                    model && model->is_string() ? model->as_string() : "Claude",
                                    *usage);
}

}  // namespace

bool is_run_id_valid(std::string_view id) {
  if (id.size() < 8 || id.size() > 100) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> check_claude_image_sizes(const std::vector<fs::path>& images) {
  for (const fs::path& image : images) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(image, ec);
    if (ec) continue;
    if (size > kClaudeImageMaxBytes) {
      return fail("Für Claude darf ein Bild höchstens 3,75 MB groß sein.");
    }
  }
  return {};
}

Result<json::Value> claude_turn_start(shell::App& app, ClaudeService& service,
                                      workspace::Workspace& workspace,
                                      codex::AutoRunStore& auto_run, memory::MemoryStore& memory,
                                      const records::ClaudeTurnRequest& request,
                                      const platform::BridgeFolders& folders) {
  std::string project = VELKA_TRY(workspace::resolve_project(workspace, request.cwd));
  const bool auto_run_flag = VELKA_TRY(codex::auto_run_get(auto_run, workspace, project)).claude;
  std::vector<fs::path> images = VELKA_TRY(
      workspace::check_image_count(project, request.images.value_or(std::vector<std::string>{})));
  VELKA_TRY(check_claude_image_sizes(images));
  std::string_view text = platform::trim_white_space(request.text);
  if (text.empty() || text.size() > kClaudeTextMaxBytes) {
    return fail("Claude-Auftrag ist leer oder zu lang.");
  }
  if (!is_run_id_valid(request.run_id)) return fail("Ungültige Auftrags-ID.");
  std::string with_memory = VELKA_TRY(codex::memory_prompt(memory, project, text));

  fs::path data = VELKA_TRY(workspace::active_data_dir(app));
  fs::path harness_db = data / "harness.sqlite";
  std::string project_id = VELKA_TRY(harness::harness_project_id(app, project));
  std::string prompt = VELKA_TRY(claude_prompt(app, project, text, with_memory, request,
                                               !images.empty(), harness_db, project_id, folders));

  json::Object servers;
  for (const records::McpServer& server :
       VELKA_TRY(tools::agent_mcp_servers(app, project, "claude"))) {
    servers[server.name] = VELKA_TRY(tools::mcp_agent_config(server, "claude"));
  }
  json::Array image_texts;
  for (const fs::path& image : images)
    image_texts.emplace_back(platform::utf8_lossy(image.native()));
  json::Value line = json::Value::object({
      {"autoRun", auto_run_flag},
      {"harnessDb", platform::utf8_lossy(harness_db.native())},
      {"images", json::Value(std::move(image_texts))},
      {"mcpServers", json::Value(std::move(servers))},
      {"memoryDb", platform::utf8_lossy((data / "memory.sqlite").native())},
      {"projectId", project_id},
      {"sessionId", request.thread_id ? json::Value(*request.thread_id) : json::Value()},
      {"skillsDir", platform::utf8_lossy((data / "skills").native())},
      {"sourceChat", request.thread_id.value_or(request.run_id)},
      {"text", prompt},
  });

  platform::SpawnOptions options =
      VELKA_TRY(claude_bridge_command(app, "run", project, "", folders));
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  if (!child) return fail("Claude konnte nicht gestartet werden: " + child.error());
  platform::UniqueFd input = child->take_stdin();
  if (!input) return fail("Claude-Eingabe fehlt.");
  if (auto written = platform::write_all(input.get(), json::to_text(line) + "\n"); !written) {
    return fail("Claude-Auftrag konnte nicht übergeben werden: " + written.error());
  }
  platform::UniqueFd output = child->take_stdout();
  if (!output) return fail("Claude-Ausgabe fehlt.");
  {
    auto runs = VELKA_TRY(service.runs->lock());
    bool taken = runs->contains(request.run_id);
    for (const auto& [id, run] : *runs) {
      if (run && run->process.pid() == child->pid()) taken = true;
    }
    if (taken) {
      child->kill_group();
      return fail("Dieser Claude-Auftrag läuft bereits.");
    }
    runs->emplace(request.run_id, std::make_shared<ClaudeRun>(std::move(*child), std::move(input)));
  }
  std::thread(claude_event_loop, std::ref(app), service.runs, request.run_id, std::move(output))
      .detach();
  return json::Value::object({{"autoRun", auto_run_flag}});
}

namespace {

// Writes one line to a registered run's input under the map's lock.
Result<void> write_to_run(ClaudeService& service, std::string_view run_id,
                          std::string_view missing_text, const json::Value& message) {
  auto runs = VELKA_TRY(service.runs->lock());
  auto found = runs->find(std::string(run_id));
  if (found == runs->end() || !found->second) return fail(std::string(missing_text));
  if (!found->second->input) return fail("Claude-Eingabe ist geschlossen.");
  return platform::write_all(found->second->input.get(), json::to_text(message) + "\n");
}

}  // namespace

Result<void> claude_approval_reply(ClaudeService& service, std::string_view run_id,
                                   std::string_view id, std::string_view decision) {
  if (decision != "allow" && decision != "deny") return fail("Ungültige Freigabe.");
  return write_to_run(
      service, run_id, "Claude-Auftrag ist nicht mehr aktiv.",
      json::Value::object({{"decision", std::string(decision)}, {"id", std::string(id)}}));
}

Result<void> claude_turn_interrupt(ClaudeService& service, std::string_view run_id) {
  return write_to_run(service, run_id, "Kein laufender Claude-Auftrag.",
                      json::Value::object({{"cancel", true}}));
}

void claude_event_loop(shell::App& app, std::shared_ptr<ClaudeRunMap> runs, std::string run_id,
                       platform::UniqueFd output) {
  platform::LineReader reader(std::move(output));
  bool completed = false;
  while (auto line = reader.next()) {
    if (!is_valid_utf8(*line)) break;
    auto value = json::parse(*line);
    if (!value) continue;
    const json::Value* kind = value->is_object() ? value->find("kind") : nullptr;
    if (kind && kind->is_string() && kind->as_string() == "usage")
      record_usage(app, run_id, *value);
    if (kind && kind->is_string() && kind->as_string() == "completed") completed = true;
    send_event(app, run_id, std::move(*value));
  }
  reader.close();
  std::shared_ptr<ClaudeRun> run;
  if (auto map = runs->lock()) {
    auto found = (*map)->find(run_id);
    if (found != (*map)->end()) {
      run = std::move(found->second);
      (*map)->erase(found);
    }
  }
  if (run) {
    run->process.wait();
    run.reset();
  }
  if (!completed) {
    send_event(app, run_id,
               json::Value::object({{"kind", "completed"},
                                    {"message", std::string(kClaudeEndedText)},
                                    {"success", false}}));
  }
}

}  // namespace velka::agents
