// The wake-word detector's cost per 20 ms frame (320 samples at 16 kHz) with a
// full window of recent samples, against the stand-in speech library, so that
// the figure is the detector's own work: keeping the newest 8 s and one call
// into the library per frame.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "voice/wake/wake_detector.hpp"

namespace {

namespace fs = std::filesystem;

void BM_DetectWakeWordFrame(benchmark::State& state) {
  // The stand-in's defaults: no script (no utterance ever ends), no log.
  ::unsetenv("VELKA_FAKE_VOSK_SCRIPT");
  ::unsetenv("VELKA_FAKE_VOSK_LOG");
  std::string folder = (fs::temp_directory_path() / "velka-bench-model-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no model folder");
    return;
  }
  auto detector = velka::voice::load_wake_detector(
      fs::path(VELKA_BINARY_DIR) / "tests/fakes/vosk/libvosk.so", folder);
  if (!detector) {
    state.SkipWithError(detector.error().c_str());
    fs::remove_all(folder);
    return;
  }
  std::vector<int16_t> full(velka::voice::kWakeRecentSamples, 1000);
  (void)velka::voice::detect_wake_word(**detector, full);
  std::vector<int16_t> frame(320);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>(i * 37);
  for (auto _ : state) {
    auto heard = velka::voice::detect_wake_word(**detector, frame);
    benchmark::DoNotOptimize(heard);
  }
  state.SetItemsProcessed(state.iterations());
  detector->reset();
  fs::remove_all(folder);
}
BENCHMARK(BM_DetectWakeWordFrame);

}  // namespace

BENCHMARK_MAIN();
