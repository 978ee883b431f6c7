// check_web_address over the differential test's corpus of URL texts: the
// nanoseconds per address. The corpus comes as one JSON string a line in the
// file that VELKA_URL_CORPUS names; bench/web_address.mjs writes it and runs
// node's URL on the same texts beside this.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "artifacts/web_address.hpp"
#include "json/parse.hpp"

namespace {

std::vector<std::string> load_corpus() {
  std::vector<std::string> texts;
  const char* path = std::getenv("VELKA_URL_CORPUS");
  if (path == nullptr) return texts;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto value = velka::json::parse(line);
    if (value && value->is_string()) texts.push_back(value->as_string());
  }
  return texts;
}

void BM_CheckWebAddress(benchmark::State& state) {
  static const std::vector<std::string> corpus = load_corpus();
  if (corpus.empty()) {
    state.SkipWithError("VELKA_URL_CORPUS names no corpus file (run bench/web_address.mjs)");
    return;
  }
  size_t accepted = 0;
  for (auto _ : state) {
    for (const std::string& text : corpus) {
      auto checked = velka::artifacts::check_web_address(text);
      accepted += checked.has_value();
      benchmark::DoNotOptimize(checked);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
  state.counters["ns_per_address"] =
      benchmark::Counter(static_cast<double>(state.iterations() * corpus.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["accepted"] = static_cast<double>(accepted / state.iterations());
}
BENCHMARK(BM_CheckWebAddress)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
