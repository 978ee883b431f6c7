#include "platform/audio_scripted.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/files.hpp"

namespace velka::platform::audio {

namespace fs = std::filesystem;

namespace {

struct Counter {
  std::atomic<uint64_t> openings{0};
  std::atomic<uint64_t> open{0};
};

// One counter per source, for the life of the process.
std::shared_ptr<Counter> counter_of(const std::string& key) {
  static auto* mutex = new std::mutex;
  static auto* counters = new std::map<std::string, std::shared_ptr<Counter>>;
  std::lock_guard lock(*mutex);
  auto& slot = (*counters)[key];
  if (!slot) slot = std::make_shared<Counter>();
  return slot;
}

uint32_t le(std::string_view bytes, size_t at, size_t size) {
  uint32_t v = 0;
  for (size_t i = 0; i < size; ++i) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

class ScriptedStream final : public InputStream {
 public:
  ScriptedStream(ScriptedSource script, std::shared_ptr<const WavAudio> audio, SampleType type,
                 std::shared_ptr<Counter> counter, DataCallback data, ErrorCallback error)
      : script_(std::move(script)),
        audio_(std::move(audio)),
        type_(type),
        counter_(std::move(counter)),
        data_(std::move(data)),
        error_(std::move(error)) {
    counter_->openings++;
    counter_->open++;
  }

  ~ScriptedStream() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    counter_->open--;
  }

  Result<void> start() override {
    if (script_.fail_step == "start") return fail(script_.fail_text);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits until `deadline`; true when the stream is being dropped.
  bool stopped_by(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, [this] { return stop_; });
  }

  void run() {
    const uint32_t rate = audio_->sample_rate;
    const uint64_t block = std::max<uint64_t>(1, rate / 100);
    Clock::time_point epoch = Clock::now();
    uint64_t position = 0;  // frames delivered
    size_t next_event = 0;
    for (;;) {
      while (next_event < script_.events.size() &&
             script_.events[next_event].at_ms * rate <= position * 1000) {
        const ScriptedEvent& event = script_.events[next_event++];
        switch (event.kind) {
          case ScriptedEvent::Kind::kUnderrun:
            error_({StreamErrorKind::kBufferUnderrun, "input overflow"});
            break;
          case ScriptedEvent::Kind::kError:
            error_({StreamErrorKind::kOther, event.text});
            break;
          case ScriptedEvent::Kind::kBurst: {
            uint64_t frames = event.ms * rate / 1000;
            deliver(position, frames);
            position += frames;
            break;
          }
          case ScriptedEvent::Kind::kPause: {
            auto pause = std::chrono::milliseconds(event.ms);
            if (stopped_by(Clock::now() + pause)) return;
            epoch += pause;
            break;
          }
          case ScriptedEvent::Kind::kDisconnect:
            // The device is gone: its callbacks, and what they own, go too.
            data_ = nullptr;
            error_ = nullptr;
            stopped_by(Clock::time_point::max());
            return;
        }
      }
      deliver(position, block);
      position += block;
      auto due = epoch + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(position) / rate / script_.pace));
      if (stopped_by(due)) return;
    }
  }

  // Frames from `first` on in the stream's type; silence after the file's end.
  void deliver(uint64_t first, uint64_t frames) {
    const size_t channels = audio_->channels;
    const size_t n = frames * channels;
    const size_t from = first * channels;
    auto sample = [&](size_t i) {
      size_t at = from + i;
      return at < audio_->samples.size() ? audio_->samples[at] : 0.0f;
    };
    auto scaled = [](float x) { return std::clamp(std::lround(x * 32768.0f), -32768L, 32767L); };
    switch (type_) {
      case SampleType::kI16:
        i16_.resize(n);
        for (size_t i = 0; i < n; ++i) i16_[i] = static_cast<int16_t>(scaled(sample(i)));
        data_(std::span<const int16_t>(i16_));
        break;
      case SampleType::kU16:
        u16_.resize(n);
        for (size_t i = 0; i < n; ++i) u16_[i] = static_cast<uint16_t>(scaled(sample(i)) + 32768);
        data_(std::span<const uint16_t>(u16_));
        break;
      default:
        f32_.resize(n);
        for (size_t i = 0; i < n; ++i) f32_[i] = sample(i);
        data_(std::span<const float>(f32_));
        break;
    }
  }

  ScriptedSource script_;
  std::shared_ptr<const WavAudio> audio_;
  SampleType type_;
  std::shared_ptr<Counter> counter_;
  DataCallback data_;
  ErrorCallback error_;
  std::vector<int16_t> i16_;
  std::vector<uint16_t> u16_;
  std::vector<float> f32_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

class ScriptedDevice final : public InputDevice {
 public:
  ScriptedDevice(ScriptedSource script, std::shared_ptr<Counter> counter)
      : script_(std::move(script)), counter_(std::move(counter)) {}

  Result<std::string> id() override {
    if (script_.fail_step == "id") return fail(script_.fail_text);
    return script_.device_id;
  }

  Result<std::string> name() override {
    if (!script_.device_name) return fail("Gerätename nicht lesbar");
    return *script_.device_name;
  }

  Result<InputConfig> default_input_config() override {
    if (script_.fail_step == "config") return fail(script_.fail_text);
    auto audio = VELKA_TRY(next_audio());
    return InputConfig{audio->channels, audio->sample_rate,
                       script_.sample_type.value_or(audio->sample_type)};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                          DataCallback data,
                                                          ErrorCallback error) override {
    if (script_.fail_step == "build") return fail(script_.fail_text);
    if (config.sample_type != SampleType::kI16 && config.sample_type != SampleType::kU16 &&
        config.sample_type != SampleType::kF32) {
      return fail(std::string("Abtastformat ") + std::string(sample_type_name(config.sample_type)) +
                  " wird nicht geliefert");
    }
    auto audio = VELKA_TRY(next_audio());
    if (config.channels != audio->channels || config.sample_rate != audio->sample_rate) {
      return fail("Konfiguration passt nicht zur Datei");
    }
    return std::unique_ptr<InputStream>(std::make_unique<ScriptedStream>(
        script_, audio, config.sample_type, counter_, std::move(data), std::move(error)));
  }

 private:
  // The file of the coming opening: the n-th file for the n-th, then the last.
  Result<std::shared_ptr<const WavAudio>> next_audio() {
    if (audio_) return audio_;
    if (script_.files.empty()) return fail("keine Datei");
    size_t index = std::min<size_t>(counter_->openings, script_.files.size() - 1);
    const fs::path& file = script_.files[index];
    auto bytes = read_file(file);
    if (!bytes) return fail(file.string() + ": " + bytes.error());
    auto audio = decode_wav(*bytes);
    if (!audio) return fail(file.string() + ": " + audio.error());
    audio_ = std::make_shared<const WavAudio>(std::move(*audio));
    return audio_;
  }

  ScriptedSource script_;
  std::shared_ptr<Counter> counter_;
  std::shared_ptr<const WavAudio> audio_;
};

}  // namespace

Result<WavAudio> decode_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return fail("keine WAV-Datei");
  }
  WavAudio audio;
  uint32_t format = 0;
  uint16_t bits = 0;
  bool have_format = false;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::string_view id = bytes.substr(at, 4);
    size_t size = le(bytes, at + 4, 4);
    size_t body = at + 8;
    size = std::min(size, bytes.size() - body);
    if (id == "fmt " && size >= 16) {
      format = le(bytes, body, 2);
      audio.channels = static_cast<uint16_t>(le(bytes, body + 2, 2));
      audio.sample_rate = le(bytes, body + 4, 4);
      bits = static_cast<uint16_t>(le(bytes, body + 14, 2));
      // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format.
      if (format == 0xFFFE && size >= 26) format = le(bytes, body + 24, 2);
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return fail("data vor fmt");
      if (audio.channels == 0) return fail("keine Kanäle");
      if (format == 1 && bits == 8) {
        audio.sample_type = SampleType::kU8;
      } else if (format == 1 && bits == 16) {
        audio.sample_type = SampleType::kI16;
      } else if (format == 1 && bits == 24) {
        audio.sample_type = SampleType::kI24;
      } else if (format == 1 && bits == 32) {
        audio.sample_type = SampleType::kI32;
      } else if (format == 3 && bits == 32) {
        audio.sample_type = SampleType::kF32;
      } else if (format == 3 && bits == 64) {
        audio.sample_type = SampleType::kF64;
      } else {
        return fail("Format " + std::to_string(format) + " mit " + std::to_string(bits) +
                    " Bit wird nicht gelesen");
      }
      const size_t width = bits / 8;
      const size_t count = size / width;
      audio.samples.resize(count);
      const char* p = bytes.data() + body;
      for (size_t i = 0; i < count; ++i, p += width) {
        float& out = audio.samples[i];
        switch (audio.sample_type) {
          case SampleType::kU8:
            out = (static_cast<float>(static_cast<unsigned char>(*p)) - 128.0f) / 128.0f;
            break;
          case SampleType::kI16:
            out =
                static_cast<float>(static_cast<int16_t>(le(bytes, p - bytes.data(), 2))) / 32768.0f;
            break;
          case SampleType::kI24: {
            int32_t v = static_cast<int32_t>(le(bytes, p - bytes.data(), 3) << 8) >> 8;
            out = static_cast<float>(v) / 8388608.0f;
            break;
          }
          case SampleType::kI32:
            out = static_cast<float>(
                static_cast<double>(static_cast<int32_t>(le(bytes, p - bytes.data(), 4))) /
                2147483648.0);
            break;
          case SampleType::kF32: {
            float v;
            std::memcpy(&v, p, 4);
            out = v;
            break;
          }
          default: {
            double v;
            std::memcpy(&v, p, 8);
            out = static_cast<float>(v);
            break;
          }
        }
      }
      return audio;
    }
    at = body + size + (size & 1);
  }
  return fail("keine Audiodaten");
}

Result<std::unique_ptr<InputDevice>> scripted_input_device(ScriptedSource source) {
  if (!source.has_device) return std::unique_ptr<InputDevice>();
  auto counter = counter_of(source.key);
  return std::unique_ptr<InputDevice>(
      std::make_unique<ScriptedDevice>(std::move(source), std::move(counter)));
}

ScriptedSourceCounts scripted_source_counts(const std::string& key) {
  auto counter = counter_of(key);
  return {counter->openings.load(), counter->open.load()};
}

}  // namespace velka::platform::audio
