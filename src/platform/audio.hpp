#pragma once
// Audio capture behind our own small interface: the default host's default
// input device, its identifier, name and default input configuration, and
// input streams built from a configuration with a data and an error callback.
// The host is PortAudio; a scripted source (audio_scripted.hpp) plays WAV
// files in its place for tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace velka::platform::audio {

enum class SampleType {
  kI8,
  kI16,
  kI24,
  kI32,
  kI64,
  kU8,
  kU16,
  kU24,
  kU32,
  kU64,
  kF32,
  kF64,
  kDsdU8,
  kDsdU16,
  kDsdU32,
};

// The type's short name ("I16", "F32", "DsdU8").
std::string_view sample_type_name(SampleType type);
std::optional<SampleType> sample_type_from_name(std::string_view name);

struct InputConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleType sample_type = SampleType::kF32;
};

enum class StreamErrorKind { kBufferUnderrun, kOther };

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::kOther;
  std::string text;
};

// One block of interleaved samples in the stream's sample type.
using SampleBlock =
    std::variant<std::span<const int16_t>, std::span<const uint16_t>, std::span<const float>>;
// Both callbacks run on the library's capture thread.
using DataCallback = std::function<void(SampleBlock)>;
using ErrorCallback = std::function<void(const StreamError&)>;

class InputStream {
 public:
  // Stops the device; returns only after the last callback has returned.
  virtual ~InputStream() = default;
  virtual Result<void> start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // Stable for one device.
  virtual Result<std::string> id() = 0;
  virtual Result<std::string> name() = 0;
  virtual Result<InputConfig> default_input_config() = 0;
  // Channels and rate of `config` with the library's default buffer size.
  // Blocks come as I16, U16 or F32; other types are refused.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                  DataCallback data,
                                                                  ErrorCallback error) = 0;
};

// PortAudio's default host API's default input device; null when there is
// none. Fails with PortAudio's text when it cannot start. PortAudio starts at
// the first call, with the audio stack's own console output (ALSA, JACK)
// silenced.
Result<std::unique_ptr<InputDevice>> default_input_device();

}  // namespace velka::platform::audio
