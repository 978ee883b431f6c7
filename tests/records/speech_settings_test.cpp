// Speech settings: both readers over the lenient form (every key has a
// default, null never does), the three writers, and the argument reader.
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/both_readers.hpp"
#include "records/speech_settings.hpp"

namespace velka::records {
namespace {

using testing::check_both_readers;
using testing::ReadRow;

// Pins how speech settings are read from text and from an already parsed value, and how they are
// written as compact text, indented text and a value. One table feeds both readers, and the macros
// here build its expected records from string literals. The later cases use a sample record to
// show that what one writer gives, the readers take back unchanged, and finish with the copy and
// argument helpers.
#define DEFAULT_SERVER R"({"url":"","model":"whisper-1"})"
#define DEFAULT_TTS R"({"url":"","model":"tts-1","voice":"alloy","speed":100})"
// Joins neighbouring string literals at compile time, so each argument must itself be a literal.
// The language comes without quotes because the macro adds them; server and tts are whole JSON
// objects; wake is the bare word "true" or "false". The leading OK marks a successful read in the
// table.
#define DEFAULTS_WITH(language, server, tts, wake)                                                 \
  "OK {\"language\":\"" language "\",\"server\":" server ",\"tts\":" tts ",\"wake_enabled\":" wake \
  "}"
// The record expected when no key is given: language de, both nested records at their defaults,
// wake_enabled false.
#define DEFAULTS DEFAULTS_WITH("de", DEFAULT_SERVER, DEFAULT_TTS, "false")

// Each row holds the input, the outcome of the text reader and that of the value reader. ERR is a
// refusal by a reader; PARSE means the input never became a value. Only text has positions: in
// {"tts":{"speed":65536}} the number ends at column 21, and the value reader gives the same
// message without a place. A repeated key is an error in text, but parsing to a value keeps the
// last one, so de then en gives en. For a language that is no string, the two readers even word
// the failure differently.
const ReadRow kSpeechRows[] = {
    // Absent keys take the defaults, each nested record on its own.
    {"{}", DEFAULTS, DEFAULTS},
    {"[]", DEFAULTS, DEFAULTS},
    {" \n{ } \n ", DEFAULTS, DEFAULTS},
    {R"({"language":"auto"})", DEFAULTS_WITH("auto", DEFAULT_SERVER, DEFAULT_TTS, "false"),
     DEFAULTS_WITH("auto", DEFAULT_SERVER, DEFAULT_TTS, "false")},
    {R"({"server":{"url":"http://127.0.0.1:8000"}})",
     DEFAULTS_WITH("de", R"({"url":"http://127.0.0.1:8000","model":"whisper-1"})", DEFAULT_TTS,
                   "false"),
     DEFAULTS_WITH("de", R"({"url":"http://127.0.0.1:8000","model":"whisper-1"})", DEFAULT_TTS,
                   "false")},
    {R"({"server":{},"tts":{}})", DEFAULTS, DEFAULTS},
    {R"({"tts":{"speed":150}})",
     DEFAULTS_WITH("de", DEFAULT_SERVER,
                   R"({"url":"","model":"tts-1","voice":"alloy","speed":150})", "false"),
     DEFAULTS_WITH("de", DEFAULT_SERVER,
                   R"({"url":"","model":"tts-1","voice":"alloy","speed":150})", "false")},
    {R"({"wake_enabled":true})", DEFAULTS_WITH("de", DEFAULT_SERVER, DEFAULT_TTS, "true"),
     DEFAULTS_WITH("de", DEFAULT_SERVER, DEFAULT_TTS, "true")},
    // The readers judge only types and widths.
    {R"({"tts":{"url":"","model":"","voice":"","speed":0}})",
     DEFAULTS_WITH("de", DEFAULT_SERVER, R"({"url":"","model":"","voice":"","speed":0})", "false"),
     DEFAULTS_WITH("de", DEFAULT_SERVER, R"({"url":"","model":"","voice":"","speed":0})", "false")},
    // Unknown keys are skipped whatever they hold, also inside the nested records.
    {R"({"extra":[1,{"a":null}],"language":"en","server":{"key":"s3cr3t"}})",
     DEFAULTS_WITH("en", DEFAULT_SERVER, DEFAULT_TTS, "false"),
     DEFAULTS_WITH("en", DEFAULT_SERVER, DEFAULT_TTS, "false")},
    {R"({"x":[1,}})", "ERR expected value at line 1 column 9",
     "PARSE expected value at line 1 column 9"},
    // speed is an unsigned 16-bit integer
    {R"({"tts":{"speed":65535}})",
     DEFAULTS_WITH("de", DEFAULT_SERVER,
                   R"({"url":"","model":"tts-1","voice":"alloy","speed":65535})", "false"),
     DEFAULTS_WITH("de", DEFAULT_SERVER,
                   R"({"url":"","model":"tts-1","voice":"alloy","speed":65535})", "false")},
    {R"({"tts":{"speed":65536}})",
     "ERR invalid value: integer `65536`, expected u16 at line 1 column 21",
     "ERR invalid value: integer `65536`, expected u16"},
    {R"({"tts":{"speed":-1}})", "ERR invalid value: integer `-1`, expected u16 at line 1 column 18",
     "ERR invalid value: integer `-1`, expected u16"},
    {R"({"tts":{"speed":100.0}})",
     "ERR invalid type: floating point `100.0`, expected u16 at line 1 column 21",
     "ERR invalid type: floating point `100.0`, expected u16"},
    {R"({"tts":{"speed":100.5}})",
     "ERR invalid type: floating point `100.5`, expected u16 at line 1 column 21",
     "ERR invalid type: floating point `100.5`, expected u16"},
    {R"({"tts":{"speed":1e2}})",
     "ERR invalid type: floating point `100.0`, expected u16 at line 1 column 19",
     "ERR invalid type: floating point `100.0`, expected u16"},
    {R"({"tts":{"speed":"100"}})",
     R"(ERR invalid type: string "100", expected u16 at line 1 column 21)",
     R"(ERR invalid type: string "100", expected u16)"},
    // language: exact texts, or the one-key object form
    {R"({"language":{"en":null}})", DEFAULTS_WITH("en", DEFAULT_SERVER, DEFAULT_TTS, "false"),
     DEFAULTS_WITH("en", DEFAULT_SERVER, DEFAULT_TTS, "false")},
    {R"({"language":"DE"})",
     "ERR unknown variant `DE`, expected one of `de`, `en`, `auto` at line 1 column 16",
     "ERR unknown variant `DE`, expected one of `de`, `en`, `auto`"},
    {R"({"language":" de"})",
     "ERR unknown variant ` de`, expected one of `de`, `en`, `auto` at line 1 column 17",
     "ERR unknown variant ` de`, expected one of `de`, `en`, `auto`"},
    {R"({"language":null})", "ERR expected value at line 1 column 13",
     "ERR invalid type: null, expected variant identifier"},
    {R"({"language":1})", "ERR expected value at line 1 column 13",
     "ERR invalid type: integer `1`, expected variant identifier"},
    {R"({"language":{"de":null,"en":null}})", "ERR expected value at line 1 column 22",
     "ERR invalid value: map, expected map with a single key"},
    // null is no value of any field, even of one with a default
    {R"({"wake_enabled":null})", "ERR invalid type: null, expected a boolean at line 1 column 20",
     "ERR invalid type: null, expected a boolean"},
    {R"({"server":{"url":null}})", "ERR invalid type: null, expected a string at line 1 column 21",
     "ERR invalid type: null, expected a string"},
    {R"({"server":null})",
     "ERR invalid type: null, expected struct ServerSettings at line 1 column 14",
     "ERR invalid type: null, expected struct ServerSettings"},
    {R"({"tts":"alloy"})",
     R"(ERR invalid type: string "alloy", expected struct TtsSettings at line 1 column 14)",
     R"(ERR invalid type: string "alloy", expected struct TtsSettings)"},
    {R"({"wake_enabled":"true"})",
     R"(ERR invalid type: string "true", expected a boolean at line 1 column 22)",
     R"(ERR invalid type: string "true", expected a boolean)"},
    // a key twice: only text can hold it
    {R"({"language":"de","language":"en"})", "ERR duplicate field `language` at line 1 column 27",
     DEFAULTS_WITH("en", DEFAULT_SERVER, DEFAULT_TTS, "false")},
    {R"({"tts":{"speed":120,"speed":130}})", "ERR duplicate field `speed` at line 1 column 27",
     DEFAULTS_WITH("de", DEFAULT_SERVER,
                   R"({"url":"","model":"tts-1","voice":"alloy","speed":130})", "false")},
    // array forms: short arrays take defaults, overlong ones fail
    {R"(["en"])", DEFAULTS_WITH("en", DEFAULT_SERVER, DEFAULT_TTS, "false"),
     DEFAULTS_WITH("en", DEFAULT_SERVER, DEFAULT_TTS, "false")},
    {R"(["auto",["http://a"],["http://b","m","v",120],true])",
     DEFAULTS_WITH("auto", R"({"url":"http://a","model":"whisper-1"})",
                   R"({"url":"http://b","model":"m","voice":"v","speed":120})", "true"),
     DEFAULTS_WITH("auto", R"({"url":"http://a","model":"whisper-1"})",
                   R"({"url":"http://b","model":"m","voice":"v","speed":120})", "true")},
    {R"(["en",{},{},false,1])", "ERR trailing characters at line 1 column 19",
     "ERR invalid length 5, expected fewer elements in array"},
    {R"(["en",{},{},false,])", "ERR trailing comma at line 1 column 19",
     "PARSE trailing comma at line 1 column 19"},
    {R"({"server":["u","m","x"]})", "ERR trailing characters at line 1 column 20",
     "ERR invalid length 3, expected fewer elements in array"},
    {R"([null])", "ERR expected value at line 1 column 2",
     "ERR invalid type: null, expected variant identifier"},
    // neither object nor array
    {"null", "ERR invalid type: null, expected struct SpeechSettings at line 1 column 4",
     "ERR invalid type: null, expected struct SpeechSettings"},
    {R"("de")",
     R"(ERR invalid type: string "de", expected struct SpeechSettings at line 1 column 4)",
     R"(ERR invalid type: string "de", expected struct SpeechSettings)"},
    {"", "ERR EOF while parsing a value at line 1 column 0",
     "PARSE EOF while parsing a value at line 1 column 0"},
    {"{} x", "ERR trailing characters at line 1 column 4",
     "PARSE trailing characters at line 1 column 4"},
};

// The record type is named explicitly because the rows hold only text and say nothing of what they
// are read into.
TEST(SpeechSettings, BothReaders) {
  check_both_readers<SpeechSettings>(kSpeechRows);
}

// States the defaults field by field, apart from the table's macros, so a changed default has to
// be changed in both places.
TEST(SpeechSettings, DefaultRecord) {
  const SpeechSettings d;
  EXPECT_EQ(d.language, Language::kDe);
  EXPECT_EQ(d.server.url, "");
  EXPECT_EQ(d.server.model, "whisper-1");
  EXPECT_EQ(d.tts.url, "");
  EXPECT_EQ(d.tts.model, "tts-1");
  EXPECT_EQ(d.tts.voice, "alloy");
  EXPECT_EQ(d.tts.speed, 100);
  EXPECT_FALSE(d.wake_enabled);
  // A record built in code and one read from an empty object must agree; otherwise an absent key
  // would mean something other than an untouched field.
  EXPECT_EQ(*json::from_text<SpeechSettings>("{}"), d);
}

// The layout uses two spaces per level, one member per line, a space after each colon and no line
// break after the last brace. Members keep the record's own order, as in the compact form.
TEST(SpeechSettings, IndentedWriterGivesTheFileLayout) {
  EXPECT_EQ(json::to_text(SpeechSettings{}, json::Layout::kIndented),
            "{\n"
            "  \"language\": \"de\",\n"
            "  \"server\": {\n"
            "    \"url\": \"\",\n"
            "    \"model\": \"whisper-1\"\n"
            "  },\n"
            "  \"tts\": {\n"
            "    \"url\": \"\",\n"
            "    \"model\": \"tts-1\",\n"
            "    \"voice\": \"alloy\",\n"
            "    \"speed\": 100\n"
            "  },\n"
            "  \"wake_enabled\": false\n"
            "}");
}

// Every field differs from its default, so a writer or reader that drops one cannot pass by having
// the default filled in. The quote in the model and the line break in the voice force escaping in
// every text form.
SpeechSettings sample() {
  SpeechSettings s;
  s.language = Language::kAuto;
  s.server = {"https://stt.example/v1/", "large-v3 \"de\""};
  s.tts = {"http://127.0.0.1:5002", "piper", "thorsten\n", 175};
  s.wake_enabled = true;
  return s;
}

// Compares the same record written directly and by way of a value. The direct writer follows the
// record's order, url before model; the value sorts its keys, so tts becomes model, speed, url,
// voice. The outer keys look alike in both only because their order is already alphabetical.
TEST(SpeechSettings, CompactAndValueWriters) {
  EXPECT_EQ(
      json::to_text(sample()),
      R"({"language":"auto","server":{"url":"https://stt.example/v1/","model":"large-v3 \"de\""},)"
      R"("tts":{"url":"http://127.0.0.1:5002","model":"piper","voice":"thorsten\n","speed":175},)"
      R"("wake_enabled":true})");
  // As a value the nested members come in key order.
  EXPECT_EQ(
      json::to_text(json::to_value(sample())),
      R"({"language":"auto","server":{"model":"large-v3 \"de\"","url":"https://stt.example/v1/"},)"
      R"("tts":{"model":"piper","speed":175,"url":"http://127.0.0.1:5002","voice":"thorsten\n"},)"
      R"("wake_enabled":true})");
}

// Crosses the writers with the readers: both text layouts go through the text reader and through
// parse plus the value reader, then the value form goes through each.
TEST(SpeechSettings, EveryWriterReadsBack) {
  const SpeechSettings s = sample();
  for (json::Layout layout : {json::Layout::kCompact, json::Layout::kIndented}) {
    const std::string text = json::to_text(s, layout);
    // The text is added to the failure message, since layout is not otherwise shown when a
    // comparison fails inside the loop.
    EXPECT_EQ(json::from_text<SpeechSettings>(text), s) << text;
    EXPECT_EQ(json::from_value<SpeechSettings>(*json::parse(text)), s) << text;
  }
  EXPECT_EQ(json::from_value<SpeechSettings>(json::to_value(s)), s);
  // This text has its nested keys sorted, so it also shows that the text reader finds members by
  // name and not by their place.
  EXPECT_EQ(json::from_text<SpeechSettings>(json::to_text(json::to_value(s))), s);
}

// Unknown keys are lost on the way through: old and tts.pitch are read without complaint but have
// no field to live in, so writing the record again leaves them out. The rest of tts still takes
// its defaults, because pitch sets none of them.
TEST(SpeechSettings, SkippedKeysAreNotWrittenAgain) {
  auto s = json::from_text<SpeechSettings>(R"({"old":[1,2],"language":"en","tts":{"pitch":3}})");
  // Stops the case here on a failed read, since the next step takes the record out of the result.
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(
      json::to_text(*s),
      R"({"language":"en","server":{"url":"","model":"whisper-1"},)"
      R"("tts":{"url":"","model":"tts-1","voice":"alloy","speed":100},"wake_enabled":false})");
}

// These are the same exact, lower-case texts that the readers accept; a change on one side only
// would make written settings unreadable.
TEST(SpeechSettings, LanguageTexts) {
  EXPECT_EQ(language_text(Language::kDe), "de");
  EXPECT_EQ(language_text(Language::kEn), "en");
  EXPECT_EQ(language_text(Language::kAuto), "auto");
}

// The original is changed only after the copy is made, once by assigning and once by clearing a
// string in a nested record. The copy must keep the old texts, so it may not share storage with
// the original at either place.
TEST(SpeechSettings, CloneIsIndependent) {
  SpeechSettings original = sample();
  SpeechSettings copy = clone_speech_settings(original);
  EXPECT_EQ(copy, original);
  original.tts.voice = "nova";
  original.server.url.clear();
  EXPECT_EQ(copy.tts.voice, "thorsten\n");
  EXPECT_EQ(copy.server.url, "https://stt.example/v1/");
}

// The argument arrives as a parsed value, so a refusal carries the value reader's bare message: no
// line and column, and no prefix added by the helper. Absent keys are allowed here too, as the
// first input shows by giving only a language and a speed.
TEST(SpeechSettings, ArgumentReaderGivesTheReadersMessage) {
  auto ok = arg_speech_settings(*json::parse(R"({"language":"en","tts":{"speed":90}})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->language, Language::kEn);
  EXPECT_EQ(ok->tts.speed, 90);
  // A fraction is refused and not rounded, so 100.5 never becomes 100 or 101.
  auto bad = arg_speech_settings(*json::parse(R"({"tts":{"speed":100.5}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: floating point `100.5`, expected u16");
}

}  // namespace
}  // namespace velka::records
