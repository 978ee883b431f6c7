#pragma once
// A scripted audio source for tests: a device (or none) whose openings play
// WAV files, with failures and stream events at set times.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.hpp"

namespace velka::platform::audio {

// A WAV file's samples, interleaved and scaled to [-1, 1].
struct WavAudio {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleType sample_type = SampleType::kI16;  // as stored in the file
  std::vector<float> samples;
};

// 8 to 32-bit PCM and 32 or 64-bit float, plain or extensible format.
Result<WavAudio> decode_wav(std::string_view bytes);

// Something that happens to a stream once it has played `at_ms` of audio.
struct ScriptedEvent {
  enum class Kind {
    kUnderrun,    // an underrun reaches the error callback
    kError,       // another error with `text` reaches the error callback
    kBurst,       // `ms` of audio in one callback
    kPause,       // `ms` without callbacks
    kDisconnect,  // the callbacks are dropped, with everything they own
  };
  uint64_t at_ms = 0;
  Kind kind = Kind::kUnderrun;
  std::string text;
  uint64_t ms = 0;
};

struct ScriptedSource {
  std::string key;  // whose openings are counted together
  bool has_device = false;
  std::string device_id;
  std::optional<std::string> device_name;  // none: the name cannot be read
  // The n-th opening plays the n-th file, later ones the last; silence
  // follows the end.
  std::vector<std::filesystem::path> files;
  std::optional<SampleType> sample_type;  // none: the file's own
  double pace = 1.0;                      // 1 is real time
  // "id", "config", "build" or "start" fails with `fail_text`.
  std::string fail_step;
  std::string fail_text;
  std::vector<ScriptedEvent> events;  // by time
};

// The source's device; null without one.
Result<std::unique_ptr<InputDevice>> scripted_input_device(ScriptedSource source);

// Streams built from the source with this key, and those still alive.
struct ScriptedSourceCounts {
  uint64_t openings = 0;
  uint64_t open = 0;
};
ScriptedSourceCounts scripted_source_counts(const std::string& key);

}  // namespace velka::platform::audio
