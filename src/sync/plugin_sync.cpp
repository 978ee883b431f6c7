#include "sync/plugin_sync.hpp"

#include <string>

#include "common/utf8.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "sync/script_run.hpp"
#include "workspace/profile_data.hpp"

namespace velka::sync {

PoisonMutex<std::monostate> PLUGIN_SYNC_LOCK;

namespace {

// Paths go to the script as text; bytes that are not valid UTF-8 become
// replacement characters.
std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.string());
}

const ScriptRunTexts& plugin_texts() {
  static const ScriptRunTexts texts{
      .start_failed = "Plugin-Abgleich konnte nicht starten.",
      .no_input = "Plugin-Abgleich hat keine Eingabe.",
      .no_output = "Plugin-Abgleich hat keine Ausgabe.",
      .timed_out =
          "Plugin-Abgleich hat das Zeitlimit überschritten; wird beim nächsten Abgleich erneut "
          "versucht.",
      .bad_answer = "Ungültige Plugin-Antwort.",
      .failed = "Plugin-Abgleich fehlgeschlagen.",
      .input_failed = {},
  };
  return texts;
}

}  // namespace

Result<void> run_plugin_sync(shell::App& app, std::string_view server_url,
                             std::string_view device_code, const PluginSyncOptions& options) {
  auto lock = VELKA_TRY(PLUGIN_SYNC_LOCK.lock());
  const auto bridge = VELKA_TRY(platform::harness_bridge_script(options.folders));
  ScriptRun run{
      .node = platform::node_runtime_path(options.folders),
      .script = bridge.parent_path() / "plugin-sync-cli.mjs",
      .output_cap = kPluginSyncOutputCap,
      .limit = options.limit,
      .texts = plugin_texts(),
  };
  auto request = [&]() -> Result<std::string> {
    const auto data_dir = VELKA_TRY(workspace::active_data_dir(app));
    const auto home = VELKA_TRY(workspace::profile_agent_home(app, "dsh"));
    const json::Value value = json::Value::object({
        {"base", std::string(server_url)},
        {"token", std::string(device_code)},
        {"stateDir", path_text(data_dir)},
        {"profileId", workspace::active_profile_id()},
        {"home", home ? json::Value(path_text(*home)) : json::Value()},
    });
    return json::to_text(value);
  };
  VELKA_TRY(run_sync_script(run, request));
  return {};
}

}  // namespace velka::sync
