#pragma once
// Opening the system's default microphone for the wake thread, and the WAV
// file of a finished capture.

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

struct MicrophoneStream {
  // Holding it keeps the capture running; dropping it stops the device and
  // returns after the last callback.
  std::unique_ptr<platform::audio::InputStream> stream;
  std::string device_id;    // keys the calibration record
  std::string device_name;  // "Standardmikrofon" when unreadable
};

// Opens and starts the default input device; its frames go to `frames`, a
// dropped frame sets `dropout`, and failures come back on `commands` tagged
// with `generation`. Each failure answers its German message and opens
// nothing.
Result<MicrophoneStream> open_microphone(FrameSender frames,
                                         std::shared_ptr<std::atomic<bool>> dropout,
                                         CommandSender commands, uint64_t generation);

// A 16 kHz mono 16-bit PCM WAV file: the 44-byte header and the samples.
std::vector<uint8_t> wav_from_samples(std::span<const int16_t> samples);

}  // namespace velka::voice
