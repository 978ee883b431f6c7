#pragma once
// The user's speech settings: recognition language, recognition server and
// speech-output server, and the wake-word switch. One form everywhere:
// `speech.json` (indented), the `settings` argument of `speech_settings_set`,
// the `settings` member of the settings reply and the `speech` member of the
// synced preferences. The keys are snake_case; API keys never appear here.
//
// Every field has a default, so a missing key (or a missing trailing element
// of the array form) takes it; null is refused like any wrong type. Unknown
// keys are skipped and therefore dropped by the next save.

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

// The recognition language: "de", "en" or "auto" (the server decides).
enum class Language { kDe, kEn, kAuto };

struct ServerSettings {
  std::string url;  // empty: not set
  std::string model = "whisper-1";

  bool operator==(const ServerSettings&) const = default;
};

struct TtsSettings {
  std::string url;  // empty: not set
  std::string model = "tts-1";
  std::string voice = "alloy";
  uint16_t speed = 100;  // percent of the normal rate

  bool operator==(const TtsSettings&) const = default;
};

struct SpeechSettings {
  Language language = Language::kDe;
  ServerSettings server;
  TtsSettings tts;
  // Only `wake_set_enabled` changes this; `speech_settings_set` keeps the
  // stored value.
  bool wake_enabled = false;

  bool operator==(const SpeechSettings&) const = default;
};

const json::Codec& json_codec(const Language*);
const json::Codec& json_codec(const ServerSettings*);
const json::Codec& json_codec(const TtsSettings*);
const json::Codec& json_codec(const SpeechSettings*);

// "de", "en", "auto".
std::string_view language_text(Language language);

// A copy of the whole record; the voice service hands these out instead of
// sharing the one it keeps under its lock.
inline SpeechSettings clone_speech_settings(const SpeechSettings& settings) {
  return settings;
}

// Reads the `settings` argument of `speech_settings_set` (a parsed value);
// the failure is the reader's message, which the command layer frames.
Result<SpeechSettings> arg_speech_settings(const json::Value& settings);

}  // namespace velka::records
