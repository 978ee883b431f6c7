/*
 * Turns blocks from the microphone into fixed-size frames and sends them on without waiting. Each
 * data callback brings its samples to float, picks and mixes the 16 kHz samples, and appends them
 * to a queue from which whole frames are cut. The capture state carries the stream position, the
 * unsent remainder and the gap mark from one block to the next, so blocks must arrive in order and
 * one at a time. Errors leave by the command channel instead.
 */
#include "voice/wake/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velka::voice {

void report_capture_error(const CaptureErrorReporter& reporter, std::string message) {
  (void)reporter.commands->send(CaptureError{std::move(message), reporter.generation});
}

void resample_to_16k(ResamplerState& state, std::span<const float> block,
                     std::vector<int16_t>& out) {
  if (state.channels == 0 || state.sample_rate == 0) return;
  const uint64_t channels = state.channels;
  const uint64_t n = block.size() / channels;
  const uint64_t c = state.frames_consumed;
  uint64_t m = state.samples_produced;
  // Output sample m comes from input frame floor(m * rate / 16000), counted from the stream's
  // start, so rounding does not add up across blocks. At 44100 Hz these are frames 0, 2, 5, 8, 11.
  // At 48000 Hz a first block of 160 frames gives 54 samples, up to frame 159; the next is frame
  // 162, index 2 of the following block. The loop stops at the first frame beyond the block, so
  // `source - c` cannot wrap next time.
  for (uint64_t source = m * state.sample_rate / 16000; source < c + n;
       source = m * state.sample_rate / 16000) {
    const float* frame = block.data() + (source - c) * channels;
    double sum = 0;
    for (uint64_t ch = 0; ch < channels; ++ch) sum += frame[ch];
    // Stereo 0.75 and 0.25 average to 0.5 and give 16384. The clamp keeps louder input within
    // -32767..32767, so the cast cannot overflow.
    double value = std::clamp(sum / static_cast<double>(channels), -1.0, 1.0);
    out.push_back(static_cast<int16_t>(std::round(value * 32767.0)));
    ++m;
  }
  state.samples_produced = m;
  state.frames_consumed = c + n;
}

CaptureState::CaptureState(FrameSender frames_sender,
                           std::shared_ptr<std::atomic<bool>> dropout_flag,
                           std::shared_ptr<const CaptureErrorReporter> error_reporter,
                           uint64_t channels, uint32_t sample_rate)
    : frames(std::move(frames_sender)),
      dropout(std::move(dropout_flag)),
      reporter(std::move(error_reporter)) {
  pending.reserve(2 * kFrameSamples);
  resampler.channels = channels;
  resampler.sample_rate = sample_rate;
}

Result<void> push_capture_frames(CaptureState& state, std::span<const int16_t> samples) {
  state.pending.insert(state.pending.end(), samples.begin(), samples.end());
  // `taken` moves through the queue and the erase happens once at the end, so the remainder is
  // shifted only once per call.
  size_t taken = 0;
  Result<void> result;
  while (state.pending.size() - taken >= kFrameSamples) {
    CaptureFrame frame;
    std::copy_n(state.pending.begin() + static_cast<ptrdiff_t>(taken), kFrameSamples,
                frame.samples.begin());
    frame.after_gap = state.next_frame_after_gap;
    // Counted before the outcome is known: a frame that finds the channel full or closed is gone
    // and is not sent again.
    taken += kFrameSamples;
    FrameSender::Sent sent = state.frames.try_send(frame);
    if (sent == FrameSender::Sent::kSent) {
      // Only a delivered frame clears the mark. If two frames are dropped and the third is sent,
      // the third carries the mark for the whole gap and the fourth does not.
      state.next_frame_after_gap = false;
    } else if (sent == FrameSender::Sent::kFull) {
      state.next_frame_after_gap = true;
      state.dropout->exchange(true);
    } else {
      result = fail(kCaptureEnded);
      break;
    }
  }
  state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<ptrdiff_t>(taken));
  return result;
}

namespace {

void resample_and_push(CaptureState& state, std::span<const float> block) {
  state.resampled.clear();
  resample_to_16k(state.resampler, block, state.resampled);
  // A short block can fall between two picked frames and yield nothing, for example a single frame
  // at 48000 Hz.
  if (state.resampled.empty()) return;
  if (auto pushed = push_capture_frames(state, state.resampled); !pushed) {
    report_capture_error(*state.reporter, pushed.error());
  }
}

template <class Sample, class Convert>
void convert_and_push(CaptureState& state, std::span<const Sample> block, Convert convert) {
  state.converted.resize(block.size());
  std::transform(block.begin(), block.end(), state.converted.begin(), convert);
  resample_and_push(state, state.converted);
}

}  // namespace

void capture_callback(CaptureState& state, std::span<const float> block) {
  resample_and_push(state, block);
}

// Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just below 1.0.
void capture_callback(CaptureState& state, std::span<const int16_t> block) {
  convert_and_push(state, block, [](int16_t x) { return static_cast<float>(x) / 32768.0f; });
}

// Unsigned samples have their silence at 32768: 0 becomes -1.0, 32768 becomes 0 and 49152 becomes
// 0.5.
void capture_callback(CaptureState& state, std::span<const uint16_t> block) {
  convert_and_push(state, block,
                   [](uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; });
}

void on_capture_stream_error(CaptureErrorState& state, const platform::audio::StreamError& error) {
  if (error.kind == platform::audio::StreamErrorKind::kBufferUnderrun) {
    if (!state.notice_printed) {
      state.notice_printed = true;
      std::fputs("Velka: kurzer Mikrofon-Pufferaussetzer; Aufnahme läuft weiter.\n", stderr);
    }
    // Stands outside the inner test so that later underruns stay silent too and none reaches the
    // command channel.
    return;
  }
  report_capture_error(*state.reporter, "Mikrofonfehler: " + error.text);
}

}  // namespace velka::voice
