/*
 * Translates the voice state, the look and the UI's change report between C++ values and JSON. Two
 * enum tables hold the spellings, and the codecs, text functions and member writers all draw on
 * them, so a new state or look needs its text added in one place.
 */
#include "records/velka_state.hpp"

namespace velka::records {
namespace {

const json::Enum<VelkaState>& state_enum() {
  static const json::Enum<VelkaState> e({
      {VelkaState::kListening, "listening"},
      {VelkaState::kSpeaking, "speaking"},
      {VelkaState::kThinking, "thinking"},
  });
  return e;
}

const json::Enum<VelkaTheme>& theme_enum() {
  static const json::Enum<VelkaTheme> e({
      {VelkaTheme::kVelka, "velka"},
      {VelkaTheme::kOpus, "opus"},
      {VelkaTheme::kOrx, "orx"},
  });
  return e;
}

std::string capitalized(std::string_view text) {
  std::string out(text);
  // Shifts only an ASCII lower-case first letter: 't' (116) becomes 'T' (84), so "thinking" turns
  // into "Thinking".
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

}  // namespace

const json::Codec& json_codec(const VelkaState*) {
  return state_enum();
}
const json::Codec& json_codec(const VelkaTheme*) {
  return theme_enum();
}

std::string_view velka_state_text(VelkaState state) {
  return state_enum().text(state);
}
std::string_view velka_theme_text(VelkaTheme theme) {
  return theme_enum().text(theme);
}

Result<UiChange> ui_change_from_value(const json::Value& value) {
  // The order of the names here fixes the index passed to the callback: "state" is 0 and "theme"
  // is 1.
  static const json::AdjacentTagging tagging("UiChange", "kind", "value", {"state", "theme"});
  UiChange change;
  auto read = tagging.read(value, [&](size_t variant, const json::Value& content) -> Result<void> {
    if (variant == 0) {
      change = VELKA_TRY(json::from_value<VelkaState>(content));
    } else {
      change = VELKA_TRY(json::from_value<VelkaTheme>(content));
    }
    return {};
  });
  // On failure `change` still holds its default, so the error is returned in its place.
  if (!read) return fail(std::move(read.error()));
  return change;
}

std::string ui_change_debug_text(const UiChange& change) {
  if (const auto* state = std::get_if<VelkaState>(&change)) {
    return "State(" + capitalized(velka_state_text(*state)) + ")";
  }
  return "Theme(" + capitalized(velka_theme_text(std::get<VelkaTheme>(change))) + ")";
}

std::string velka_state_payload(VelkaState state) {
  return json::quote(velka_state_text(state));
}

void write_state_member(json::TextWriter& out, VelkaState state) {
  out.key("state");
  out.string(velka_state_text(state));
}

void write_theme_member(json::TextWriter& out, VelkaTheme theme) {
  out.key("theme");
  out.string(velka_theme_text(theme));
}

}  // namespace velka::records
