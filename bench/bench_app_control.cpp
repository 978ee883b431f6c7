// app_control_pending over a folder of 20 valid requests among 1,000 files
// that the listing skips (names, bad JSON, ids that are not the file's name,
// and some of 64,000 bytes). Each repetition lists once; the 20 requests are
// put back between repetitions. The figure is the median of 20:
//   bench_app_control --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "artifacts/app_control.hpp"
#include "common/ids.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  fs::path folder;
  velka::workspace::Workspace workspace;
  std::vector<std::string> valid;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    folder = root / "data" / "app-requests";
    fs::create_directories(folder);
    fs::create_directories(root / "Projekt");
    workspace.projects_file = root / "data" / "projects.json";
    workspace.chats_dir = root / "Chats";
    workspace.projects.lock_ignoring_poison()->push_back({(root / "Projekt").string(), "Projekt"});
    for (int i = 0; i < 1000; ++i) {
      std::string id = velka::uuid_v4();
      switch (i % 4) {
        case 0:  // too large, skipped from the listing's size
          write(id + ".json", request(id, std::string(64'000, 'x')));
          break;
        case 1:  // an id that is not the file's name
          write(id + ".json", request(velka::uuid_v4(), ""));
          break;
        case 2:  // still being written
          write(id + ".json", request(id, "").substr(0, 40));
          break;
        default:  // another extension
          write(id + ".reply", "{\"value\":true}");
      }
    }
    for (int i = 0; i < 20; ++i) valid.push_back(velka::uuid_v4());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string request(const std::string& id, const std::string& pad) const {
    return R"({"id":")" + id + R"(","created":)" + std::to_string(velka::now_epoch_ms()) +
           R"(,"project":")" + (root / "Projekt").string() +
           R"(","agent":"codex","action":"status","args":{},"pad":")" + pad + "\"}";
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(folder / name, std::ios::binary) << text;
  }
  void put_back_valid() const {
    for (const auto& id : valid) {
      fs::remove(folder / (id + ".running"));
      write(id + ".json", request(id, ""));
    }
  }
};

void BM_AppControlPending(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.put_back_valid();
    state.ResumeTiming();
    auto listed = velka::artifacts::app_control_pending(fixture.root / "data", fixture.workspace,
                                                        velka::artifacts::unix_now_ms);
    if (!listed || listed->size() != 20) state.SkipWithError("not 20 requests listed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_AppControlPending)->Iterations(1)->Repetitions(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
