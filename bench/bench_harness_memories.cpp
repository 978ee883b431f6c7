// Synced memories: how many `harness_memory_add` commands a second the store
// takes on a file (each one transaction with its outbox event), and the
// memory block of a harness prompt for a project that holds 50 of 100,000
// memories, 1,000 of them personal.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "harness/harness_memories.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using velka::harness::HarnessService;

struct Folder {
  fs::path root;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// state.range(0): 0 a personal memory without a folder, 1 a memory of a
// registered project.
void BM_HarnessMemoryAdd(benchmark::State& state) {
  Folder folder;
  fs::create_directories(folder.root / "demo");
  auto workspace = std::make_shared<velka::workspace::Workspace>();
  workspace->projects_file = folder.root / "projects.json";
  workspace->chats_dir = folder.root;
  std::string demo =
      velka::workspace::project_add(*workspace, (folder.root / "demo").string())->path;
  auto service = *velka::harness::open_harness_db(folder.root / "harness.sqlite");
  std::optional<std::string> cwd;
  std::string scope = "personal";
  if (state.range(0) == 1) {
    cwd = demo;
    scope = "project";
  }
  for (auto _ : state) {
    auto added = velka::harness::harness_memory_add(*service, *workspace, cwd, scope,
                                                    "Im Projekt wird mit make gebaut.");
    if (!added) {
      state.SkipWithError(added.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HarnessMemoryAdd)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HarnessMemoryBlock(benchmark::State& state) {
  Folder folder;
  auto service = *velka::harness::open_harness_db(folder.root / "harness.sqlite");
  auto db = service->db->lock_ignoring_poison();
  // Every 100th memory is personal, every 2,000th (offset by 7) belongs to
  // the project; the others to 1,000 other projects.
  auto filled = db->execute_batch(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
      "INSERT INTO harness_memories(id,project_id,scope,text,source,version) "
      "SELECT 'm'||i,"
      "CASE WHEN i%100=0 THEN '00000000-0000-4000-8000-000000000000' "
      "WHEN i%2000=7 THEN 'projekt' ELSE 'anderes-'||(i%1000) END,"
      "CASE WHEN i%100=0 THEN 'personal' ELSE 'project' END,"
      "'Eine Erinnerung mit etwas Text, Nummer '||i,'Nutzer in Velka',1 FROM n;"
      "COMMIT;");
  if (!filled) {
    state.SkipWithError(filled.error().c_str());
    return;
  }
  std::optional<std::string> project = std::string("projekt");
  size_t chars = 0;
  for (auto _ : state) {
    auto block = velka::harness::harness_memory_block(*db, project, 3000);
    if (!block || !*block) {
      state.SkipWithError("no block");
      break;
    }
    chars = (*block)->size();
    benchmark::DoNotOptimize(block);
  }
  state.counters["block_bytes"] = static_cast<double>(chars);
}
BENCHMARK(BM_HarnessMemoryBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
