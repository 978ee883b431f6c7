// The assistant's state and look: reading a UiChange argument, and the texts
// of the snapshot members and of the state event.
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/velka_state.hpp"

namespace velka::records {
namespace {

// The argument as JSON text, then what it reads as: the debug form of the
// change, or the failure text.
struct Row {
  std::string_view argument;
  std::string_view outcome;
};

// `kind` chooses which set of names `value` is checked against, whichever of the two comes first,
// so `opus` is fine as a theme and unknown as a state. A bad kind is reported even when the value
// is missing too. Names match by exact case.
const Row kRows[] = {
    {R"({"kind":"theme","value":"opus"})", "Theme(Opus)"},
    {R"({"value":"opus","kind":"theme"})", "Theme(Opus)"},
    {R"({"kind":"state","value":"thinking","x":1})", "State(Thinking)"},
    {R"({"a":[1],"kind":"state","p":{},"value":"speaking","z":null})", "State(Speaking)"},
    {R"({"kind":"theme","value":{"orx":null}})", "Theme(Orx)"},
    {R"({"kind":{"theme":null},"value":"velka"})", "Theme(Velka)"},
    {R"(["theme","orx"])", "Theme(Orx)"},
    {R"(["state",{"listening":null}])", "State(Listening)"},
    {R"({"kind":"theme"})", "missing field `value`"},
    {R"({"value":"opus"})", "missing field `kind`"},
    {R"({})", "missing field `kind`"},
    {R"({"kind":"look","value":"opus"})", "unknown variant `look`, expected `state` or `theme`"},
    {R"({"kind":"Theme","value":"opus"})", "unknown variant `Theme`, expected `state` or `theme`"},
    {R"({"kind":"look"})", "unknown variant `look`, expected `state` or `theme`"},
    {R"({"kind":"state","value":"opus"})",
     "unknown variant `opus`, expected one of `listening`, `speaking`, `thinking`"},
    {R"({"kind":"theme","value":"Opus"})",
     "unknown variant `Opus`, expected one of `velka`, `opus`, `orx`"},
    {R"({"kind":"theme","value":2})", "invalid type: integer `2`, expected variant identifier"},
    {R"({"kind":"theme","value":null})", "invalid type: null, expected variant identifier"},
    {R"({"kind":"theme","value":["orx"]})", "invalid type: sequence, expected variant identifier"},
    {R"({"kind":"theme","value":{}})", "invalid value: map, expected map with a single key"},
    {R"({"kind":"theme","value":{"orx":null,"opus":null}})",
     "invalid value: map, expected map with a single key"},
    {R"({"kind":"theme","value":{"orx":{}}})", "invalid type: map, expected unit"},
    {R"({"kind":5,"value":"orx"})", "invalid type: integer `5`, expected variant identifier"},
    {R"({"kind":{"theme":1},"value":"orx"})", "invalid type: integer `1`, expected unit"},
    {R"({"kind":{},"value":"orx"})", "invalid value: map, expected map with a single key"},
    {R"(["theme"])", "invalid length 1, expected adjacently tagged enum UiChange"},
    {R"([])", "invalid length 0, expected adjacently tagged enum UiChange"},
    {R"(["theme","orx",1])", "invalid length 3, expected fewer elements in array"},
    {R"(["theme","nope",1])", "unknown variant `nope`, expected one of `velka`, `opus`, `orx`"},
    {R"([1,"orx"])", "invalid type: integer `1`, expected variant identifier"},
    {R"([{"theme":null},"orx"])", "invalid type: map, expected variant identifier"},
    {R"(["look","orx"])", "unknown variant `look`, expected `state` or `theme`"},
    {R"("theme")", R"(invalid type: string "theme", expected adjacently tagged enum UiChange)"},
    {R"(null)", "invalid type: null, expected adjacently tagged enum UiChange"},
};

// A name may also be given as an object with that single key and null under it, such as
// `{"orx":null}`. The object form accepts this for both members, the array form for the value but
// not for the kind. In `["theme","nope",1]` the bad name is reported before the excess length.
TEST(UiChange, ReadFromValue) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.argument);
    auto value = json::parse(row.argument);
    // The parse is asserted because the next step dereferences the value; a malformed row ends the
    // test here and the rows after it are not run.
    ASSERT_TRUE(value) << value.error();
    auto change = ui_change_from_value(*value);
    // The debug text names both the kind and the value, so one string shows which alternative was
    // chosen and what it holds.
    EXPECT_EQ(change ? ui_change_debug_text(*change) : change.error(), row.outcome);
  }
}

// The table compares debug texts; this test looks at the variant itself, so a wrong alternative
// behind a right-looking text would be noticed.
TEST(UiChange, CarriesTheTypedValue) {
  auto change = ui_change_from_value(*json::parse(R"({"kind":"state","value":"speaking"})"));
  ASSERT_TRUE(change) << change.error();
  // `std::get` throws when the variant holds another alternative, so this must be settled first.
  ASSERT_TRUE(std::holds_alternative<VelkaState>(*change));
  EXPECT_EQ(std::get<VelkaState>(*change), VelkaState::kSpeaking);
}

// The payload is a complete JSON string, quotes included.
TEST(VelkaState, EventPayloadIsTheQuotedText) {
  EXPECT_EQ(velka_state_payload(VelkaState::kThinking), R"("thinking")");
  // `thinking` has 8 letters and the two quotes make 10, so the raw string in the line above
  // cannot hide a missing quote.
  EXPECT_EQ(velka_state_payload(VelkaState::kThinking).size(), 10u);
  EXPECT_EQ(velka_state_payload(VelkaState::kListening), R"("listening")");
  EXPECT_EQ(velka_state_payload(VelkaState::kSpeaking), R"("speaking")");
}

// The two member writers add a key and its value to an object that the caller has opened, and they
// leave it open. That lets the caller place further members after them, with the writer supplying
// the commas.
TEST(VelkaState, SnapshotMembers) {
  json::TextWriter out;
  out.begin_object();
  write_state_member(out, VelkaState::kListening);
  write_theme_member(out, VelkaTheme::kVelka);
  // A key must be followed by its value before the next key or the end of the object.
  out.key("show_controls");
  out.boolean(true);
  out.end_object();
  EXPECT_EQ(out.take(), R"({"state":"listening","theme":"velka","show_controls":true})");
}

// The generic reader for the enum applies the same exact-case rule as a full change.
TEST(VelkaState, EnumsReadTheirTextsOnly) {
  EXPECT_EQ(*json::from_value<VelkaTheme>(json::Value("orx")), VelkaTheme::kOrx);
  EXPECT_EQ(json::from_value<VelkaTheme>(json::Value("Opus")).error(),
            "unknown variant `Opus`, expected one of `velka`, `opus`, `orx`");
  // Writing an enum as JSON gives the quoted name, whereas the function below gives the bare one.
  EXPECT_EQ(json::to_text(VelkaState::kSpeaking), R"("speaking")");
  EXPECT_EQ(velka_theme_text(VelkaTheme::kOpus), "opus");
}

}  // namespace
}  // namespace velka::records
