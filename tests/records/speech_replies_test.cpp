// Speech and wake replies as the UI receives them, and the calibration file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "records/speech_replies.hpp"

namespace velka::records {
namespace {

// Fills each reply record by hand, writes it with json::to_text and compares the whole text, so a
// renamed key, a changed member order or an added field fails a case. The wake profile also goes
// the other way: its text is read back, and a table of good and bad inputs pins the reader's
// results and messages. The cases share no state and can run in any order.
TEST(SpeechReplies, SettingsViewEmbedsTheCompactSettings) {
  SpeechSettingsView view;
  view.settings.tts.speed = 120;
  view.has_api_key = true;
  view.recovered = true;
  EXPECT_EQ(json::to_text(view),
            R"({"settings":{"language":"de","server":{"url":"","model":"whisper-1"},)"
            R"("tts":{"url":"","model":"tts-1","voice":"alloy","speed":120},"wake_enabled":false},)"
            R"("has_api_key":true,"has_tts_api_key":false,"recovered":true})");
}

// The record is filled by position, so the order of its fields matters: 0, 3, 5 must come out as
// hits, gaps and remaining. The three numbers differ, so a swap of two of them shows.
TEST(SpeechReplies, CalibrationStatus) {
  CalibrationStatus noise{true,  "noise", "USB-Mikrofon \"Rode\"", 0.25, 0, 3, 5,
                          false, false,   "Bitte kurz still sein."};
  EXPECT_EQ(json::to_text(noise),
            R"({"active":true,"phase":"noise","device":"USB-Mikrofon \"Rode\"","level":0.25,)"
            R"("hits":0,"gaps":3,"remaining":5,"canSave":false,"saved":false,)"
            R"("message":"Bitte kurz still sein."})");
  // A level is written with the fewest digits that read back as the same double, and with ".0"
  // when it is whole. The sum 0.1 + 0.2 therefore keeps its 17 digits. JSON has no NaN or
  // infinity, so both become null.
  struct Row {
    double level;
    const char* written;
  } rows[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {0.6, "0.6"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Row& row : rows) {
    CalibrationStatus ready{false, "ready", "", row.level, 3, 0, 0, true, false, ""};
    EXPECT_EQ(json::to_text(ready), std::string(R"({"active":false,"phase":"ready","device":"",)") +
                                        R"("level":)" + row.written +
                                        R"(,"hits":3,"gaps":0,"remaining":0,"canSave":true,)"
                                        R"("saved":false,"message":""})");
  }
}

// The bytes go out as a JSON array of unsigned numbers, not as base64: 255 must not turn into -1.
// Empty audio still writes "bytes":[].
TEST(SpeechReplies, TtsAudioWritesBytesAsNumbers) {
  EXPECT_EQ(json::to_text(TtsAudio{{0, 127, 255}, "audio/wav"}),
            R"({"bytes":[0,127,255],"mime_type":"audio/wav"})");
  EXPECT_EQ(json::to_text(TtsAudio{{}, "audio/mpeg"}), R"({"bytes":[],"mime_type":"audio/mpeg"})");
  // Every byte value, in order.
  TtsAudio all{{}, "audio/wav"};
  std::string expected = R"({"bytes":[)";
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int b = 0; b < 256; ++b) {
    all.bytes.push_back(static_cast<uint8_t>(b));
    expected += (b == 0 ? "" : ",") + std::to_string(b);
  }
  expected += R"(],"mime_type":"audio/wav"})";
  EXPECT_EQ(json::to_text(all), expected);
}

// The base64 text is written as it is given, with its slash unescaped. The closing chunk keeps all
// three keys although text and audio are empty.
TEST(SpeechReplies, TtsChunks) {
  EXPECT_EQ(json::to_text(TtsChunk{"Hallo \"Welt\"", "AAD/AQ==", false}),
            R"({"text":"Hallo \"Welt\"","audio_b64":"AAD/AQ==","done":false})");
  EXPECT_EQ(json::to_text(TtsChunk{"", "", true}), R"({"text":"","audio_b64":"","done":true})");
}

TEST(SpeechReplies, CheckListIsACompactArray) {
  std::vector<CheckItem> checks = {
      {"Harness", true, "bereit"},
      {"Weckwort", false, "Kein Mikrofon gefunden.\nBitte anschließen."},
  };
  // The expected text is a raw string, so its \n is a backslash and an n: the real line break in
  // the message must come out escaped, while ß stays plain UTF-8.
  EXPECT_EQ(
      json::to_text(checks),
      R"([{"name":"Harness","ready":true,"message":"bereit"},)"
      R"({"name":"Weckwort","ready":false,"message":"Kein Mikrofon gefunden.\nBitte anschließen."}])");
  EXPECT_EQ(json::to_text(std::vector<CheckItem>{}), "[]");
}

TEST(WakeProfile, WrittenCompact) {
  wake::Profile p;
  p.device_id = "alsa_input.usb-Rode \"NT\"";
  p.threshold = 0.62;
  EXPECT_EQ(json::to_text(p),
            R"({"version":1,"device_id":"alsa_input.usb-Rode \"NT\"","threshold":0.62})");
  EXPECT_EQ(json::from_text<wake::Profile>(json::to_text(p)), p);
}

// Version is held only to the range 0 to 255, so 2 is accepted and 256 is not. Columns count from
// 1 and point at the last character read: in {"version":256 the digits fill columns 12 to 14,
// hence 14. With several fields absent, the first in record order is named, so {"device_id":"mic"}
// reports version and not threshold.
TEST(WakeProfile, TextReader) {
  struct Row {
    std::string_view text;
    std::string_view outcome;  // the record written again, or the failure
  } rows[] = {
      {R"({"version":1,"device_id":"mic","threshold":0.62})",
       R"({"version":1,"device_id":"mic","threshold":0.62})"},
      {R"({"threshold":0.5,"note":[1,2],"device_id":"","version":2})",
       R"({"version":2,"device_id":"","threshold":0.5})"},
      {R"({"version":1,"device_id":"mic","threshold":1})",
       R"({"version":1,"device_id":"mic","threshold":1.0})"},
      {R"({"version":255,"device_id":"mic","threshold":-1e3})",
       R"({"version":255,"device_id":"mic","threshold":-1000.0})"},
      {R"([1,"mic",0.62])", R"({"version":1,"device_id":"mic","threshold":0.62})"},
      {R"({"version":256,"device_id":"mic","threshold":0.6})",
       "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"version":-1,"device_id":"mic","threshold":0.6})",
       "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {R"({"version":1.0,"device_id":"mic","threshold":0.6})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 14"},
      {R"({"version":1,"device_id":"mic"})", "missing field `threshold` at line 1 column 31"},
      {R"({"device_id":"mic"})", "missing field `version` at line 1 column 19"},
      {R"({"version":1,"device_id":null,"threshold":0.6})",
       "invalid type: null, expected a string at line 1 column 29"},
      {R"({"version":1,"device_id":"mic","threshold":null})",
       "invalid type: null, expected f64 at line 1 column 47"},
      {R"({"version":1,"device_id":"mic","threshold":"0.6"})",
       R"(invalid type: string "0.6", expected f64 at line 1 column 48)"},
      {R"({"version":1,"version":1,"device_id":"mic","threshold":0.6})",
       "duplicate field `version` at line 1 column 22"},
      {R"([1,"mic"])",
       "invalid length 2, expected struct Profile with 3 elements at line 1 column 9"},
      {R"([1,"mic",0.6,0])", "trailing characters at line 1 column 14"},
      {"null", "invalid type: null, expected struct Profile at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Row& row : rows) {
    auto p = json::from_text<wake::Profile>(row.text);
    // A good read is written again and a bad one gives its message, so one column can hold both
    // outcomes.
    EXPECT_EQ(p ? json::to_text(*p) : p.error(), row.outcome) << row.text;
  }
}

}  // namespace
}  // namespace velka::records
