// Cost of starting a child, reading its output and reaping it.
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/process.hpp"

namespace {

void BM_RunChildTrue(benchmark::State& state) {
  velka::platform::SpawnOptions options;
  options.argv = {"/bin/true"};
  for (auto _ : state) {
    auto run = velka::platform::run_child(options, "", std::chrono::seconds(5));
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_RunChildTrue)->Unit(benchmark::kMicrosecond);

void BM_ReadCappedOutput(benchmark::State& state) {
  velka::platform::SpawnOptions options;
  options.argv = {"head", "-c", "1000000", "/dev/zero"};
  for (auto _ : state) {
    auto run = velka::platform::run_child(options, "", std::chrono::seconds(5));
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_ReadCappedOutput)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
