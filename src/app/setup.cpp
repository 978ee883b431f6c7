#include "app/setup.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "agents/claude_service.hpp"
#include "app/dispatch.hpp"
#include "app/shared_sync_peers.hpp"
#include "app/updates.hpp"
#include "app/velka.hpp"
#include "app/window_events.hpp"
#include "artifacts/artifact_hooks.hpp"
#include "artifacts/artifact_registry.hpp"
#include "artifacts/artifact_store.hpp"
#include "artifacts/artifact_windows.hpp"
#include "artifacts/artifacts_dir.hpp"
#include "artifacts/web_address.hpp"
#include "codex/auto_run.hpp"
#include "codex/codex_projects.hpp"
#include "codex/codex_service.hpp"
#include "common/diag.hpp"
#include "harness/harness_service.hpp"
#include "memory/dream.hpp"
#include "memory/knowledge_commands.hpp"
#include "memory/memory_store.hpp"
#include "platform/url.hpp"
#include "shell/test_hooks.hpp"
#include "sync/harness_sync.hpp"
#include "tools/mcp_registry.hpp"
#include "tools/ssh_profiles.hpp"
#include "voice/speech/speech.hpp"
#include "voice/wake/audio_source.hpp"
#include "voice/wake/wake_service.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/profile_merge.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

namespace {

// Starts a detached thread; the start ends with "failed to spawn thread" when
// the system cannot create one.
Result<void> spawn_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

// A link click that the page did not handle itself and that asks for a new
// window (target _blank, or Ctrl or Shift held) goes to the system's handler.
constexpr const char* kOpenerPageScript = R"JS(
(function () {
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    var shell = window.__VELKA_SHELL__;
    // A browser tab opens the link in the browser itself.
    if (shell && shell.face === 'web') return;
    e.preventDefault();
    if (shell) shell.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";

// The core's hooks of the artifact windows' and the MCP setup window's web
// views, for a web view that the test entry `open_webview` makes: "hooks" is
// "artifact-bar", "mcp-setup" or "artifact-page" (with the window "number" and
// the page "origin", which become that window's entry).
Result<void> attach_test_hooks(shell::App& app, shell::WebviewConfig& config,
                               const json::Value& entry) {
  const json::Value* kind = entry.find("hooks");
  std::string hooks = kind && kind->is_string() ? kind->as_string() : std::string();
  if (hooks == "artifact-bar") {
    artifacts::attach_toolbar_hooks(config, artifacts::app_origin(app));
    return {};
  }
  if (hooks == "mcp-setup") {
    artifacts::attach_mcp_setup_hooks(config, artifacts::app_origin(app));
    return {};
  }
  if (hooks != "artifact-page") return fail("unbekannte Hooks: " + hooks);
  const json::Value* number = entry.find("number");
  const json::Value* origin = entry.find("origin");
  auto n = number ? number->get_u64() : std::nullopt;
  if (!n || *n == 0 || *n > UINT32_MAX || !origin || !origin->is_string()) {
    return fail("\"number\" und \"origin\" fehlen");
  }
  auto windows = app.state<artifacts::ArtifactWindows>();
  artifacts::PageOrigin page_origin;
  {
    auto map = VELKA_TRY(windows->windows.lock());
    auto& window = (*map)[static_cast<uint32_t>(*n)];
    if (!window) window = std::make_shared<artifacts::ArtifactWindowEntry>();
    page_origin = window->page_origin;
  }
  *VELKA_TRY(page_origin->lock()) = origin->as_string();
  artifacts::attach_page_hooks(
      config, {windows, artifacts::toolbar_emitter(app), static_cast<uint32_t>(*n), page_origin});
  return {};
}

// Entries through which tests stand in for what has no test double yet: a
// wake word in a given phase; the artifact hooks of a test web view, and the
// links its window entry holds. And what the scripted audio source did.
void register_test_entries(shell::App& app) {
  app.set_test_hooks(attach_test_hooks);
  // The main page asks for app-control requests every 750 ms, for artifact
  // comments 2 s after each answer, for the recurring tasks every 15 s, for
  // the chosen project's knowledge every 5 s, and for MCP drafts every 2 s.
  app.skip_call_record("app_control_pending");
  app.skip_call_record("ai_artifact_comments");
  app.skip_call_record("scheduled_task_list");
  app.skip_call_record("learning_list");
  app.skip_call_record("learning_conflicts");
  app.skip_call_record("mcp_setup_is_open");
  app.skip_call_record("mcp_chat_drafts");
  app.set_test_entry("artifact_window_links", [](shell::App& a, const json::Value& entry) {
    const json::Value* number = entry.find("number");
    auto n = number ? number->get_u64() : std::nullopt;
    auto links = artifacts::window_entry_links(*a.state<artifacts::ArtifactWindows>(),
                                               static_cast<uint32_t>(n.value_or(0)));
    if (!links) return json::Value::object({{"error", links.error()}});
    return json::Value::object(
        {{"pageUrl", links->page_url},
         {"outsideLink", links->outside_link ? json::Value(*links->outside_link) : json::Value()}});
  });
  app.set_test_entry("wake_status", [](shell::App& a, const json::Value& entry) {
    auto wake = a.state<voice::WakeService>();
    if (!wake) return json::Value::object({{"error", "no wake service"}});
    records::WakeStatus status;
    if (const auto* v = entry.find("enabled"); v && v->is_bool()) status.enabled = v->as_bool();
    if (const auto* v = entry.find("phase"); v && v->is_string()) status.phase = v->as_string();
    wake->publish_for_test(status);
    return json::Value::object({{"ok", true}});
  });
  app.set_test_entry("audio_source", [](shell::App&, const json::Value&) {
    auto counts = voice::audio_source_counts();
    return json::Value::object({{"openings", counts.openings}, {"open", counts.open}});
  });
}

// Pure probes of the address parser and the web address check. They reach
// nothing of the program, so they are always there; the backends decide who
// may send test entries at all.
void register_address_entries(shell::App& app) {
  app.set_test_entry("url", [](shell::App&, const json::Value& entry) {
    const json::Value* input = entry.find("input");
    auto url = input && input->is_string() ? platform::parse_url(input->as_string()) : std::nullopt;
    if (!url) return json::Value::object({{"failure", true}});
    auto prefixed = [](char mark, const std::optional<std::string>& part) {
      return part && !part->empty() ? mark + *part : std::string();
    };
    return json::Value::object({{"href", url->href()},
                                {"origin", url->origin()},
                                {"protocol", url->scheme + ":"},
                                {"username", url->username},
                                {"password", url->password},
                                {"host", url->host_and_port()},
                                {"hostname", url->hostname()},
                                {"port", url->port ? std::to_string(*url->port) : ""},
                                {"pathname", url->pathname()},
                                {"search", prefixed('?', url->query)},
                                {"hash", prefixed('#', url->fragment)}});
  });
  app.set_test_entry("web_address", [](shell::App&, const json::Value& entry) {
    const json::Value* text = entry.find("text");
    auto checked =
        artifacts::check_web_address(text && text->is_string() ? text->as_string() : std::string());
    if (!checked) return json::Value::object({{"error", checked.error()}});
    return json::Value::object({{"ok", checked->href()}});
  });
}

}  // namespace

void guard_invoke(shell::App& app, const shell::Invoke& call) {
  const std::string& label = call.webview_label();
  if (!artifact_bar_allows(label, call.cmd()) && !mcp_setup_command_allowed(label, call.cmd())) {
    call.reject("Nicht erlaubt.");
    return;
  }
  if (!dispatch_command(app, call)) {
    call.reject("Command " + shell::shown_command_name(call.cmd()) + " not found");
  }
}

Result<void> setup_app(shell::App& app) {
  // 1-3: the profile of this run and its data folder, recorded once.
  VELKA_TRY(workspace::resume_profile_merge(app));
  VELKA_TRY(workspace::load_profiles(app));
  auto data_dir = VELKA_TRY(workspace::active_data_dir(app));
  artifacts::record_data_dir(data_dir);

  // 4: the project registry.
  app.manage(
      VELKA_TRY(workspace::load_workspace(app, codex::codex_home(), codex::read_codex_projects)));
  // 5
  app.manage(std::make_shared<memory::DreamState>());

  // 6, 7: a damaged auto-run file or reset journal does not end the start.
  {
    auto dir = VELKA_TRY(workspace::active_data_dir(app));
    auto path = dir / "auto-run.json";
    auto store = codex::load_auto_run_store(path);
    app.manage(store ? *store : codex::empty_auto_run_store_on_load_error(path, store.error()));
  }
  {
    auto dir = VELKA_TRY(workspace::active_data_dir(app));
    auto path = dir / "codex-auto-run-pending.json";
    auto journal = codex::load_reset_journal(path);
    app.manage(journal ? *journal
                       : codex::empty_reset_journal_on_load_error(path, journal.error()));
  }

  // 8-11. In a browser tab the main page shows artifact pages in a frame:
  // the pages may be framed by that tab's page alone.
  if (auto origin = app.backend().app_origin())
    artifacts::set_artifact_page_frame_ancestors(*origin);
  app.manage(VELKA_TRY(artifacts::load_artifact_registry(app)));
  auto mcp_registry = VELKA_TRY(tools::load_mcp_registry(app));
  app.manage(mcp_registry);
  app.manage(secret_sync_mcp_servers(std::move(mcp_registry)));
  app.manage(VELKA_TRY(tools::load_ssh_store(app)));
  app.manage(std::make_shared<PendingUpdate>());

  // 12: the shell plugins; the opener also watches link clicks on every page.
  app.add_page_script(kOpenerPageScript);

  // 13, 14: the databases.
  auto db_dir = VELKA_TRY(workspace::active_data_dir(app));
  app.manage(VELKA_TRY(memory::open_memory_store(db_dir / "memory.sqlite")));
  app.manage(VELKA_TRY(harness::open_harness_db(db_dir / "harness.sqlite")));

  // 15: start the Codex app server ahead of the first command. Page tests
  // shorten the app server's reply wait, as the speech tests do theirs.
  if (const char* wait = std::getenv("VELKA_TEST_CODEX_REPLY_MS");
      wait != nullptr && shell::test_hooks_enabled()) {
    if (auto codex = app.state<codex::CodexService>()) {
      codex->timings.reply_wait = std::chrono::milliseconds(std::strtoll(wait, nullptr, 10));
    }
  }
  VELKA_TRY(spawn_thread([&app] {
    if (auto codex = app.state<codex::CodexService>()) (void)codex::codex_connection(*codex, app);
  }));

  // 16: the skill files written again from the knowledge rows; nothing waits.
  VELKA_TRY(spawn_thread([&app] { memory::learning_rematerialize_thread(app); }));

  // 17: the background sync. Its first pass waits for this hook's return:
  // credential sync asks for Speech, which is handed over below. A start
  // that fails breaks the promise, and the thread ends without a pass.
  std::promise<void> setup_returned;
  {
    sync::SyncThreadOptions sync_options;
    sync_options.peers = [&app] { return sync_pass_peers(app); };
    sync_options.start = setup_returned.get_future().share();
    // Tests shorten the pause between passes.
    if (const char* pause = std::getenv("VELKA_TEST_SYNC_PAUSE_MS");
        pause != nullptr && shell::test_hooks_enabled()) {
      sync_options.pause = std::chrono::milliseconds(std::strtoll(pause, nullptr, 10));
    }
    VELKA_TRY(sync::spawn_sync_thread(app, app.state<harness::HarnessService>(),
                                      std::move(sync_options)));
  }

  // 18, 19: voice.
  auto app_dir = VELKA_TRY(workspace::app_data_dir(app));
  auto speech = VELKA_TRY(voice::load_speech(app_dir));
  if (const char* wait = std::getenv("VELKA_TEST_SPEECH_WAIT_MS");
      wait != nullptr && shell::test_hooks_enabled()) {
    speech->wait_override = std::chrono::milliseconds(std::strtoll(wait, nullptr, 10));
  }
  app.manage(speech);
  auto wake = VELKA_TRY(voice::WakeService::start(app));
  app.manage(wake);

  // 20: the tray.
  VELKA_TRY(build_tray(app));

  // 21: the wake word when the user left it on; a failure switches it off.
  if (voice::speech_settings(*speech).wake_enabled) {
    (void)voice::wake_set_enabled(*wake, *speech, true);
  }

  // 22: demo mode.
  if (std::getenv("VELKA_DEMO") != nullptr) {
    auto velka = app.state<Velka>();
    VELKA_TRY(spawn_thread([&app, velka] { demo_animation_loop(app, *velka, true); }));
  }

  // 23: fit the main web view now and once more when the window has settled.
  if (app.window("main") != nullptr) {
    fit_main_webview(app, "main");
    VELKA_TRY(spawn_thread([&app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      app.post([&app] { fit_main_webview(app, "main"); });
    }));
  }

  app.set_before_exit(shutdown_services);
  register_address_entries(app);
  if (shell::test_hooks_enabled()) register_test_entries(app);
  setup_returned.set_value();
  return {};
}

}  // namespace velka::app
