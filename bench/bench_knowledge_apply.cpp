// Downloaded knowledge changes applied one by one, each in its own
// transaction as the download applier runs them, while the outbox holds
// 100,000 settled events of a long-synced device.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "harness/harness_knowledge.hpp"
#include "harness/harness_service.hpp"
#include "json/parse.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  std::shared_ptr<velka::harness::HarnessService> service;

  // Fills the outbox in a single transaction with rows 1 to 100,000, all marked uploaded. Even
  // numbers get the same kind as the events applied below, so half of the old rows share it.
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    root = ::mkdtemp(tmpl.data());
    service = *velka::harness::open_harness_db(root / "harness.sqlite");
    auto db = service->db->lock_ignoring_poison();
    (void)db->execute_batch(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
        "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload,uploaded)"
        " SELECT 'settled-'||i,'p',CASE WHEN i%2=0 THEN 'velka.knowledge.upsert' ELSE "
        "'harness.message' END,'e-'||i,1,'{\"body\":\"b\"}',1 FROM n;"
        "COMMIT;");
  }
  ~Fixture() {
    // The service goes first so the database is let go before its folder is deleted. The error
    // code keeps a failed deletion from throwing out of the destructor.
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// state.range(0): 0 every event a new memory, 1 every event a new version of
// one memory.
void BM_ApplyRemoteKnowledgeEvent(benchmark::State& state) {
  // Local on purpose: the library may call this function several times with growing iteration
  // counts, and n starts at 1 each time, so a kept database would see the same event ids again.
  Fixture f;
  auto db = f.service->db->lock_ignoring_poison();
  velka::records::SyncEvent event;
  event.schema_version = 1;
  event.project_id = "11111111-2222-4333-8444-555555555555";
  event.kind = "velka.knowledge.upsert";
  event.payload =
      *velka::json::parse(R"({"kind":"memory","scope":"project","body":"Tests laufen mit ctest.",)"
                          R"("sourceAgent":"claude","enabled":true,"updatedAt":1700})");
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    char id[40];
    std::snprintf(id, sizeof id, "a1b2c3d4-0000-4000-8000-%012lld",
                  state.range(0) == 0 ? static_cast<long long>(n) : 1LL);
    event.entity_id = id;
    event.event_id = "remote-" + std::to_string(n);
    // For n = 3, argument 0 gives a new id ending in 3 with base version 0; argument 1 keeps the
    // id ending in 1 with base version 2, the version the previous event led to.
    event.base_version = state.range(0) == 0 ? 0 : n - 1;
    auto applied =
        db->transaction([&] { return velka::harness::apply_remote_knowledge_event(*db, event); });
    if (!applied) {
      state.SkipWithError(applied.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyRemoteKnowledgeEvent)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
