// artifact_register into a registry of 1,000 and of 10,000 records: each
// registration rewrites the whole artifacts.json (with the backup rename).
// Each repetition is one registration; the figure is the median of 20:
//   bench_artifact_register --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "artifacts/artifact_registry.hpp"
#include "common/ids.hpp"
#include "platform/atomic_json.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using velka::artifacts::ArtifactRegistry;
using velka::records::Artifact;

// A throwaway directory tree with one project and one real file, docs/neu.md, for the benchmark to
// register. The constructor makes the disk and the in-memory project list agree on the project's
// path, registry() adds the records, and the destructor deletes the tree.
struct Fixture {
  fs::path root;
  fs::path project;
  std::shared_ptr<velka::workspace::Workspace> workspace =
      std::make_shared<velka::workspace::Workspace>();

  Fixture() {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    project = root / "Projekt";
    fs::create_directories(project / "docs");
    fs::create_directories(root / "data");
    fs::create_directories(root / "Chats");
    std::ofstream(project / "docs" / "neu.md") << "# neu\n";
    workspace->projects_file = root / "data" / "projects.json";
    workspace->chats_dir = root / "Chats";
    // The project goes straight into the list in memory; projects.json itself is not written here.
    workspace->projects.lock_ignoring_poison()->push_back({project.string(), "Projekt"});
  }
  ~Fixture() {
    // The overload with an error code keeps a failed delete from throwing out of the destructor,
    // which would end the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A registry of `count` records of other files, saved as the program would.
  std::shared_ptr<ArtifactRegistry> registry(std::size_t count) {
    auto registry = std::make_shared<ArtifactRegistry>();
    registry->file = root / "data" / "artifacts.json";
    std::vector<Artifact> list;
    for (std::size_t i = 0; i < count; ++i) {
      // Names run from docs/datei-0.md upwards and none equals docs/neu.md, so the file registered
      // later has no record yet. These files are not created on disk.
      std::string relative = "docs/datei-" + std::to_string(i) + ".md";
      list.push_back({velka::uuid_v4(), project.string(), relative, "datei.md"});
    }
    // The text is made from the list before the move below empties it, so that artifacts.json and
    // the list in memory start with the same records.
    velka::platform::write_atomic(registry->file, velka::records::artifacts_to_text(list),
                                  velka::platform::AtomicWrite::kMovedBackup);
    *registry->artifacts.lock_ignoring_poison() = std::move(list);
    return registry;
  }
};

void BM_ArtifactRegister(benchmark::State& state) {
  Fixture fixture;
  auto registry = fixture.registry(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto made = velka::artifacts::artifact_register(*registry, *fixture.workspace,
                                                    fixture.project.string(), "docs/neu.md");
    if (!made) state.SkipWithError(made.error().c_str());
    benchmark::DoNotOptimize(made);
    state.PauseTiming();
    // Takes the last record back off the list in memory, outside the timing. The file on disk is
    // left alone.
    registry->artifacts.lock_ignoring_poison()->pop_back();
    state.ResumeTiming();
  }
}
// With one iteration per repetition, the function runs anew for each of the 20 samples per size,
// and each sample gets its own directory and registry.
BENCHMARK(BM_ArtifactRegister)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Repetitions(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
