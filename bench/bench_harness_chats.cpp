// Harness chats: the history block of a turn for a chat of 100,000 messages
// (most of them synced, the newest 50 not yet) among other chats, and one
// lookup of the model-service key against gnome-keyring on a session bus of
// its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "harness/harness_api_key.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_prompt.hpp"
#include "harness/harness_service.hpp"
#include "support/keyring_session.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

void BM_HarnessHistoryBlock(benchmark::State& state) {
  velka::testing::TempHome folder;
  auto service = *velka::harness::open_harness_db(folder.root() / "harness.sqlite");
  {
    auto db = service->db->lock_ignoring_poison();
    for (const char* chat : {"other", "c"}) {
      auto made = velka::harness::create_harness_chat(*db, chat, "/p/demo", "orx", "m", "t", 0);
      if (!made) {
        state.SkipWithError(made.error().c_str());
        return;
      }
    }
    // 100,000 messages of the chat, interleaved with 20,000 of another one;
    // 200 to 400 bytes each.
    auto filled = db->execute_batch(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<120000) "
        "INSERT INTO harness_messages(chat_id,role,text,created_at,server_seq) "
        "SELECT CASE WHEN i%6=0 THEN 'other' ELSE 'c' END,"
        " CASE WHEN i%2=0 THEN 'user' ELSE 'assistant' END,"
        " substr(hex(zeroblob(200)), 1, 200+i%200), i,"
        " CASE WHEN i>119940 THEN NULL ELSE i END FROM n;"
        "COMMIT;");
    if (!filled) {
      state.SkipWithError(filled.error().c_str());
      return;
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto block = velka::harness::harness_history_block(*service, "c");
    if (!block) {
      state.SkipWithError(block.error().c_str());
      break;
    }
    bytes = block->size();
    benchmark::DoNotOptimize(block);
  }
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HarnessHistoryBlock)->Unit(benchmark::kMicrosecond);

void BM_HarnessApiKeyLookup(benchmark::State& state) {
  velka::testing::ScopedEnv env(velka::testing::keyring_session().env());
  auto& store = velka::platform::secret_service_credentials();
  if (auto set = velka::harness::harness_api_key_set("sk-bench", store); !set) {
    state.SkipWithError(set.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto key = velka::harness::harness_api_key(store);
    if (!key) {
      state.SkipWithError(key.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_HarnessApiKeyLookup)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
