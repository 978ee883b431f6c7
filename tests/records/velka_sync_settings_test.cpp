// Synced preferences: five required members, unknown keys refused at the top
// and skipped inside the speech settings, and the two writers' key orders.
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/both_readers.hpp"
#include "records/velka_sync_settings.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"

namespace velka::records {
namespace {

using testing::check_both_readers;
using testing::ReadRow;

// The speech settings as they are written when nothing in them was given. An empty object and an
// empty array both read to this. It is a macro because the rows join it to neighbouring string
// literals, which works with literals but not with a constant. A changed speech default has to be
// changed here too.
#define SPEECH_DEFAULT                                                                           \
  R"({"language":"de","server":{"url":"","model":"whisper-1"},"tts":{"url":"","model":"tts-1",)" \
  R"("voice":"alloy","speed":100},"wake_enabled":false})"
// The list of accepted keys as the failure text prints it, in declared order. A member added to
// the record changes this text and with it the expected refusals below.
#define KEYS "one of `theme`, `agent`, `notify`, `voiceAutoSend`, `speech`"

// The strings of a row are the input, what reading it as text gives, and what reading it as a
// parsed value gives. `OK` precedes the record written back, `ERR` the failure, and the text
// reader alone adds a position.
const ReadRow kSyncRows[] = {
    {R"({"theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false,"speech":{}})",
     R"(OK {"theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false,"speech":)" SPEECH_DEFAULT
     "}",
     R"(OK {"theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false,"speech":)" SPEECH_DEFAULT
     "}"},
    // values are not judged, members come in any order
    {R"({"speech":[],"voiceAutoSend":true,"notify":false,"agent":"gemini","theme":"dark"})",
     R"(OK {"theme":"dark","agent":"gemini","notify":false,"voiceAutoSend":true,"speech":)" SPEECH_DEFAULT
     "}",
     R"(OK {"theme":"dark","agent":"gemini","notify":false,"voiceAutoSend":true,"speech":)" SPEECH_DEFAULT
     "}"},
    // missing members, reported in member order
    {R"({"theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false})",
     "ERR missing field `speech` at line 1 column 69", "ERR missing field `speech`"},
    {"{}", "ERR missing field `theme` at line 1 column 2", "ERR missing field `theme`"},
    {R"({"speech":{},"notify":true})", "ERR missing field `theme` at line 1 column 27",
     "ERR missing field `theme`"},
    // null and wrong types
    {R"({"theme":"velka","agent":"codex","notify":null,"voiceAutoSend":false,"speech":{}})",
     "ERR invalid type: null, expected a boolean at line 1 column 46",
     "ERR invalid type: null, expected a boolean"},
    {R"({"theme":"velka","agent":"codex","notify":"on","voiceAutoSend":false,"speech":{}})",
     R"(ERR invalid type: string "on", expected a boolean at line 1 column 46)",
     R"(ERR invalid type: string "on", expected a boolean)"},
    {R"({"theme":null,"agent":"codex","notify":true,"voiceAutoSend":false,"speech":{}})",
     "ERR invalid type: null, expected a string at line 1 column 13",
     "ERR invalid type: null, expected a string"},
    {R"({"theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false,"speech":null})",
     "ERR invalid type: null, expected struct SpeechSettings at line 1 column 82",
     "ERR invalid type: null, expected struct SpeechSettings"},
    // a wrong member is reported before a missing one
    {R"({"notify":"on"})",
     R"(ERR invalid type: string "on", expected a boolean at line 1 column 14)",
     R"(ERR invalid type: string "on", expected a boolean)"},
    // several faults: text reports the first in the text, a value the first key
    {R"({"theme":1,"agent":2})",
     "ERR invalid type: integer `1`, expected a string at line 1 column 10",
     "ERR invalid type: integer `2`, expected a string"},
    // unknown keys are refused here, skipped inside speech
    {R"({"theme":"velka","x":1})", "ERR unknown field `x`, expected " KEYS " at line 1 column 20",
     "ERR unknown field `x`, expected " KEYS},
    {R"({"language":"de","theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false,"speech":{}})",
     "ERR unknown field `language`, expected " KEYS " at line 1 column 11",
     "ERR unknown field `language`, expected " KEYS},
    {R"({"Theme":"velka"})", "ERR unknown field `Theme`, expected " KEYS " at line 1 column 8",
     "ERR unknown field `Theme`, expected " KEYS},
    {R"({"theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false,"speech":{"x":[1],"language":"en"}})",
     R"(OK {"theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false,"speech":{"language":"en",)"
     R"("server":{"url":"","model":"whisper-1"},"tts":{"url":"","model":"tts-1","voice":"alloy","speed":100},"wake_enabled":false}})",
     R"(OK {"theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false,"speech":{"language":"en",)"
     R"("server":{"url":"","model":"whisper-1"},"tts":{"url":"","model":"tts-1","voice":"alloy","speed":100},"wake_enabled":false}})"},
    // a fault inside speech is the speech reader's
    {R"({"theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false,"speech":{"tts":{"speed":-1}}})",
     "ERR invalid value: integer `-1`, expected u16 at line 1 column 96",
     "ERR invalid value: integer `-1`, expected u16"},
    // a key twice
    {R"({"theme":"velka","theme":"orx"})", "ERR duplicate field `theme` at line 1 column 24",
     "ERR missing field `agent`"},
    // array forms: exactly five elements
    {R"(["orx","harness",false,true,[]])",
     R"(OK {"theme":"orx","agent":"harness","notify":false,"voiceAutoSend":true,"speech":)" SPEECH_DEFAULT
     "}",
     R"(OK {"theme":"orx","agent":"harness","notify":false,"voiceAutoSend":true,"speech":)" SPEECH_DEFAULT
     "}"},
    {R"(["orx","harness",false,true])",
     "ERR invalid length 4, expected struct VelkaSyncSettings with 5 elements at line 1 column 28",
     "ERR invalid length 4, expected struct VelkaSyncSettings with 5 elements"},
    {"[]",
     "ERR invalid length 0, expected struct VelkaSyncSettings with 5 elements at line 1 column 2",
     "ERR invalid length 0, expected struct VelkaSyncSettings with 5 elements"},
    {R"(["orx","harness",false,true,{},0])", "ERR trailing characters at line 1 column 32",
     "ERR invalid length 6, expected fewer elements in array"},
    // neither object nor array
    {"null", "ERR invalid type: null, expected struct VelkaSyncSettings at line 1 column 4",
     "ERR invalid type: null, expected struct VelkaSyncSettings"},
    {R"("velka")",
     R"(ERR invalid type: string "velka", expected struct VelkaSyncSettings at line 1 column 7)",
     R"(ERR invalid type: string "velka", expected struct VelkaSyncSettings)"},
    {"true",
     "ERR invalid type: boolean `true`, expected struct VelkaSyncSettings at line 1 column 4",
     "ERR invalid type: boolean `true`, expected struct VelkaSyncSettings"},
};

// The two readers differ where parsing has already lost something. With `theme` given twice, the
// text reader stops at the second key, column 24, while the parsed value holds the key once, so
// the complaint is about `agent`. With six array elements, the text reader stops at the sixth,
// column 32, while the value reader counts them.
TEST(VelkaSyncSettings, BothReaders) {
  check_both_readers<VelkaSyncSettings>(kSyncRows);
}

// The writer tests share this record. All five top-level members are set, but the speech settings
// just in part: the models and the voice keep their defaults, so the expected texts show given and
// default values side by side.
VelkaSyncSettings sample() {
  VelkaSyncSettings s;
  s.theme = "opus";
  s.agent = "claude";
  s.notify = false;
  s.voice_auto_send = true;
  // The language, the speed and the wake flag differ from the defaults `de`, 100 and false, so a
  // writer or reader that fell back to a default would be caught.
  s.speech.language = Language::kEn;
  s.speech.server.url = "http://stt.local";
  s.speech.tts.speed = 80;
  s.speech.wake_enabled = true;
  return s;
}

// Written directly, the nested objects keep their declared order as well, such as `url` before
// `model`.
TEST(VelkaSyncSettings, StoredTextKeepsDeclaredOrder) {
  EXPECT_EQ(json::to_text(sample()),
            R"({"theme":"opus","agent":"claude","notify":false,"voiceAutoSend":true,)"
            R"("speech":{"language":"en","server":{"url":"http://stt.local","model":"whisper-1"},)"
            R"("tts":{"url":"","model":"tts-1","voice":"alloy","speed":80},"wake_enabled":true}})");
}

// Going through a JSON value sorts the members at every level shown: `agent` comes first at the
// top, and `model` now stands before `url`.
TEST(VelkaSyncSettings, EventPayloadListsMembersInKeyOrder) {
  // The record is wrapped under `settings`, so the tests below have to look that member up before
  // reading it back.
  const json::Value payload = json::Value::object({{"settings", json::to_value(sample())}});
  const std::string text = json::to_text(payload);
  EXPECT_EQ(text,
            R"({"settings":{"agent":"claude","notify":false,)"
            R"("speech":{"language":"en","server":{"model":"whisper-1","url":"http://stt.local"},)"
            R"("tts":{"model":"tts-1","speed":80,"url":"","voice":"alloy"},"wake_enabled":true},)"
            R"("theme":"opus","voiceAutoSend":true}})");
  // Both forms read back to the same record, by either reader.
  const json::Value parsed = *json::parse(text);
  // These four lines cover both key orders with both readers. The first two take the sorted form
  // from the payload, by value and by text; the last two take the stored form, by text and by
  // value. The records are compared and not their texts, since the texts differ in order.
  EXPECT_EQ(json::from_value<VelkaSyncSettings>(*parsed.find("settings")), sample());
  EXPECT_EQ(json::from_text<VelkaSyncSettings>(json::to_text(*parsed.find("settings"))), sample());
  EXPECT_EQ(json::from_text<VelkaSyncSettings>(json::to_text(sample())), sample());
  EXPECT_EQ(json::from_value<VelkaSyncSettings>(*json::parse(json::to_text(sample()))), sample());
}

// The command layer reads the `settings` argument with this record's value
// reader before anything else of the command runs.
TEST(VelkaSyncSettings, CommandArgumentIsReadBeforeTheCommandRuns) {
  // The save goes through and writes harness.sqlite: a throwaway home keeps it.
  velka::testing::TempHome home;
  // The home is declared before the application that uses its environment, so it is destroyed
  // after it and the directory outlasts the running application.
  velka::testing::HeadlessVelka velka(home.env());
  // The five members are present and well typed, which leaves the undeclared `x` as the one reason
  // for a refusal.
  auto settings = *json::parse(
      R"({"theme":"velka","agent":"codex","notify":true,"voiceAutoSend":false,"speech":{},"x":1})");
  auto refused =
      velka.call("velka_sync_settings_save", json::Value::object({{"settings", settings}}));
  // The command layer puts the argument and command names in front of the reader's own text, so
  // the tail is the same as in the rows above with an unknown key.
  EXPECT_EQ(refused.error(),
            "invalid args `settings` for command `velka_sync_settings_save`: unknown field `x`, "
            "expected " KEYS);
  // Removing `x` from the same value shows that this key alone caused the refusal; nothing else
  // changes between the two calls.
  settings.as_object().erase("x");
  auto read = velka.call("velka_sync_settings_save", json::Value::object({{"settings", settings}}));
  // The check is for the absence of the argument prefix. It shows that the settings got past the
  // reader, and makes no statement about what the command itself answers.
  EXPECT_EQ(read.error().find("invalid args"), std::string::npos) << read.error();
  // Closing must succeed with code 0 after one refused call and one that was let through.
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka::records
