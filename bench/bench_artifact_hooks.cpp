// One navigation decision of an artifact page's guard, and one title change
// carried to the toolbar as its comment mode (the event goes to a counter).
#include <benchmark/benchmark.h>

#include "artifacts/artifact_hooks.hpp"

namespace {

using namespace velka::artifacts;

PageHooks page_hooks(uint64_t& sent) {
  PageHooks hooks;
  hooks.windows = std::make_shared<ArtifactWindows>();
  hooks.origin = std::make_shared<velka::PoisonMutex<std::string>>("http://127.0.0.1:4711");
  hooks.number = 1;
  hooks.emit = [&sent](const std::string&, const velka::json::Value&) { ++sent; };
  return hooks;
}

void BM_GuardArtifactNavigation(benchmark::State& state) {
  uint64_t sent = 0;
  const PageHooks hooks = page_hooks(sent);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        guard_artifact_navigation(hooks, "http://127.0.0.1:4711/0123abcd/lib/marked.min.js"));
  }
}
BENCHMARK(BM_GuardArtifactNavigation);

void BM_ReportCommentState(benchmark::State& state) {
  uint64_t sent = 0;
  const PageHooks hooks = page_hooks(sent);
  for (auto _ : state)
    benchmark::DoNotOptimize(report_comment_state(hooks, "[velka-comment:1]Plan"));
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_ReportCommentState);

}  // namespace

BENCHMARK_MAIN();
