#pragma once
// The microphone's callbacks, on the audio library's capture thread: whatever
// the device delivers becomes 20 ms frames of 16 kHz mono 16-bit samples for
// the wake thread, sent without ever waiting; failures reach the wake thread
// as requests on its command channel.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/audio.hpp"
#include "voice/wake/frame_channel.hpp"
#include "voice/wake/wake_command.hpp"

namespace velka::voice {

// Shared by both callbacks of one stream.
struct CaptureErrorReporter {
  CommandSender commands;
  uint64_t generation = 0;
};

// Sends CaptureError with the reporter's generation; a wake thread that has
// ended drops it.
void report_capture_error(const CaptureErrorReporter& reporter, std::string message);

struct ResamplerState {
  uint64_t channels = 0;
  uint64_t frames_consumed = 0;   // whole input frames since the stream started
  uint64_t samples_produced = 0;  // output samples since the stream started
  uint32_t sample_rate = 0;
};

// Picks the 16 kHz samples of one block of interleaved frames (no filtering),
// mixed to mono, and appends them to `out`. A trailing partial frame is
// ignored; 0 channels or 0 Hz give nothing.
void resample_to_16k(ResamplerState& state, std::span<const float> block,
                     std::vector<int16_t>& out);

inline constexpr const char* kCaptureEnded = "Mikrofon-Verarbeitung wurde beendet.";

struct CaptureState {
  CaptureState(FrameSender frames_sender, std::shared_ptr<std::atomic<bool>> dropout_flag,
               std::shared_ptr<const CaptureErrorReporter> error_reporter, uint64_t channels,
               uint32_t sample_rate);

  FrameSender frames;
  std::shared_ptr<std::atomic<bool>> dropout;
  std::shared_ptr<const CaptureErrorReporter> reporter;
  std::vector<int16_t> pending;  // samples not yet sent
  bool next_frame_after_gap = false;
  ResamplerState resampler;
  // Reused between blocks, so that a block allocates nothing once they have
  // grown to the device's block size.
  std::vector<float> converted;
  std::vector<int16_t> resampled;
};

// Sends every whole frame of the pending and new samples. A full channel
// drops the frame and marks the next one; a closed one answers
// kCaptureEnded and keeps what is still pending.
Result<void> push_capture_frames(CaptureState& state, std::span<const int16_t> samples);

// The data callback for each accepted sample type.
void capture_callback(CaptureState& state, std::span<const float> block);
void capture_callback(CaptureState& state, std::span<const int16_t> block);
void capture_callback(CaptureState& state, std::span<const uint16_t> block);

struct CaptureErrorState {
  std::shared_ptr<const CaptureErrorReporter> reporter;
  bool notice_printed = false;  // the buffer notice of this stream
};

// The error callback: a buffer underrun or overrun prints one notice per
// stream and goes on; any other error is reported as "Mikrofonfehler: …".
void on_capture_stream_error(CaptureErrorState& state, const platform::audio::StreamError& error);

}  // namespace velka::voice
