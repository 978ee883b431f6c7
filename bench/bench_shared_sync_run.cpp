// A shared sync run against the fake sync server on 127.0.0.1 over 1,000 MCP
// templates that are in sync on both sides: ten full listing pages (and the
// empty one after them), a baseline read, a local read and a conflict check
// per document, no transfer. The figure is the time per run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "json/value.hpp"
#include "support/sync_server.hpp"
#include "sync/shared_sync.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = velka::json;

constexpr int kDocuments = 1000;

json::Value payload(int n) {
  return json::Value::object({{"name", "vorlage-" + std::to_string(n)},
                              {"transport", "stdio"},
                              {"command", "npx"},
                              {"args", json::Array{"-y", "@example/server"}},
                              {"url", ""}});
}

std::string id_of(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "t%04d", n);
  return id;
}

void BM_SharedRunInSync(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  velka::testing::SyncServer server;
  json::Array documents;
  {
    auto db = velka::sync::open_shared_sync_db(root);
    if (!db) {
      state.SkipWithError(db.error().c_str());
      return;
    }
    (void)db->execute_batch("BEGIN");
    for (int n = 0; n < kDocuments; ++n) {
      (void)velka::sync::upsert_shared_template(*db, id_of(n), payload(n));
      (void)velka::sync::upsert_baseline(*db, "mcp", id_of(n), 1, payload(n));
      documents.push_back(json::Value::object(
          {{"kind", "mcp"}, {"id", id_of(n)}, {"version", 1}, {"payload", payload(n)}}));
    }
    (void)db->execute_batch("COMMIT");
  }
  server.set(json::Value::object(
      {{"features", json::Array{"velka-shared-v1"}},
       {"seed", json::Value::object(
                    {{"default", json::Value::object({{"documents", std::move(documents)}})}})}}));
  velka::sync::SharedSyncPeers peers;
  peers.global_artifact_ids = [](const fs::path&) { return std::vector<std::string>{}; };
  for (auto _ : state) {
    auto result =
        velka::sync::run_shared_sync(peers, root, server.url(), velka::testing::kSyncDeviceCode);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SharedRunInSync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
