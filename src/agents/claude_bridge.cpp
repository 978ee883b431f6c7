#include "agents/claude_bridge.hpp"

#include <algorithm>
#include <csignal>
#include <limits>

#include "common/blocking.hpp"
#include "json/parse.hpp"
#include "platform/agent_discovery.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/workspace.hpp"

namespace velka::agents {

namespace fs = std::filesystem;

Result<platform::SpawnOptions> claude_bridge_command(shell::App& app, std::string_view mode,
                                                     std::string_view first,
                                                     std::string_view second,
                                                     const platform::BridgeFolders& folders) {
  fs::path script = VELKA_TRY(platform::claude_bridge_script(folders));
  platform::SpawnOptions options;
  options.argv = {platform::node_runtime_path(folders).string(), script.string(), std::string(mode),
                  std::string(first), std::string(second)};
  // The bridge ends Claude Code and itself on SIGTERM, also when the program
  // crashed.
  options.parent_death_signal = SIGTERM;
  auto claude = platform::find_claude_code(folders);
  if (!claude) return fail("Claude Code fehlt im Velka-Paket.");
  options.env["VELKA_CLAUDE_EXECUTABLE"] = claude->string();
  auto home = VELKA_TRY(workspace::profile_agent_home(app, "claude"));
  if (home) options.env["CLAUDE_CONFIG_DIR"] = home->string();
  return options;
}

Result<json::Value> run_claude_bridge_once(shell::App& app, std::string_view mode,
                                           std::string_view first, std::string_view second,
                                           const platform::BridgeFolders& folders) {
  platform::SpawnOptions options =
      VELKA_TRY(claude_bridge_command(app, mode, first, second, folders));
  options.stdin_mode = platform::Stdio::kNull;
  // Standard error is never used; discarding it keeps a chatty bridge from
  // filling a pipe nobody reads.
  options.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  if (!child) return fail("Claude-Brücke konnte nicht gestartet werden: " + child.error());
  // No size limit: the reader keeps everything the bridge prints.
  auto output = platform::read_child_output(child->take_stdout(),
                                            std::numeric_limits<std::size_t>::max() - 1);
  platform::ExitStatus status = child->wait();
  std::string text = output.join();
  auto value = json::parse(text);
  if (!value) return fail("Claude-Brücke hat keine gültige Antwort gesendet.");
  if (const json::Value* kind = value->find("kind");
      kind != nullptr && *kind == json::Value("error")) {
    const json::Value* message = value->find("message");
    if (message != nullptr && message->is_string()) return fail(message->as_string());
    return fail("Claude-Fehler.");
  }
  if (!status.success()) return fail("Claude-Brücke wurde unerwartet beendet.");
  return std::move(*value);
}

Result<json::Value> claude_thread_list(shell::App& app, workspace::Workspace& workspace,
                                       std::string_view cwd, std::optional<uint64_t> offset,
                                       const platform::BridgeFolders& folders) {
  std::string project = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  std::string page = std::to_string(std::min(offset.value_or(0), kClaudeListOffsetCap));
  return blocking_value(
      [&] { return run_claude_bridge_once(app, "list", project, page, folders); });
}

Result<json::Value> claude_thread_read(shell::App& app, workspace::Workspace& workspace,
                                       std::string_view cwd, std::string_view thread_id,
                                       const platform::BridgeFolders& folders) {
  std::string project = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  return blocking_value(
      [&] { return run_claude_bridge_once(app, "read", project, thread_id, folders); });
}

}  // namespace velka::agents
