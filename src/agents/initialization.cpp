#include "agents/initialization.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include "codex/app_server.hpp"
#include "codex/codex_projects.hpp"
#include "codex/codex_service.hpp"
#include "common/blocking.hpp"
#include "harness/harness_api_key.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "platform/agent_discovery.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "voice/wake/wake_detector.hpp"
#include "workspace/workspace.hpp"

namespace velka::agents {

namespace {

std::atomic<bool> initialization_running{false};

// Clears the running flag when the run is over, however it ends.
struct RunningFlag {
  RunningFlag() = default;
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  ~RunningFlag() { initialization_running.store(false); }
};

}  // namespace

std::string check_output_reader(platform::UniqueFd stream) {
  std::string bytes;
  char buffer[8192];
  while (bytes.size() < kCheckOutputCap) {
    const std::size_t want = std::min(sizeof buffer, kCheckOutputCap - bytes.size());
    const ssize_t n = ::read(stream.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  stream.reset();
  const std::string text = platform::utf8_lossy(bytes);
  return std::string(platform::trim_white_space(text));
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);

int exit_code_of(const platform::ExitStatus& status) {
  if (status.exited) return status.code;
  if (status.signal != 0) return -status.signal;
  return status.code;
}

// The failure message of a program that ended with `code`: its own JSON
// `message`, else the exit-code text.
std::string failure_text(const std::string& output, int code) {
  if (auto value = json::parse(output); value && value->is_object()) {
    const json::Value* message = value->find("message");
    if (message != nullptr && message->is_string()) return message->as_string();
  }
  return "Starttest fehlgeschlagen (Exitcode " + std::to_string(code) +
         "). Bitte Velka vollständig installieren.";
}

}  // namespace

Result<std::string> run_check_process(const CheckCommand& command,
                                      std::chrono::milliseconds limit) {
  auto child = platform::spawn({.argv = command.argv,
                                .env = command.env,
                                .cwd = command.cwd,
                                .stdin_mode = platform::Stdio::kNull,
                                .stdout_mode = platform::Stdio::kPipe,
                                .stderr_mode = platform::Stdio::kNull});
  if (!child) return fail("Programm konnte nicht starten: " + child.error());

  // The reader owns its pipe end and may outlive this call: a process that
  // escaped the group can hold the output open for as long as it likes.
  auto output = std::make_shared<std::promise<std::string>>();
  std::future<std::string> text = output->get_future();
  std::thread([output, stream = child->take_stdout()]() mutable {
    try {
      output->set_value(check_output_reader(std::move(stream)));
    } catch (...) {
      output->set_value({});
    }
  }).detach();

  const Clock::time_point deadline = Clock::now() + limit;
  std::optional<platform::ExitStatus> status;
  while (!(status = child->try_wait())) {
    if (Clock::now() >= deadline) {
      child->kill_group();
      return fail(std::string(kCheckTimedOutText));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - Clock::now()));
  }
  // The program has ended; whatever it started may still hold the output.
  if (text.wait_until(deadline) != std::future_status::ready) {
    child->kill_rest_of_group();
    return fail(std::string(kCheckTimedOutText));
  }
  std::string out = text.get();
  const int code = exit_code_of(*status);
  if (code == 0) return out;
  return fail(failure_text(out, code));
}

namespace {

records::CheckItem item_of(std::string_view name, const Result<std::string>& result) {
  if (result) return {std::string(name), true, *result};
  return {std::string(name), false, result.error()};
}

std::string temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

Result<std::string> check_runtime(const ChecklistSettings& settings) {
  const auto node = platform::node_runtime_path(settings.folders);
  const auto script = VELKA_TRY(platform::claude_bridge_script(settings.folders));
  return run_check_process(
      {.argv = {node.string(), "--input-type=module", "-e", std::string(kRuntimeCheckScript)},
       .cwd = script.parent_path().string()},
      settings.runtime_limit);
}

Result<std::string> check_claude_code(const ChecklistSettings& settings) {
  auto claude = platform::find_claude_code(settings.folders);
  if (!claude) return fail("Claude Code fehlt. Bitte Velka vollständig installieren.");
  return run_check_process({.argv = {claude->string(), "--version"}}, settings.claude_limit);
}

Result<std::string> check_codex_connection(shell::App& app) {
  auto service = app.state<codex::CodexService>();
  if (!service) return fail("Codex ist nicht bereit.");
  auto connection = VELKA_TRY(codex::codex_connection(*service, app));
  json::Value params = json::Value::object(
      {{"limit", json::Value(int64_t{1})},
       {"sourceKinds", json::Value::array({json::Value("cli"), json::Value("vscode"),
                                           json::Value("appServer")})}});
  json::Value reply =
      VELKA_TRY(codex::codex_request(*connection, "thread/list", std::move(params)));
  const json::Value* data = reply.find("data");
  if (data == nullptr || !data->is_array()) {
    return fail("Codex hat keine gültige Chatliste geliefert.");
  }
  return std::string("Verbunden; Zugriff auf lokale Chats geprüft.");
}

Result<std::string> check_codex_projects(shell::App& app) {
  if (auto home = codex::codex_home()) VELKA_TRY(codex::read_codex_projects(*home));
  auto workspace = app.state<workspace::Workspace>();
  if (!workspace) return fail("Projektliste ist nicht bereit.");
  auto projects = VELKA_TRY(workspace::project_list(*workspace));
  return std::to_string(projects.size()) + " lokale Projekte verfügbar.";
}

Result<std::string> check_harness(const ChecklistSettings& settings,
                                  platform::CredentialBackend& credentials) {
  const auto engine = VELKA_TRY(platform::dsh_bin_path(settings.folders));
  const auto bridge = VELKA_TRY(platform::harness_bridge_script(settings.folders));
  VELKA_TRY(
      run_check_process({.argv = {platform::node_runtime_path(settings.folders).string(),
                                  bridge.string(), "--check", engine.string(), temporary_folder()}},
                        settings.harness_limit));
  if (!harness::harness_api_key_status(credentials)) {
    return fail("Starttest erfolgreich. API-Schlüssel unter ORX hinterlegen.");
  }
  return std::string("Starttest erfolgreich; API-Schlüssel vorhanden.");
}

Result<std::string> check_diagnostics(const ChecklistSettings& settings,
                                      platform::CredentialBackend& credentials,
                                      std::string_view mode) {
  const auto bridge = VELKA_TRY(platform::harness_bridge_script(settings.folders));
  const auto script = bridge.parent_path() / "orx-diagnostics.mjs";
  std::string key = VELKA_TRY(harness::harness_api_key(credentials));
  return run_check_process({.argv = {platform::node_runtime_path(settings.folders).string(),
                                     script.string(), std::string(mode)},
                            .env = {{"OPENAI_API_KEY", std::move(key)}}},
                           settings.diagnostics_limit);
}

Result<std::string> check_wake_word(const ChecklistSettings& settings) {
  VELKA_TRY(voice::check_wake_engine(settings.folders));
  return std::string("Vosk-Bibliothek und Modell erfolgreich geladen.");
}

}  // namespace

std::vector<records::CheckItem> initialization_checklist(shell::App& app) {
  return run_initialization_checks(app, ChecklistSettings{});
}

std::vector<records::CheckItem> run_initialization_checks(shell::App& app,
                                                          const ChecklistSettings& settings) {
  platform::CredentialBackend& credentials = settings.credentials != nullptr
                                                 ? *settings.credentials
                                                 : platform::secret_service_credentials();
  constexpr std::string_view kModes[] = {"profile", "tools", "stream", "search"};
  std::vector<records::CheckItem> items;
  items.reserve(kCheckNames.size());
  for (std::size_t i = 0; i < kCheckNames.size(); ++i) {
    const std::string_view name = kCheckNames[i];
    (void)app.emit(kInitializationEvent, json::Value(std::string(name)));
    Result<std::string> result;
    switch (i) {
      case 0:
        result = check_runtime(settings);
        break;
      case 1:
        result = check_claude_code(settings);
        break;
      case 2:
        result = check_codex_connection(app);
        break;
      case 3:
        result = check_codex_projects(app);
        break;
      case 4:
        result = check_harness(settings, credentials);
        break;
      case 5:
      case 6:
      case 7:
      case 8:
        result = check_diagnostics(settings, credentials, kModes[i - 5]);
        break;
      default:
        result = check_wake_word(settings);
        break;
    }
    items.push_back(item_of(name, result));
  }
  return items;
}

Result<std::vector<records::CheckItem>> agent_initialize(shell::App& app,
                                                         const Checklist& checklist) {
  if (initialization_running.exchange(true)) return fail("Die Initialisierung läuft bereits.");
  RunningFlag running;
  return run_blocking([&] { return checklist(app); });
}

}  // namespace velka::agents
