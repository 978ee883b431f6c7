// Settling one knowledge conflict by keeping this device's edit, while the
// outbox holds 100,000 settled events of a long-synced device. Each
// repetition settles a conflict set up before its timing starts; the skill
// files are not rewritten (the bridge call is left out).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "support/recording_app.hpp"
#include "sync/learning_resolve.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
// The one knowledge item all conflicts are about: the constructor inserts it, and conflict() names
// it in both the outbox event and the conflict row.
constexpr const char* kItem = "2b7e1516-28ae-4d2a-a6ab-f7158809cf4f";

struct Fixture {
  fs::path root;
  std::shared_ptr<velka::harness::HarnessService> service;
  std::shared_ptr<velka::workspace::Workspace> workspace =
      std::make_shared<velka::workspace::Workspace>();
  std::unique_ptr<velka::shell::App> app =
      velka::testing::make_recording_app(std::make_shared<velka::testing::RecordedEvents>());
  std::string folder;
  std::string project_id;
  // A constructor cannot return a Result, so a setup failure is kept here and the benchmark checks
  // it before its loop. After an early return service is still null, which the destructor's reset
  // accepts.
  std::string error;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "App");
    workspace->projects_file = root / "projects.json";
    workspace->chats_dir = root;
    auto added = velka::workspace::project_add(*workspace, (root / "App").string());
    if (!added) {
      error = added.error();
      return;
    }
    // Takes the path as project_add returned it, so the project id and the later resolve call use
    // the same spelling of the folder.
    folder = added->path;
    service = *velka::harness::open_harness_db(root / "harness.sqlite");
    auto db = service->db->lock_ignoring_poison();
    project_id = *velka::harness::ensure_project_id(*db, folder);
    // Besides the settled outbox rows, this inserts the item itself at revision 1 and server
    // version 1, in the same transaction.
    auto made = db->execute_batch(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
        "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload,uploaded)"
        " SELECT 'settled-'||i,'p',CASE WHEN i%2=0 THEN 'velka.knowledge.upsert' ELSE "
        "'harness.message' END,'e-'||i,1,'{\"body\":\"b\"}',1 FROM n;"
        "INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,revision,"
        "server_version,created_at,updated_at) VALUES('" +
        std::string(kItem) + "','memory','" + project_id +
        "','project','vom Server','codex',1,1,1,1);"
        "COMMIT;");
    if (!made) error = made.error();
  }
  ~Fixture() {
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A new local edit of the item in conflict with server version `n`.
  velka::Result<int64_t> conflict(int64_t n) {
    // The lock lasts until this method returns, so it is released before learning_resolve is given
    // the service.
    auto db = service->db->lock_ignoring_poison();
    const std::string event = "local-" + std::to_string(n);
    // Queues the local edit with base version n and leaves the uploaded column to its default,
    // unlike the settled rows, which set it to 1.
    VELKA_TRY(db->execute(
        "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload) "
        "VALUES(?1,?2,'velka.knowledge.upsert',?3,?4,?5)",
        {event, project_id, kItem, n,
         R"({"body":"lokal )" + std::to_string(n) +
             R"(","enabled":true,"kind":"memory","scope":"project","sourceAgent":"user",)"
             R"("updatedAt":1})"}));
    // The server's side is one version ahead of the edit's base: for n = 2 the edit builds on
    // version 2 and the conflict names remote version 3. local_event_id ties the conflict to the
    // outbox row above.
    VELKA_TRY(db->execute(
        "INSERT INTO velka_learning_conflicts(entity_id,project_id,remote_version,remote_kind,"
        "remote_payload,local_event_id) VALUES(?1,?2,?3,'velka.knowledge.upsert','{}',?4)",
        {kItem, project_id, n + 1, event}));
    // The highest id is that of the row just inserted, which the caller then resolves.
    return db->query_row(
        "SELECT max(id) FROM velka_learning_conflicts", {},
        [](const velka::platform::SqliteStatement& row) { return row.column_i64(0); });
  }
};

void BM_LearningResolveLocalBeside100000(benchmark::State& state) {
  // Static because every repetition calls this function again; the 100,000 rows are inserted just
  // once.
  static Fixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // Static along with the fixture: the database outlives a repetition, so a counter starting over
  // would reuse the event id local-2.
  static int64_t n = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto id = f.conflict(++n);
    state.ResumeTiming();
    if (!id) {
      state.SkipWithError(id.error().c_str());
      break;
    }
    // The last argument is a callback that does nothing and reports success, in place of the
    // bridge call.
    auto resolved = velka::sync::learning_resolve(*f.app, *f.service, *f.workspace, f.folder, *id,
                                                  "local", [] { return velka::Result<void>(); });
    if (!resolved) {
      state.SkipWithError(resolved.error().c_str());
      break;
    }
  }
}
// One iteration per repetition makes each sample a single resolve, and with an odd number of
// repetitions the median is one of the measured times.
BENCHMARK(BM_LearningResolveLocalBeside100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(51)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
