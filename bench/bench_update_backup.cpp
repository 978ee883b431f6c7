// The backup before an update: an application folder with a 200 MB
// harness.sqlite (rows of 4 KiB blobs) and 100 small files, copied into a new
// backup folder per run (the database through VACUUM INTO). Ten runs; the
// median is the figure. Each run's folder is removed outside the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "app/updates.hpp"
#include "platform/sqlite.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kBlobs = 200 * 1024 / 4;  // 4 KiB each: 200 MiB
constexpr int kSmallFiles = 100;

struct Fixture {
  fs::path root;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "app");
    auto db = velka::platform::SqliteConnection::open(
        root / "app" / "harness.sqlite", velka::platform::SqliteOpen::kReadWriteCreate);
    if (!db) throw std::runtime_error(db.error());
    auto made = db->execute_batch(
        "PRAGMA journal_mode=WAL; CREATE TABLE b(x BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kBlobs) + ") INSERT INTO b SELECT randomblob(4096) FROM n;");
    if (!made) throw std::runtime_error(made.error());
    for (int i = 0; i < kSmallFiles; ++i) {
      std::ofstream(root / "app" / ("file-" + std::to_string(i) + ".json"))
          << "{\"n\":" << i << ",\"text\":\"" << std::string(500, 'x') << "\"}";
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_BackupBeforeUpdate(benchmark::State& state) {
  static Fixture fixture;
  for (auto _ : state) {
    auto folder = velka::app::backup_folder(fixture.root / "app", fixture.root / "backups");
    if (!folder) {
      state.SkipWithError(folder.error().c_str());
      break;
    }
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(*folder, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BackupBeforeUpdate)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
