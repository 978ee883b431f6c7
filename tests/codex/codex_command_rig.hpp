/*
 * Sets up everything a Codex command touches and hands it to one app object, so that a test can
 * call commands and then look into the stores directly. The constructor makes the project folder,
 * the scripted server and the environment first, then registers the project and gives each store
 * to the app. The test and the app share the stores through shared pointers, so a change made on
 * either side is visible to the other. Events sent to the page collect in events, and the
 * destructor shuts the Codex service down before the members go.
 */
#pragma once
// The Codex commands in-process, called through the command layer as a page
// would: a registered project in a throwaway home, the program's stores (the
// databases in memory), the scripted app server and a Codex service with
// short waits. For cases that depend on the waits themselves.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/setup.hpp"
#include "codex/auto_run.hpp"
#include "codex/codex_service.hpp"
#include "codex_rig.hpp"
#include "harness/harness_service.hpp"
#include "json/write.hpp"
#include "memory/memory_store.hpp"
#include "support/command_harness.hpp"
#include "tools/mcp_registry.hpp"
#include "workspace/workspace.hpp"

namespace velka::testing {

// A folder "Projekt" in the home, in canonical form.
inline std::string make_project_folder(const TempHome& home, const std::string& name = "Projekt") {
  std::filesystem::create_directories(home.root() / name);
  return workspace::folder_text(*workspace::canonical_folder(home.root() / name));
}

struct CodexCommandRig {
  using Script = std::function<json::Value(const std::string& project)>;

  // The script receives the project path because its replies may have to name it. The default
  // script is an empty object without rules.
  explicit CodexCommandRig(
      const Script& script = [](const std::string&) { return json::Object{}; },
      codex::CodexTimings timings = quick_timings())
      : project(make_project_folder(home)),
        fake(script(project)),
        env(merged(merged(home.env(), fake.env()),
                   {{"VELKA_QUORVEN_URL", std::nullopt}, {"VELKA_QUORVEN_MODEL", std::nullopt}})) {
    app = make_recording_app(events);
    app->set_invoke_handler(app::guard_invoke);
    workspace = std::make_shared<workspace::Workspace>();
    workspace->projects_file = home.app_dir() / "projects.json";
    workspace->chats_dir = home.root() / "Chats";
    std::filesystem::create_directories(workspace->chats_dir);
    std::filesystem::create_directories(home.app_dir());
    // A constructor cannot use the fatal gtest assertions, so it throws. The destructor body does
    // not run then, which matters because service is still null at this point.
    if (!workspace::project_add(*workspace, project)) throw std::runtime_error("no project");
    app->manage(workspace);
    auto_run = std::make_shared<codex::AutoRunStore>();
    auto_run->path = home.app_dir() / "auto-run.json";
    app->manage(auto_run);
    journal = std::make_shared<codex::ResetJournal>();
    journal->path = home.app_dir() / "codex-auto-run-pending.json";
    app->manage(journal);
    memory = *memory::open_memory_store(":memory:");
    app->manage(memory);
    harness = *harness::open_harness_db(":memory:");
    app->manage(harness);
    auto registry = std::make_shared<tools::McpRegistry>();
    registry->data.lock_ignoring_poison()->profiles = records::default_profile_store();
    app->manage(registry);
    service = std::make_shared<codex::CodexService>();
    // The waits are set before the app gets the service, so no command can run with the default
    // ones.
    service->timings = timings;
    app->manage(service);
  }
  ~CodexCommandRig() { codex::shutdown_codex_service(*service); }

  Reply call(const std::string& cmd, const json::Value& args) {
    return testing::call(*app, cmd, json::to_text(args));
  }
  // This is a snapshot under the lock. The app server's messages can change it right afterwards,
  // so wait for an event before relying on it.
  bool running(const std::string& thread_id) {
    return service->running->lock_ignoring_poison()->contains(thread_id);
  }

  // The order of these members is their order of construction: project lies in home, fake needs
  // the script made from project, and env needs both home and fake. Destruction runs the other
  // way, so env goes before the folders it points to.
  TempHome home;
  std::string project;
  FakeCodex fake;
  ScopedEnv env;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::unique_ptr<shell::App> app;
  std::shared_ptr<workspace::Workspace> workspace;
  std::shared_ptr<codex::AutoRunStore> auto_run;
  std::shared_ptr<codex::ResetJournal> journal;
  std::shared_ptr<memory::MemoryStore> memory;
  std::shared_ptr<harness::HarnessService> harness;
  std::shared_ptr<codex::CodexService> service;
};

}  // namespace velka::testing
