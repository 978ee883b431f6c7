#include "platform/audio.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/dynamic_library.hpp"

namespace velka::platform::audio {

namespace {

// PortAudio (with ALSA and JACK beneath it) is opened at the first opening of
// a device: a start without the wake word never maps the sound stack.
#define VELKA_PORTAUDIO_FUNCTIONS(X) \
  X(Pa_Initialize)                   \
  X(Pa_GetErrorText)                 \
  X(Pa_GetLastHostErrorInfo)         \
  X(Pa_GetDefaultInputDevice)        \
  X(Pa_GetDeviceInfo)                \
  X(Pa_GetHostApiInfo)               \
  X(Pa_OpenStream)                   \
  X(Pa_SetStreamFinishedCallback)    \
  X(Pa_StartStream)                  \
  X(Pa_AbortStream)                  \
  X(Pa_CloseStream)
VELKA_PORTAUDIO_FUNCTIONS(VELKA_LIBRARY_FUNCTION)
// The console quieting of ALSA and JACK, where PortAudio brought them.
#define VELKA_SOUND_QUIETING_FUNCTIONS(X) \
  X(snd_lib_error_set_handler)            \
  X(jack_set_error_function)              \
  X(jack_set_info_function)
VELKA_SOUND_QUIETING_FUNCTIONS(VELKA_LIBRARY_FUNCTION)

Result<void> bind_portaudio_functions(const DynamicLibrary& library) {
  VELKA_PORTAUDIO_FUNCTIONS(VELKA_LIBRARY_BIND)
  return {};
}

Result<void> bind_sound_quieting(const DynamicLibrary& library) {
  VELKA_SOUND_QUIETING_FUNCTIONS(VELKA_LIBRARY_BIND)
  return {};
}

Result<void> bind_portaudio() {
  auto library = DynamicLibrary::open("libportaudio.so.2");
  Result<void> bound = library ? bind_portaudio_functions(*library) : fail(library.error());
  if (!bound) return fail("PortAudio konnte nicht geladen werden: " + bound.error());
  if (!bind_sound_quieting(*library)) {
    snd_lib_error_set_handler = nullptr;
    jack_set_error_function = nullptr;
    jack_set_info_function = nullptr;
  }
  library->keep_loaded();
  return {};
}

// ALSA and JACK print their probing of absent cards and servers straight to
// the console; the program's diagnostics are its own lines only.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// PortAudio's text, with the host's own text when PortAudio has none better.
std::string pa_text(PaError error) {
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && *info->errorText != '\0') {
      return info->errorText;
    }
  }
  return Pa_GetErrorText(error);
}

// Started once, at the first opening; it stays up for the life of the
// process, since the device list is read at start and streams may be opened
// again at any time.
Result<void> start_portaudio() {
  static std::once_flag once;
  static Result<void> loaded;
  static PaError started = paNoError;
  std::call_once(once, [] {
    loaded = bind_portaudio();
    if (!loaded) return;
    if (snd_lib_error_set_handler != nullptr) snd_lib_error_set_handler(quiet_alsa);
    if (jack_set_error_function != nullptr && jack_set_info_function != nullptr) {
      jack_set_error_function(quiet_jack);
      jack_set_info_function(quiet_jack);
    }
    started = Pa_Initialize();
  });
  VELKA_TRY(loaded);
  if (started != paNoError) return fail(pa_text(started));
  return {};
}

class PortAudioStream final : public InputStream {
 public:
  PortAudioStream(uint16_t channels, DataCallback data, ErrorCallback error)
      : channels_(channels), data_(std::move(data)), error_(std::move(error)) {}

  ~PortAudioStream() override {
    if (stream_ == nullptr) return;
    closing_ = true;
    // Both return only after the callback has run for the last time.
    (void)Pa_AbortStream(stream_);
    (void)Pa_CloseStream(stream_);
  }

  Result<void> open(PaDeviceIndex device, uint32_t sample_rate) {
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = channels_;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    PaError err = Pa_OpenStream(&stream_, &input, nullptr, sample_rate,
                                paFramesPerBufferUnspecified, paNoFlag, &on_block, this);
    if (err != paNoError) {
      stream_ = nullptr;
      return fail(pa_text(err));
    }
    (void)Pa_SetStreamFinishedCallback(stream_, &on_finished);
    return {};
  }

  Result<void> start() override {
    PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return fail(pa_text(err));
    return {};
  }

 private:
  static int on_block(const void* input, void*, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags, void* self) {
    auto* s = static_cast<PortAudioStream*>(self);
    if ((flags & (paInputOverflow | paInputUnderflow)) != 0) {
      s->error_({StreamErrorKind::kBufferUnderrun, Pa_GetErrorText(paInputOverflowed)});
    }
    if (input != nullptr) {
      s->data_(std::span<const float>(static_cast<const float*>(input), frames * s->channels_));
    }
    return paContinue;
  }

  // A stream that ends while nobody closes it has lost its device.
  static void on_finished(void* self) {
    auto* s = static_cast<PortAudioStream*>(self);
    if (s->closing_) return;
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    std::string text = info != nullptr && info->errorText != nullptr && *info->errorText != '\0'
                           ? info->errorText
                           : Pa_GetErrorText(paStreamIsStopped);
    s->error_({StreamErrorKind::kOther, std::move(text)});
  }

  PaStream* stream_ = nullptr;
  uint16_t channels_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> closing_{false};
};

class PortAudioDevice final : public InputDevice {
 public:
  PortAudioDevice(PaDeviceIndex index, const PaDeviceInfo& info) : index_(index), info_(info) {}

  Result<std::string> id() override {
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info_.hostApi);
    if (api == nullptr) return fail(Pa_GetErrorText(paInvalidHostApi));
    return std::string(api->name) + "/" + info_.name;
  }

  Result<std::string> name() override { return std::string(info_.name); }

  Result<InputConfig> default_input_config() override {
    if (info_.maxInputChannels <= 0) return fail(Pa_GetErrorText(paInvalidChannelCount));
    InputConfig config;
    config.channels =
        static_cast<uint16_t>(info_.maxInputChannels < 2 ? info_.maxInputChannels : 2);
    config.sample_rate = static_cast<uint32_t>(std::lround(info_.defaultSampleRate));
    config.sample_type = SampleType::kF32;
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                          DataCallback data,
                                                          ErrorCallback error) override {
    if (config.sample_type != SampleType::kF32)
      return fail(Pa_GetErrorText(paSampleFormatNotSupported));
    auto stream =
        std::make_unique<PortAudioStream>(config.channels, std::move(data), std::move(error));
    VELKA_TRY(stream->open(index_, config.sample_rate));
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  PaDeviceIndex index_;
  const PaDeviceInfo& info_;
};

}  // namespace

Result<std::unique_ptr<InputDevice>> default_input_device() {
  VELKA_TRY(start_portaudio());
  PaDeviceIndex index = Pa_GetDefaultInputDevice();
  if (index == paNoDevice) return std::unique_ptr<InputDevice>();
  const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
  if (info == nullptr) return std::unique_ptr<InputDevice>();
  return std::unique_ptr<InputDevice>(std::make_unique<PortAudioDevice>(index, *info));
}

}  // namespace velka::platform::audio
