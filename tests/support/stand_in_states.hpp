#pragma once
// Registers every managed state type of the program with an empty or
// harmless instance, for command tests that need the states to exist.

#include "agents/claude_service.hpp"
#include "app/updates.hpp"
#include "app/velka.hpp"
#include "artifacts/artifact_registry.hpp"
#include "artifacts/artifact_state.hpp"
#include "codex/auto_run.hpp"
#include "codex/codex_service.hpp"
#include "harness/harness_service.hpp"
#include "memory/dream.hpp"
#include "memory/memory_store.hpp"
#include "shell/shell.hpp"
#include "tools/mcp_registry.hpp"
#include "tools/ssh_profiles.hpp"
#include "voice/speech/speech.hpp"
#include "voice/wake/wake_service.hpp"
#include "workspace/workspace.hpp"

namespace velka::testing {

inline void manage_stand_in_states(shell::App& app) {
  app.manage(std::make_shared<app::Velka>(app::VelkaFields{}));
  app.manage(std::make_shared<codex::CodexService>());
  app.manage(std::make_shared<agents::ClaudeService>());
  app.manage(std::make_shared<artifacts::WebView>());
  app.manage(std::make_shared<artifacts::ArtifactServer>());
  app.manage(std::make_shared<artifacts::ArtifactWindows>());
  app.manage(std::make_shared<workspace::Workspace>());
  app.manage(std::make_shared<artifacts::ArtifactRegistry>());
  app.manage(std::make_shared<tools::McpRegistry>());
  app.manage(std::make_shared<tools::SshProfileStore>());
  app.manage(std::make_shared<app::PendingUpdate>());
  // An in-memory memory store with its layout.
  app.manage(*memory::open_memory_store(":memory:"));
  app.manage(std::make_shared<memory::DreamState>());
  // An in-memory harness store at the current layout.
  app.manage(*harness::open_harness_db(":memory:"));
  app.manage(*voice::load_speech("/nonexistent/velka-test"));
  app.manage(*voice::WakeService::start(app));
  app.manage(std::make_shared<codex::AutoRunStore>());
  app.manage(std::make_shared<codex::ResetJournal>());
}

}  // namespace velka::testing
