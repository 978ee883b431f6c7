#pragma once
// The non-secret preferences that travel to the user's other devices: look,
// chat agent, notifications, the voice switch and the speech settings. Stored
// as compact text in the `velka_settings` row of the harness store, sent as
// the `settings` argument of `velka_sync_settings_save`, and carried as a
// value in the payload of `velka.settings` sync events.
//
// All five members are required and unknown keys are refused, so a payload
// from another program version never half-applies; inside `speech` the
// lenient speech-settings rules still hold. The reader judges only the JSON
// shape: which looks and agents exist is the harness store's decision.

#include <string>

#include "json/record.hpp"
#include "records/speech_settings.hpp"

namespace velka::records {

struct VelkaSyncSettings {
  std::string theme;
  std::string agent;
  bool notify = false;
  bool voice_auto_send = false;
  SpeechSettings speech;

  bool operator==(const VelkaSyncSettings&) const = default;
};

const json::Codec& json_codec(const VelkaSyncSettings*);

}  // namespace velka::records
