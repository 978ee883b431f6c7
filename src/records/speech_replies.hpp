#pragma once
// What the voice service and the agent set-up hand to the UI (written only,
// compact), and the wake word's calibration file `wake-calibration.json`
// (written compact and read back). Keys are snake_case except "canSave".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "records/speech_settings.hpp"

namespace velka::records {

// The reply of `speech_settings_get`.
struct SpeechSettingsView {
  SpeechSettings settings;
  // A key is stored for the address now set (never for an empty address).
  bool has_api_key = false;
  bool has_tts_api_key = false;
  // A damaged `speech.json` was set aside at start; reported once.
  bool recovered = false;
};

// The wake calibration's progress, the reply of the calibration commands.
struct CalibrationStatus {
  bool active = false;
  // "noise", "speech", "ready", "stopped", "saved" or "error".
  std::string phase;
  std::string device;
  double level = 0;  // input level, 0 to 1
  uint64_t hits = 0;
  uint64_t gaps = 0;
  uint64_t remaining = 0;  // whole seconds of the quiet phase left
  bool can_save = false;
  bool saved = false;
  std::string message;
};

// A whole synthesised audio file. The UI takes the bytes as an array of
// numbers, not base64.
struct TtsAudio {
  std::vector<uint8_t> bytes;
  std::string mime_type;  // "audio/wav" or "audio/mpeg"
};

// One message of a streamed speech output. A stream that runs to its end
// closes with an empty text and audio and `done` true.
struct TtsChunk {
  std::string text;
  std::string audio_b64;  // passed on as the server sent it
  bool done = false;
};

// The reply of `speech_test`. Absent values are written as null; all six
// keys always appear, in this order.
struct SpeechTestResult {
  bool ok = false;
  std::optional<std::string> text;  // the trimmed transcript
  std::optional<bool> matches;      // resembles the test sentence
  std::optional<uint64_t> load_ms;  // always absent
  std::optional<uint64_t> transcribe_ms;
  std::optional<std::string> message;  // why the test failed
};

// One line of the initialization checklist; `agent_initialize` answers a list.
struct CheckItem {
  std::string name;
  bool ready = false;
  std::string message;
};

const json::Codec& json_codec(const SpeechSettingsView*);
const json::Codec& json_codec(const CalibrationStatus*);
const json::Codec& json_codec(const TtsAudio*);
const json::Codec& json_codec(const TtsChunk*);
const json::Codec& json_codec(const SpeechTestResult*);
const json::Codec& json_codec(const CheckItem*);

// The JSON text of the speech test's reply.
std::string speech_test_result_to_value(const SpeechTestResult& result);

namespace wake {

// The last saved calibration. All three keys are required: a file that lacks
// one is not used, and the detector falls back to its standard threshold.
struct Profile {
  uint8_t version = 1;
  std::string device_id;
  double threshold = 0;

  bool operator==(const Profile&) const = default;
};

const json::Codec& json_codec(const Profile*);

}  // namespace wake

}  // namespace velka::records
