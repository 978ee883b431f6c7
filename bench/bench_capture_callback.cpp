// The microphone's data callback for one 10 ms block of 48 kHz stereo F32
// (480 frames): conversion, picking the 16 kHz samples, and framing into the
// frames channel. The channel is emptied outside the timing every 256 blocks
// (128 frames, below its 150), so each block takes the path a listening wake
// thread gives it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "voice/wake/capture.hpp"

namespace {

using namespace velka::voice;

void BM_CaptureCallback48kStereoF32(benchmark::State& state) {
  auto [sender, receiver] = frame_channel(150);
  auto commands = std::make_shared<CommandChannel>();
  auto reporter = std::make_shared<const CaptureErrorReporter>(CaptureErrorReporter{commands, 1});
  CaptureState capture(std::move(sender), std::make_shared<std::atomic<bool>>(false), reporter, 2,
                       48000);
  std::vector<float> block(960);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  }
  CaptureFrame frame;
  uint64_t blocks = 0;
  for (auto _ : state) {
    capture_callback(capture, std::span<const float>(block));
    if (++blocks % 256 == 0) {
      state.PauseTiming();
      while (receiver.recv_for(std::chrono::milliseconds(0), frame) ==
             FrameReceiver::Received::kFrame) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(blocks));
}
BENCHMARK(BM_CaptureCallback48kStereoF32);

}  // namespace

BENCHMARK_MAIN();
