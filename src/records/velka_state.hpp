#pragma once
// The star scene's voice state and look, and the UI's report of one click on
// a state or look switch. The UI sends a UiChange as the argument `change` of
// `velka_ui_changed`; the core answers `velka_snapshot` with the state and
// look as members and sends the state as the payload of `velka://state`.

#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

enum class VelkaState { kListening, kSpeaking, kThinking };
enum class VelkaTheme { kVelka, kOpus, kOrx };

const json::Codec& json_codec(const VelkaState*);
const json::Codec& json_codec(const VelkaTheme*);

// "listening", "speaking", "thinking"; "velka", "opus", "orx".
std::string_view velka_state_text(VelkaState state);
std::string_view velka_theme_text(VelkaTheme theme);

// A new state or a new look; JSON {"kind": "state"|"theme", "value": ...}.
using UiChange = std::variant<VelkaState, VelkaTheme>;

// Reads the command argument; failures carry no position.
Result<UiChange> ui_change_from_value(const json::Value& value);

// The debug form printed when a change arrives: State(Thinking), Theme(Opus).
std::string ui_change_debug_text(const UiChange& change);

// The payload of `velka://state`: the state's text as a compact JSON string.
std::string velka_state_payload(VelkaState state);

// The members "state" and "theme" of the snapshot reply.
void write_state_member(json::TextWriter& out, VelkaState state);
void write_theme_member(json::TextWriter& out, VelkaTheme theme);

}  // namespace velka::records
