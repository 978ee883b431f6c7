// Shared sync's local work: a remote "artifact" document of 1 MiB applied
// onto an artifact of 100 versions (read of the newest version under the
// lock, comparison, new version file, meta.json replaced), and the payload
// equality of two structured payloads of about 1 MB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "artifacts/artifact_documents.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "sync/shared_sync.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = velka::json;

constexpr const char* kId = "shared-abc123";
constexpr std::size_t kMiB = 1 << 20;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct ArtifactFixture {
  fs::path root;
  fs::path folder;
  std::string meta;

  ArtifactFixture() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    folder = root / ".velka" / "artifacts" / kId;
    fs::create_directories(folder);
    json::Array versions;
    for (unsigned n = 1; n <= 100; ++n) {
      versions.push_back(json::Value::object(
          {{"n", n}, {"created", 1700000000000ull + n}, {"note", "Vom Sync-Server übernommen"}}));
      write(folder / ("v" + std::to_string(n) + ".html"),
            n == 100 ? std::string(kMiB, 'a') : "<p>" + std::to_string(n) + "</p>");
    }
    meta = json::to_text(json::Value::object({{"id", kId},
                                              {"title", "Seite"},
                                              {"kind", "html"},
                                              {"versions", std::move(versions)},
                                              {"scope", "global"},
                                              {"originProject", nullptr}}));
    write(folder / "meta.json", meta);
  }
  // Back to 100 versions.
  void reset() {
    fs::remove(folder / "v101.html");
    write(folder / "meta.json", meta);
  }
  ~ArtifactFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ApplyArtifactDocumentOf1MiBOnto100Versions(benchmark::State& state) {
  ArtifactFixture fixture;
  const json::Value expected = json::Value::object(
      {{"title", "Seite"}, {"kind", "html"}, {"content", std::string(kMiB, 'a')}});
  const json::Value remote = json::Value::object(
      {{"title", "Neu"}, {"kind", "html"}, {"content", std::string(kMiB, 'b')}});
  for (auto _ : state) {
    auto applied =
        velka::artifacts::apply_artifact_document(fixture.root, "artifact", kId, remote, expected);
    if (!applied || !*applied) {
      state.SkipWithError(applied ? "not applied" : applied.error().c_str());
      break;
    }
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyArtifactDocumentOf1MiBOnto100Versions)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// About 1 MB of compact JSON: 8,000 records of mixed members.
std::string payload_text(bool reversed_keys) {
  std::string text = "{\"items\":[";
  for (int i = 0; i < 8000; ++i) {
    if (i > 0) text += ",";
    const std::string id = "\"id\":\"item-" + std::to_string(i) + "\"";
    const std::string rest = "\"n\":" + std::to_string(i) + ",\"f\":" + std::to_string(i) +
                             ".5,\"ok\":true,\"tags\":[\"a\",\"b\",null],\"text\":\"" +
                             std::string(60, 'x') + "\"";
    text += reversed_keys ? "{" + rest + "," + id + "}" : "{" + id + "," + rest + "}";
  }
  return text + "],\"title\":\"Vorlage\"}";
}

void BM_PayloadEqualityOf1MBPayloads(benchmark::State& state) {
  const std::string a_text = payload_text(false);
  const json::Value a = *json::parse(a_text);
  const json::Value b = *json::parse(payload_text(true));
  for (auto _ : state) {
    bool equal = velka::sync::payloads_equal(a, b);
    benchmark::DoNotOptimize(equal);
    if (!equal) {
      state.SkipWithError("payloads differ");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(a_text.size());
}
BENCHMARK(BM_PayloadEqualityOf1MBPayloads)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
