// Downloaded events applied one by one as the sync run applies them (each in
// its own transaction with its seen mark and the cursor): chat messages, and
// memory changes while the outbox holds 100,000 settled events.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/parse.hpp"

namespace {

namespace fs = std::filesystem;
using velka::records::SyncEvent;

constexpr const char* kProject = "11111111-2222-4333-8444-555555555555";
constexpr const char* kChat = "cccccccc-0000-4000-8000-000000000001";

struct Fixture {
  fs::path root;
  std::shared_ptr<velka::harness::HarnessService> service;

  explicit Fixture(bool settled_outbox) {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    service = *velka::harness::open_harness_db(root / "harness.sqlite");
    auto db = service->db->lock_ignoring_poison();
    (void)db->execute_batch(
        std::string("INSERT INTO harness_projects(project_id,cwd,display_name) VALUES('") +
        kProject + "',NULL,'Projekt');" +
        "INSERT INTO harness_chats(id,cwd,project_id,provider,model,title,created_at,updated_at) "
        "VALUES('" +
        kChat + "',''," + "'" + kProject + "','harness','m','T',1,1);");
    if (!settled_outbox) return;
    (void)db->execute_batch(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
        "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload,uploaded)"
        " SELECT 'settled-'||i,'p',CASE WHEN i%2=0 THEN 'harness.memory.upsert' ELSE "
        "'harness.message' END,'e-'||i,1,'{\"text\":\"t\"}',1 FROM n;"
        "COMMIT;");
  }
  ~Fixture() {
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

SyncEvent base_event(std::string kind, std::string payload) {
  SyncEvent event;
  event.schema_version = 1;
  event.project_id = kProject;
  event.kind = std::move(kind);
  event.payload = *velka::json::parse(payload);
  return event;
}

bool apply(benchmark::State& state, velka::platform::SqliteConnection& db, int64_t seq,
           const SyncEvent& event) {
  auto applied = velka::harness::apply_remote_events(db, seq, event);
  if (!applied) state.SkipWithError(applied.error().c_str());
  return applied.has_value();
}

// 10,000 new messages of other devices in one chat.
void BM_ApplyRemoteMessages(benchmark::State& state) {
  Fixture f(false);
  auto db = f.service->db->lock_ignoring_poison();
  SyncEvent event =
      base_event("harness.message", std::string(R"({"chatId":")") + kChat +
                                        R"(","role":"assistant","text":"Antwort","createdAt":5})");
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    event.event_id = "remote-" + std::to_string(n);
    event.entity_id = "message-" + std::to_string(n);
    if (!apply(state, *db, n, event)) break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyRemoteMessages)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// state.range(0): 0 every event a new memory, 1 every event a new version of
// one memory.
void BM_ApplyRemoteMemoryEvents(benchmark::State& state) {
  Fixture f(true);
  auto db = f.service->db->lock_ignoring_poison();
  SyncEvent event =
      base_event("harness.memory.upsert",
                 R"({"scope":"project","text":"Tests laufen mit ctest.","source":"B"})");
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    char id[48];
    std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012lld",
                  state.range(0) == 0 ? static_cast<long long>(n) : 1LL);
    event.entity_id = id;
    event.event_id = "remote-" + std::to_string(n);
    event.base_version = state.range(0) == 0 ? 0 : n - 1;
    if (!apply(state, *db, n, event)) break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyRemoteMemoryEvents)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
