// MCP servers: saving one server beside 1,000 stored ones (the whole file is
// written each time), the bearer header of an http server read from
// gnome-keyring on a session bus of its own, and the MCP entries of one turn
// with ten http servers holding tokens there. Each repetition is one call (one
// preparation), so the median is that of single calls.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "common/ids.hpp"
#include "support/keyring_session.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "tools/mcp_agents.hpp"
#include "tools/mcp_servers.hpp"
#include "tools/mcp_tokens.hpp"

namespace {

namespace fs = std::filesystem;
using velka::records::McpServer;

// Leaves the id unset. Callers that put a server straight into the registry add one themselves;
// the server named neu goes to mcp_server_save without one.
McpServer example(std::string name, const std::string& project) {
  McpServer s;
  s.name = std::move(name);
  s.description = "Dokumentation des Projekts";
  s.usage_rule = "Bei Fragen zur Schnittstelle zuerst hier nachsehen.";
  s.transport = "stdio";
  s.command = "node";
  s.args = {"server.mjs", "--stdio"};
  s.projects = {project};
  s.agents = {"codex"};
  return s;
}

void BM_McpServerSaveBeside1000(benchmark::State& state) {
  velka::testing::TempHome folder;
  fs::create_directories(folder.root() / "w" / "App");
  auto workspace = std::make_shared<velka::workspace::Workspace>();
  workspace->projects_file = folder.root() / "projects.json";
  workspace->chats_dir = folder.root();
  auto project = velka::workspace::project_add(*workspace, (folder.root() / "w" / "App").string());
  if (!project) {
    state.SkipWithError(project.error().c_str());
    return;
  }
  velka::tools::McpRegistry registry;
  registry.servers_file = folder.root() / "mcp-servers.json";
  {
    // The inner block ends the lock before mcp_server_save is handed the same registry.
    auto data = registry.data.lock_ignoring_poison();
    data->profiles = velka::records::default_profile_store();
    for (int i = 0; i < 1000; ++i) {
      McpServer s = example("server-" + std::to_string(i), project->path);
      s.id = velka::uuid_v4();
      // Put directly into the data rather than saved one at a time, which would write the whole
      // file 1,000 times during setup.
      data->servers.push_back(std::move(s));
    }
  }
  // An untimed save that adds the server. The timed save below starts from the record it returned,
  // so it changes a stored server instead of adding one.
  auto first = velka::tools::mcp_server_save(registry, *workspace, example("neu", project->path),
                                             std::nullopt);
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  McpServer server = *first;
  int n = 0;
  for (auto _ : state) {
    // A changed description each time, so every save has something to write.
    server.description = "Stand " + std::to_string(n++);
    auto saved = velka::tools::mcp_server_save(registry, *workspace, server, std::nullopt);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_McpServerSaveBeside1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(101)
    ->ReportAggregatesOnly();

void BM_McpBearerHeaderFromKeyring(benchmark::State& state) {
  // The session's variables have to be in place before the store is used, so that it talks to the
  // private keyring and not to the user's own.
  velka::testing::ScopedEnv env(velka::testing::keyring_session().env());
  auto& store = velka::platform::secret_service_credentials();
  McpServer server;
  server.id = "6e0d3f0c-2b54-4a8e-9a39-0f6a2b1c9d11";
  server.transport = "http";
  server.url = "https://mcp.example/x";
  // Stores the token outside the timing, so the loop contains only reads.
  if (auto saved = velka::tools::mcp_token_save(server, "bench-token", store); !saved) {
    state.SkipWithError(saved.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto header = velka::tools::mcp_bearer_header(server, store);
    // A result without the header counts as an error too; otherwise a token that was not found
    // would be timed as if it had been read.
    if (!header || header->find("Authorization") == nullptr) {
      state.SkipWithError(header ? "no header" : header.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_McpBearerHeaderFromKeyring)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(101)
    ->ReportAggregatesOnly();

// What a harness turn asks for: the selected servers, then one entry per
// server, each with its own credential-store read.
void BM_McpEntriesOfATurnWithTenTokens(benchmark::State& state) {
  // The home folder's variables and the keyring session's are set together by one ScopedEnv,
  // before the store and the app are created.
  velka::testing::TempHome home;
  auto changes = home.env();
  changes.merge(velka::testing::keyring_session().env());
  velka::testing::ScopedEnv env(changes);
  auto& store = velka::platform::secret_service_credentials();
  auto app = velka::testing::make_recording_app(std::make_shared<velka::testing::RecordedEvents>());
  auto registry = std::make_shared<velka::tools::McpRegistry>();
  // Only a name to match on: no such folder is created here. The servers list it as their project,
  // and agent_mcp_servers is asked for the same string.
  const std::string project = "/w/App";
  {
    auto data = registry->data.lock_ignoring_poison();
    data->profiles = velka::records::default_profile_store();
    for (int i = 0; i < 10; ++i) {
      McpServer s = example("fern-" + std::to_string(i), project);
      // The id is set before the token is saved, because the token is stored for this record and
      // must be found again through the same record in the loop.
      s.id = velka::uuid_v4();
      s.transport = "http";
      s.url = "https://mcp.example/" + std::to_string(i);
      // Replaces the codex entry from example(), since the turn asks for the servers of the
      // harness agent.
      s.agents = {"harness"};
      if (auto saved = velka::tools::mcp_token_save(s, "bench-token-" + std::to_string(i), store);
          !saved) {
        state.SkipWithError(saved.error().c_str());
        return;
      }
      data->servers.push_back(std::move(s));
    }
  }
  // agent_mcp_servers receives only the app, so the registry has to be handed to it before the
  // loop. By now it is filled and its lock released.
  app->manage(registry);
  for (auto _ : state) {
    auto servers = velka::tools::agent_mcp_servers(*app, project, "harness");
    // Anything but ten servers would mean fewer or more keyring reads than the figure stands for.
    if (!servers || servers->size() != 10) {
      state.SkipWithError(servers ? "not ten servers" : servers.error().c_str());
      break;
    }
    velka::json::Array entries;
    for (const McpServer& server : *servers) {
      auto entry = velka::tools::mcp_agent_config(server, "harness", store);
      if (!entry) {
        state.SkipWithError(entry.error().c_str());
        // Returns instead of breaking, since a break would leave only the inner loop and the turn
        // would carry on with entries missing.
        return;
      }
      entries.push_back(std::move(*entry));
    }
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_McpEntriesOfATurnWithTenTokens)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(31)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
