/*
 * Declares the JSON form of the voice service's replies, the set-up checklist and the wake
 * calibration. Each codec is a list of key and member pairs, built once on first use, and the
 * order of the pairs is the order in the written text. No pair is marked json::kDefault, which
 * matters for the calibration record, the one that is read back.
 */
#include "records/speech_replies.hpp"

namespace velka::records {

// The nested `settings` object is written by the codec of SpeechSettings, so a key added there
// shows up in this reply too.
const json::Codec& json_codec(const SpeechSettingsView*) {
  static const json::Record<SpeechSettingsView> record(
      "SpeechSettingsView", {{"settings", &SpeechSettingsView::settings},
                             {"has_api_key", &SpeechSettingsView::has_api_key},
                             {"has_tts_api_key", &SpeechSettingsView::has_tts_api_key},
                             {"recovered", &SpeechSettingsView::recovered}});
  return record;
}

// The key spellings are what the UI receives, so "canSave" has to keep its capital although the
// member is can_save.
const json::Codec& json_codec(const CalibrationStatus*) {
  static const json::Record<CalibrationStatus> record("CalibrationStatus",
                                                      {{"active", &CalibrationStatus::active},
                                                       {"phase", &CalibrationStatus::phase},
                                                       {"device", &CalibrationStatus::device},
                                                       {"level", &CalibrationStatus::level},
                                                       {"hits", &CalibrationStatus::hits},
                                                       {"gaps", &CalibrationStatus::gaps},
                                                       {"remaining", &CalibrationStatus::remaining},
                                                       {"canSave", &CalibrationStatus::can_save},
                                                       {"saved", &CalibrationStatus::saved},
                                                       {"message", &CalibrationStatus::message}});
  return record;
}

// `bytes` goes out as a list of numbers because it is a vector of uint8_t: the two bytes 82 and 73
// become [82,73].
const json::Codec& json_codec(const TtsAudio*) {
  static const json::Record<TtsAudio> record(
      "TtsAudio", {{"bytes", &TtsAudio::bytes}, {"mime_type", &TtsAudio::mime_type}});
  return record;
}

const json::Codec& json_codec(const TtsChunk*) {
  static const json::Record<TtsChunk> record(
      "TtsChunk",
      {{"text", &TtsChunk::text}, {"audio_b64", &TtsChunk::audio_b64}, {"done", &TtsChunk::done}});
  return record;
}

const json::Codec& json_codec(const SpeechTestResult*) {
  static const json::Record<SpeechTestResult> record(
      "SpeechTestResult", {{"ok", &SpeechTestResult::ok},
                           {"text", &SpeechTestResult::text},
                           {"matches", &SpeechTestResult::matches},
                           {"load_ms", &SpeechTestResult::load_ms},
                           {"transcribe_ms", &SpeechTestResult::transcribe_ms},
                           {"message", &SpeechTestResult::message}});
  return record;
}

// Gives finished JSON text, not a json::Value. Quoting it again as a string would make the
// receiver parse twice.
std::string speech_test_result_to_value(const SpeechTestResult& result) {
  return json::to_text(result);
}

const json::Codec& json_codec(const CheckItem*) {
  static const json::Record<CheckItem> record(
      "CheckItem",
      {{"name", &CheckItem::name}, {"ready", &CheckItem::ready}, {"message", &CheckItem::message}});
  return record;
}

namespace wake {

// This Profile is a different type from the user profile in velka::records. The overload stands in
// the type's own namespace, where argument-dependent lookup finds it for a const wake::Profile*.
// The version is stored as read and is not compared with anything here.
const json::Codec& json_codec(const Profile*) {
  static const json::Record<Profile> record("Profile", {{"version", &Profile::version},
                                                        {"device_id", &Profile::device_id},
                                                        {"threshold", &Profile::threshold}});
  return record;
}

}  // namespace wake

}  // namespace velka::records
