// The two harness.sqlite reads that grow with the history: the sync run's
// outbox batch read when 100,000 settled events lie before the pending ones
// (and the empty read that ends every run), and usage_since over 100,000
// usage rows (the page asks for all of them, so 50,000 come back).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "harness/usage.hpp"

namespace {

namespace fs = std::filesystem;
using velka::harness::HarnessService;

constexpr int kRows = 100000;

struct Fixture {
  fs::path root;
  std::shared_ptr<HarnessService> service;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    service = *velka::harness::open_harness_db(root / "harness.sqlite");
    auto db = service->db->lock_ignoring_poison();
    // Settled events first, as a long-synced device has them, then usage rows
    // one second apart.
    (void)db->execute_batch(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
        "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload,uploaded)"
        " SELECT 'settled-'||i,'p','harness.message','m-'||i,NULL,"
        "'{\"chatId\":\"c\",\"createdAt\":1,\"role\":\"user\",\"text\":\"hello there\"}',1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
        "INSERT INTO model_usage(id,provider,model,created_at,input_tokens,output_tokens,"
        "total_tokens,cache_read_tokens,reasoning_tokens) SELECT 'u-'||i,"
        "CASE i%3 WHEN 0 THEN 'codex' WHEN 1 THEN 'claude' ELSE 'harness' END,'model',"
        "1700000000000+i*1000,1200,340,1540,CASE WHEN i%2=0 THEN 800 END,NULL FROM n;"
        "COMMIT;");
  }
  ~Fixture() {
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void set_pending(int count) {
    auto db = service->db->lock_ignoring_poison();
    (void)db->execute_batch("DELETE FROM sync_outbox WHERE event_id LIKE 'pending-%';");
    (void)db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 WHERE ?1>=1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
        "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,payload) "
        "SELECT 'pending-'||i,'p','harness.message','m','{}' FROM n",
        {count});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A full batch of 100 pending events queued after the settled ones; state.range(0)
// = 0 is the empty read that ends every sync run.
void BM_ReadOutboxBatch(benchmark::State& state) {
  auto& f = fixture();
  f.set_pending(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto db = f.service->db->lock_ignoring_poison();
    auto batch = velka::harness::read_outbox_batch(*db);
    if (!batch || batch->size() != static_cast<size_t>(std::min<int64_t>(state.range(0), 100))) {
      state.SkipWithError("unexpected batch");
      break;
    }
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_ReadOutboxBatch)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

// sinceMs 0 as the page sends it (50,000 rows back), and a recent start that
// matches the last 1,000 rows.
void BM_UsageSince(benchmark::State& state) {
  auto& f = fixture();
  int64_t since = state.range(0) == 0 ? 0 : 1700000000000 + (kRows - 999) * int64_t{1000};
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = velka::harness::usage_since(*f.service, since);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    bytes = reply->size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UsageSince)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
