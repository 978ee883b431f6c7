#include "app/speech_wrappers.hpp"

#include "common/blocking.hpp"
#include "json/write.hpp"
#include "records/text_helpers.hpp"
#include "voice/speech/speech.hpp"
#include "voice/speech/speech_test.hpp"
#include "voice/speech/stream.hpp"
#include "voice/speech/transcribe.hpp"
#include "voice/speech/tts.hpp"

namespace velka::app {

namespace {

// Runs a speech worker on the blocking pool; a worker that ends abnormally
// answers `aborted` with the runtime's description.
template <class F>
auto speech_worker(const char* aborted, F&& body) -> std::invoke_result_t<F&> {
  auto outcome = run_blocking(std::forward<F>(body));
  if (!outcome) return fail(aborted + outcome.error());
  return std::move(*outcome);
}

constexpr const char* kOutputAborted = "Die Sprachausgabe ist abgebrochen: ";
constexpr const char* kPageGone = "die Seite ist nicht mehr da";

}  // namespace

CommandResult cmd_speech_settings_get(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  return reply_record(voice::speech_settings_get(*speech));
}

CommandResult cmd_speech_settings_set(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  auto settings = VELKA_TRY(arg_record<records::SpeechSettings>(ctx, "settings"));
  VELKA_TRY(voice::speech_settings_set(*speech, std::move(settings)));
  return reply_null();
}

CommandResult cmd_speech_api_key_set(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  auto key = VELKA_TRY(arg_optional_text(ctx, "key"));
  VELKA_TRY(voice::speech_api_key_set(*speech, key));
  return reply_null();
}

CommandResult cmd_speech_tts_api_key_set(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  auto key = VELKA_TRY(arg_optional_text(ctx, "key"));
  VELKA_TRY(voice::speech_tts_api_key_set(*speech, key));
  return reply_null();
}

CommandResult cmd_speech_tts_synthesize(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  std::string text = VELKA_TRY(arg_text(ctx, "text"));
  return reply_record(VELKA_TRY(
      speech_worker(kOutputAborted, [&] { return voice::speech_tts_synthesize(*speech, text); })));
}

CommandResult cmd_speech_tts_preview(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  return reply_record(VELKA_TRY(speech_worker("Die Hörprobe ist abgebrochen: ",
                                              [&] { return voice::speech_tts_preview(*speech); })));
}

CommandResult cmd_speech_tts_stream(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  std::string text = VELKA_TRY(arg_text(ctx, "text"));
  shell::Channel channel = VELKA_TRY(arg_channel(ctx, "onChunk"));
  voice::ChunkSink send = [&channel](const records::TtsChunk& chunk) -> Result<void> {
    if (!channel.send_json(json::to_text(chunk))) return fail(kPageGone);
    return {};
  };
  VELKA_TRY(
      speech_worker(kOutputAborted, [&] { return voice::speech_tts_stream(*speech, text, send); }));
  return reply_null();
}

CommandResult cmd_speech_tts_stop(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  voice::speech_tts_stop(*speech);
  return reply_null();
}

CommandResult cmd_speech_transcribe(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  std::string audio = VELKA_TRY(arg_bytes(ctx, "audio"));
  std::string mime = VELKA_TRY(arg_text(ctx, "mime"));
  std::string text = VELKA_TRY(speech_worker("Die Transkription ist abgebrochen: ", [&] {
    return voice::speech_transcribe(*speech, audio, mime);
  }));
  return reply_json(records::json_quote(text));
}

CommandResult cmd_speech_transcribe_stream(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  std::string audio = VELKA_TRY(arg_bytes(ctx, "audio"));
  std::string mime = VELKA_TRY(arg_text(ctx, "mime"));
  shell::Channel channel = VELKA_TRY(arg_channel(ctx, "onDelta"));
  voice::DeltaSink send = [&channel](std::string_view delta) -> Result<void> {
    if (!channel.send_json(records::json_quote(delta))) {
      return fail(std::string("Live-Anzeige fehlgeschlagen: ") + kPageGone);
    }
    return {};
  };
  std::string text = VELKA_TRY(speech_worker("Die Live-Erkennung ist abgebrochen: ", [&] {
    return voice::speech_transcribe_stream(*speech, audio, mime, send);
  }));
  return reply_json(records::json_quote(text));
}

CommandResult cmd_speech_test(CommandContext& ctx) {
  auto speech = VELKA_TRY(take_state<voice::Speech>(ctx, "speech"));
  records::SpeechTestResult result = VELKA_TRY(
      speech_worker("Der Test ist abgebrochen: ", [&]() -> Result<records::SpeechTestResult> {
        return voice::speech_test(*speech);
      }));
  return reply_json(records::speech_test_result_to_value(result));
}

}  // namespace velka::app
