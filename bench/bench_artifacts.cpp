// The artifact catalogue and pages: collecting the changes of a project whose
// store holds 300 artifacts of 5 versions each (every call lists the store
// and reads every meta.json twice and every opened.json once), rendering a
// 2 MiB markdown source, and the first unpacking of the embedded mermaid
// library (each program run does it at most once).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "artifacts/artifact_store.hpp"
#include "artifacts/artifacts_dir.hpp"
#include "shell/assets.hpp"

namespace {

namespace fs = std::filesystem;

struct Store {
  fs::path root;
  std::string project;

  Store() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    project = (root / "App").string();
    fs::create_directories(project);
    velka::artifacts::record_data_dir(root / "data");
    const fs::path store = velka::artifacts::artifacts_dir(root);
    for (int i = 0; i < 300; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "artifact%03d-abc123", i);
      fs::create_directories(store / id);
      std::string versions;
      for (int n = 1; n <= 5; ++n) {
        versions += (n > 1 ? "," : "") + std::string("{\"n\":") + std::to_string(n) +
                    ",\"created\":" + std::to_string(1000 * i + n) + ",\"note\":\"Fassung\"}";
        std::ofstream(store / id / ("v" + std::to_string(n) + ".md")) << "# " << id;
      }
      std::ofstream(store / id / "meta.json")
          << "{\"id\":\"" << id << "\",\"title\":\"Artifact " << i
          << "\",\"kind\":\"markdown\",\"scope\":\"once\",\"originProject\":\"" << project
          << "\",\"versions\":[" << versions << "]}";
      std::ofstream(store / id / "opened.json") << "{\"opened\":" << 1000 * i + 3 << "}";
    }
  }
  ~Store() { fs::remove_all(root); }
};

void BM_CollectArtifactChanges(benchmark::State& state) {
  static Store store;
  for (auto _ : state) {
    auto changes = velka::artifacts::collect_artifact_changes(store.project, 150000);
    benchmark::DoNotOptimize(changes);
  }
}
BENCHMARK(BM_CollectArtifactChanges)->Unit(benchmark::kMillisecond);

void BM_RenderMarkdownPage(benchmark::State& state) {
  std::string source;
  while (source.size() < 2 * 1024 * 1024) {
    source += "## Abschnitt\n\nText mit <b>HTML</b>, \"Zitaten\", Umlauten (äöü) und\ttabs.\n";
  }
  source.resize(2 * 1024 * 1024);
  for (auto _ : state) {
    auto page = velka::artifacts::render_artifact_page(velka::records::ArtifactKind::kMarkdown,
                                                       "Bericht", source, "key");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_RenderMarkdownPage)->Unit(benchmark::kMillisecond);

// One iteration only: later calls give the unpacked bytes at once.
void BM_FirstMermaidUnpack(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = velka::shell::page_library("mermaid.min.js");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_FirstMermaidUnpack)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
