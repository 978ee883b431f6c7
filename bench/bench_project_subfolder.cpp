// project_subfolder_create with 16 components, all new or all existing, in a
// registered project (no Codex CLI home, so resolution reads only the
// registry). Each repetition is one call; the median of 1,000 is the figure:
//   bench_project_subfolder --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "workspace/project_folders.hpp"

namespace {

namespace fs = std::filesystem;
using velka::workspace::Workspace;

struct Fixture {
  fs::path root;
  fs::path project;
  std::shared_ptr<Workspace> workspace = std::make_shared<Workspace>();

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    project = root / "Projekt";
    fs::create_directories(project);
    fs::create_directories(root / "data");
    fs::create_directories(root / "Chats");
    workspace->projects_file = root / "data" / "projects.json";
    workspace->chats_dir = root / "Chats";
    workspace->projects.lock_ignoring_poison()->push_back({project.string(), "Projekt"});
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sixteen components below `first`.
std::string sixteen(const std::string& first) {
  std::string relative = first;
  for (int i = 2; i <= 16; ++i) relative += "/ebene-" + std::to_string(i);
  return relative;
}

void create(benchmark::State& state, const std::string& relative) {
  auto made = velka::workspace::project_subfolder_create(*fixture().workspace,
                                                         fixture().project.string(), relative);
  if (!made) state.SkipWithError(made.error().c_str());
  benchmark::DoNotOptimize(made);
}

void BM_SubfolderCreate_16New(benchmark::State& state) {
  // One iteration per repetition, so each one gets a path of its own.
  static int run = 0;
  const std::string relative = sixteen("neu-" + std::to_string(run++));
  for (auto _ : state) create(state, relative);
}
BENCHMARK(BM_SubfolderCreate_16New)
    ->Iterations(1)
    ->Repetitions(1000)
    ->Unit(benchmark::kMicrosecond);

void BM_SubfolderCreate_16Existing(benchmark::State& state) {
  const std::string relative = sixteen("alt");
  create(state, relative);
  for (auto _ : state) create(state, relative);
}
BENCHMARK(BM_SubfolderCreate_16Existing)
    ->Iterations(1)
    ->Repetitions(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
