#pragma once
// The Codex agent in-process against the scripted app server: an App whose
// events are recorded, with a reset journal in a throwaway data folder, an
// in-memory harness store and a Codex service with short waits.

#include <memory>

#include "codex/app_server.hpp"
#include "codex/auto_run.hpp"
#include "codex/codex_service.hpp"
#include "harness/harness_service.hpp"
#include "json/parse.hpp"
#include "support/fake_codex.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velka::testing {

// Requests run out after 5 s; the start (a node process, slow on a busy
// machine) keeps the program's own wait.
inline codex::CodexTimings quick_timings() {
  codex::CodexTimings t;
  t.reply_wait = std::chrono::seconds(5);
  t.reset_poll_interval = std::chrono::milliseconds(20);
  return t;
}

inline std::map<std::string, std::optional<std::string>> merged(
    std::map<std::string, std::optional<std::string>> a,
    const std::map<std::string, std::optional<std::string>>& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

// The app server's script from its text, which must parse.
inline json::Value script(std::string_view text) {
  return *json::parse(text);
}

struct CodexRig {
  explicit CodexRig(const json::Value& script = json::Object{},
                    codex::CodexTimings timings = quick_timings())
      : fake(script), env(merged(home.env(), fake.env())) {
    app = make_recording_app(events);
    journal = std::make_shared<codex::ResetJournal>();
    journal->path = home.app_dir() / "codex-auto-run-pending.json";
    app->manage(journal);
    app->manage(*harness::open_harness_db(":memory:"));
    service = std::make_shared<codex::CodexService>();
    service->timings = timings;
    app->manage(service);
  }
  ~CodexRig() { codex::shutdown_codex_service(*service); }

  Result<std::shared_ptr<codex::CodexConnection>> connect() {
    return codex::codex_connection(*service, *app);
  }

  TempHome home;
  FakeCodex fake;
  ScopedEnv env;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::unique_ptr<shell::App> app;
  std::shared_ptr<codex::ResetJournal> journal;
  std::shared_ptr<codex::CodexService> service;
};

}  // namespace velka::testing
