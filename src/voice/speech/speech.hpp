#pragma once
// The speech settings (speech.json in the application data folder, shared by
// all profiles), the files that record for which server a key was saved, and
// the counter that stops streamed speech output.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "platform/credentials.hpp"
#include "records/speech_replies.hpp"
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
  // Held by every writer of speech.json from the copy of `wake_enabled` to
  // the replacement in memory, always before `settings`: the writers share one
  // temporary file, and a switch written between another writer's copy and
  // its write would be lost. Readers take only `settings`.
  std::mutex writer;
  // Where the two speech keys live.
  platform::CredentialBackend* credentials = &platform::secret_service_credentials();
  // Replaces the time limits of the speech requests (tests only).
  std::optional<std::chrono::milliseconds> wait_override;
};

// The credential entries of the two keys.
inline constexpr const char* kSpeechKeyAccount = "speech-server";
inline constexpr const char* kTtsKeyAccount = "speech-output-server";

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

// A server address trimmed of white space and of every trailing '/'.
std::string normalized_address(std::string_view address);
// Records for which address a key was saved (the normalized address).
Result<void> save_key_origin(const std::filesystem::path& origin_path, std::string_view address);
// Whether the key saved beside `origin_path` belongs to `address` (byte for
// byte after normalizing both); false for an empty address or no file.
bool key_origin_matches(const std::filesystem::path& origin_path, std::string_view address);
// Stores the trimmed key, or removes the entry when the key is none or blank.
Result<void> store_speech_key(platform::CredentialBackend& backend, const char* account,
                              const std::optional<std::string>& key);
Result<std::optional<std::string>> read_speech_key(platform::CredentialBackend& backend,
                                                   const char* account);
// The key a request to `address` may carry: none unless the origin matches;
// a failing store fails the request.
Result<std::optional<std::string>> hand_out_speech_key(platform::CredentialBackend& backend,
                                                       const std::filesystem::path& origin_path,
                                                       std::string_view address,
                                                       const char* account);

// The commands.
records::SpeechSettingsView speech_settings_get(Speech& speech);
Result<void> speech_settings_set(Speech& speech, records::SpeechSettings settings);
Result<void> speech_api_key_set(Speech& speech, const std::optional<std::string>& key);
Result<void> speech_tts_api_key_set(Speech& speech, const std::optional<std::string>& key);

}  // namespace velka::voice
