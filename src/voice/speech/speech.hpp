#pragma once
// The speech settings (speech.json in the application data folder, shared by
// all profiles), the files that record for which server a key was saved, and
// the counter that stops streamed speech output.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "records/speech_settings.hpp"

namespace velka::voice {

struct Speech {
  std::filesystem::path settings_path;
  std::filesystem::path key_origin_path;
  std::filesystem::path tts_key_origin_path;
  std::shared_ptr<std::atomic<uint64_t>> output_generation =
      std::make_shared<std::atomic<uint64_t>>(0);
  PoisonMutex<records::SpeechSettings> settings;
  // The settings file was damaged at start and the user was not told yet.
  std::atomic<bool> recovered{false};
};

// Builds Speech from the application data folder.
Result<std::shared_ptr<Speech>> load_speech(const std::filesystem::path& app_data_dir);

struct LoadedSpeechSettings {
  records::SpeechSettings settings;
  bool recovered = false;
};
// Never fails: a missing file gives the defaults; a damaged or unreadable one
// is moved aside to speech.json.bak and the defaults are used.
LoadedSpeechSettings load_speech_settings(const std::filesystem::path& settings_path);
Result<void> save_speech_settings(const std::filesystem::path& settings_path,
                                  const records::SpeechSettings& settings);

// A copy of the current settings (also through a poisoned lock).
records::SpeechSettings speech_settings(Speech& speech);
// Stores only `wake_enabled`, in memory and in the file.
Result<void> save_wake_enabled(Speech& speech, bool enabled);

}  // namespace velka::voice
