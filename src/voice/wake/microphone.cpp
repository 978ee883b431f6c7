/*
 * Connects the system's microphone to the wake thread's frame channel, and packs finished samples
 * into a WAV file held in memory. Opening finds the device, reads its identity and format, and
 * only then builds the state the callbacks share, so the earlier failures return before a stream
 * exists. The stream's callbacks keep that state alive through shared pointers. The WAV writer is
 * independent of the stream.
 */
#include "voice/wake/microphone.hpp"

#include <variant>

#include "voice/wake/audio_source.hpp"
#include "voice/wake/capture.hpp"

namespace velka::voice {

namespace audio = platform::audio;

Result<MicrophoneStream> open_microphone(FrameSender frames,
                                         std::shared_ptr<std::atomic<bool>> dropout,
                                         CommandSender commands, uint64_t generation) {
  auto found = wake_input_device();
  // On this and the other early returns before the sender is moved on, `frames` is destroyed with
  // the parameters, so the receiver finds its channel closed instead of waiting for audio that
  // never comes.
  if (!found) return fail("Mikrofon nicht verfügbar: " + found.error());
  std::unique_ptr<audio::InputDevice> device = std::move(*found);
  if (!device) return fail("Kein Mikrofon gefunden.");

  auto id = device->id();
  if (!id) return fail("Mikrofonkennung nicht verfügbar: " + id.error());
  std::string name = device->name().value_or("Standardmikrofon");

  auto config = device->default_input_config();
  if (!config) return fail("Mikrofon nicht verfügbar: " + config.error());
  audio::SampleType type = config->sample_type;
  if (type != audio::SampleType::kI16 && type != audio::SampleType::kU16 &&
      type != audio::SampleType::kF32) {
    return fail("Mikrofonformat " + std::string(audio::sample_type_name(type)) +
                " wird nicht unterstützt.");
  }

  auto reporter = std::make_shared<const CaptureErrorReporter>(
      CaptureErrorReporter{std::move(commands), generation});
  auto state = std::make_shared<CaptureState>(std::move(frames), std::move(dropout), reporter,
                                              config->channels, config->sample_rate);
  auto errors = std::make_shared<CaptureErrorState>(CaptureErrorState{reporter, false});
  auto built = device->build_input_stream(
      *config,
      [state](audio::SampleBlock block) {
        // The block is a variant over the sample types; the generic lambda hands each one on in
        // its own type.
        std::visit([&](auto samples) { capture_callback(*state, samples); }, block);
      },
      [errors](const audio::StreamError& error) { on_capture_stream_error(*errors, error); });
  if (!built) return fail("Mikrofon konnte nicht geöffnet werden: " + built.error());
  std::unique_ptr<audio::InputStream> stream = std::move(*built);
  if (auto started = stream->start(); !started) {
    // Dropping the stream returns after its last callback, so none is still running when the
    // caller gets the failure.
    stream.reset();
    return fail("Mikrofon konnte nicht gestartet werden: " + started.error());
  }
  return MicrophoneStream{std::move(stream), std::move(*id), std::move(name)};
}

std::vector<uint8_t> wav_from_samples(std::span<const int16_t> samples) {
  const uint32_t data_size = static_cast<uint32_t>(2 * samples.size());
  std::vector<uint8_t> out;
  out.reserve(44 + data_size);
  auto text = [&](const char* four) { out.insert(out.end(), four, four + 4); };
  auto u16 = [&](uint16_t v) {
    // Low byte first, as WAV requires on every machine.
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  };
  text("RIFF");
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36. One second, 16000 samples,
  // gives 32000 data bytes, a RIFF size of 32036 and a file of 32044 bytes.
  u32(data_size + 36);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(16000);
  u32(32000);  // bytes per second
  u16(2);      // block alignment
  u16(16);     // bits per sample
  text("data");
  u32(data_size);
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  return out;
}

}  // namespace velka::voice
