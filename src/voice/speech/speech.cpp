#include "voice/speech/speech.hpp"

#include "platform/files.hpp"

namespace velka::voice {

namespace fs = std::filesystem;

namespace {

fs::path with_extension(const fs::path& path, const char* extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

LoadedSpeechSettings recover_speech_settings(const fs::path& settings_path) {
  (void)platform::rename_file(settings_path, with_extension(settings_path, "json.bak"));
  return {records::SpeechSettings{}, true};
}

}  // namespace

LoadedSpeechSettings load_speech_settings(const fs::path& settings_path) {
  bool missing = false;
  auto bytes = platform::read_file(settings_path, &missing);
  if (!bytes) {
    if (missing) return {records::SpeechSettings{}, false};
    return recover_speech_settings(settings_path);
  }
  auto parsed = json::from_text<records::SpeechSettings>(*bytes);
  if (!parsed) return recover_speech_settings(settings_path);
  return {std::move(*parsed), false};
}

Result<void> save_speech_settings(const fs::path& settings_path,
                                  const records::SpeechSettings& settings) {
  VELKA_TRY(platform::create_dirs(settings_path.parent_path()));
  fs::path tmp = with_extension(settings_path, "json.tmp");
  VELKA_TRY(platform::write_file(tmp, json::to_text(settings, json::Layout::kIndented)));
  VELKA_TRY(platform::rename_file(tmp, settings_path));
  return {};
}

Result<std::shared_ptr<Speech>> load_speech(const fs::path& app_data_dir) {
  auto speech = std::make_shared<Speech>();
  speech->settings_path = app_data_dir / "speech.json";
  speech->key_origin_path = app_data_dir / "speech-key-origin";
  speech->tts_key_origin_path = app_data_dir / "speech-tts-key-origin";
  auto loaded = load_speech_settings(speech->settings_path);
  *speech->settings.lock_ignoring_poison() = std::move(loaded.settings);
  speech->recovered = loaded.recovered;
  return speech;
}

records::SpeechSettings speech_settings(Speech& speech) {
  return *speech.settings.lock_ignoring_poison();
}

Result<void> save_wake_enabled(Speech& speech, bool enabled) {
  auto guard = speech.settings.lock_ignoring_poison();
  records::SpeechSettings next = *guard;
  next.wake_enabled = enabled;
  VELKA_TRY(save_speech_settings(speech.settings_path, next));
  *guard = std::move(next);
  return {};
}

}  // namespace velka::voice
