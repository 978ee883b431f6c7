/*
 * Maps the speech settings to JSON, with the server records nested inside the whole one. A key
 * left out at either level keeps the initial value of its member, so a partial object still reads
 * as a full record.
 */
#include "records/speech_settings.hpp"

namespace velka::records {
namespace {

// Returns the concrete Enum type because language_text needs its text() member. The codec shares
// the same table, so both use the same spelling.
const json::Enum<Language>& language_enum() {
  static const json::Enum<Language> e({
      {Language::kDe, "de"},
      {Language::kEn, "en"},
      {Language::kAuto, "auto"},
  });
  return e;
}

}  // namespace

const json::Codec& json_codec(const Language*) {
  return language_enum();
}

const json::Codec& json_codec(const ServerSettings*) {
  static const json::Record<ServerSettings> record(
      "ServerSettings", {{"url", &ServerSettings::url, json::kDefault},
                         {"model", &ServerSettings::model, json::kDefault}});
  return record;
}

// {"speed": 120} reads as speed 120 with model "tts-1", voice "alloy" and an empty url.
const json::Codec& json_codec(const TtsSettings*) {
  static const json::Record<TtsSettings> record("TtsSettings",
                                                {{"url", &TtsSettings::url, json::kDefault},
                                                 {"model", &TtsSettings::model, json::kDefault},
                                                 {"voice", &TtsSettings::voice, json::kDefault},
                                                 {"speed", &TtsSettings::speed, json::kDefault}});
  return record;
}

const json::Codec& json_codec(const SpeechSettings*) {
  static const json::Record<SpeechSettings> record(
      "SpeechSettings", {{"language", &SpeechSettings::language, json::kDefault},
                         {"server", &SpeechSettings::server, json::kDefault},
                         {"tts", &SpeechSettings::tts, json::kDefault},
                         {"wake_enabled", &SpeechSettings::wake_enabled, json::kDefault}});
  return record;
}

std::string_view language_text(Language language) {
  return language_enum().text(language);
}

// Keys missing from the argument take the record's defaults, not the values now stored. Keeping a
// stored value, such as wake_enabled, is left to the caller.
Result<SpeechSettings> arg_speech_settings(const json::Value& settings) {
  return json::from_value<SpeechSettings>(settings);
}

}  // namespace velka::records
