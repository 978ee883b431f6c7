// Speech recognition below the commands: the recognition stream's reader
// against the fake speech server (lines, limits, the sink), the size bounds
// of a recording, the server test's words and score, and the recording the
// program carries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/speech_server.hpp"
#include "voice/speech/speech_test.hpp"
#include "voice/speech/transcribe.hpp"

namespace velka::voice {
namespace {

using namespace std::chrono_literals;

testing::SpeechServer& server() {
  static testing::SpeechServer s;
  return s;
}

records::ServerSettings settings(std::string path = "") {
  return {server().base() + path, "whisper-1"};
}

struct Streamed {
  std::vector<std::string> deltas;
  std::string result;
};

Streamed stream(const std::string& script, std::chrono::milliseconds wait = 10s,
                std::optional<std::size_t> fail_at = std::nullopt) {
  server().reset();
  if (!script.empty()) server().script(script);
  Streamed out;
  DeltaSink sink = [&](std::string_view delta) -> Result<void> {
    if (fail_at && out.deltas.size() == *fail_at) return fail("Live-Anzeige fehlgeschlagen: weg");
    out.deltas.emplace_back(delta);
    return {};
  };
  auto r = transcribe_streaming(settings(), records::Language::kDe, std::nullopt, "RIFF",
                                "audio/wav", sink, wait);
  out.result = r ? "ok " + *r : r.error();
  return out;
}

std::string delta_line(const std::string& content) {
  return R"(data: {"choices":[{"delta":{"content":")" + content + "\"}}]}\n";
}

// A script whose one answer sends these body parts.
std::string answer_of(const std::vector<std::string>& parts) {
  std::string script = R"([{"parts":[)";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) script += ",";
    script += parts[i].starts_with("{") ? parts[i] : json::to_text(json::Value(parts[i]));
  }
  return script + "]}]";
}

TEST(TranscriptStream, LinesAndLimits) {
  const std::string mib(1u << 20, 'x');
  struct Case {
    std::vector<std::string> parts;
    const char* want;
    std::vector<std::string> deltas;
  } cases[] = {
      // A line of exactly 1 MiB is kept; one byte more ends the stream.
      {{": " + mib.substr(2) + "\r\n", delta_line("a"), "data: [DONE]\n"}, "ok a", {"a"}},
      {{": " + mib.substr(1) + "\n", delta_line("a"), "data: [DONE]\n"},
       "Der Audio-Stream wurde unterbrochen.",
       {}},
      // Also when its end never comes.
      {{delta_line("a"), "data: " + mib.substr(5), R"({"hold":true})"},
       "Der Audio-Stream wurde unterbrochen.",
       {"a"}},
      // Split over pieces, with CR LF and a last line without its end.
      {{"data: {\"choices\":[{\"delta\":{\"con", "tent\":\"a\"}}]}\r\n", "data: [DONE]"},
       "ok a",
       {"a"}},
      {{delta_line("a"), R"({"b64":"ZGF0YTog/wo="})", "data: [DONE]\n"},  // "data: \xff"
       "Der Audio-Stream wurde unterbrochen.",
       {"a"}},
      {{"data: {nope\n"}, "Ungültige Streaming-Antwort des Servers.", {}},
      {{": comment\n", "event: delta\n", "data:\n", "data:   \n", "DATA: [DONE]\n", delta_line("b"),
        "data:[DONE]\n"},
       "ok b",
       {"b"}},
  };
  for (const auto& c : cases) {
    auto s = stream(answer_of(c.parts));
    EXPECT_EQ(s.result, c.want) << c.parts[0].substr(0, 60);
    EXPECT_EQ(s.deltas, c.deltas) << c.parts[0].substr(0, 60);
  }
}

TEST(TranscriptStream, ASinkFailureEndsTheReading) {
  auto s = stream(answer_of({delta_line("a"), delta_line("b"), "data: [DONE]\n"}), 10s, 1);
  EXPECT_EQ(s.result, "Live-Anzeige fehlgeschlagen: weg");
  EXPECT_EQ(s.deltas, std::vector<std::string>{"a"});
}

TEST(Recording, SizeBoundsHoldBeforeAnyTraffic) {
  const std::string full(kMaxRecordingBytes, '\x7f');
  const std::string over(kMaxRecordingBytes + 1, '\x7f');
  auto sink = [](std::string_view) -> Result<void> { return {}; };
  struct Case {
    const std::string* recording;
    bool streamed;
    const char* want;
  } cases[] = {
      {&over, false, "Die Aufnahme ist zu groß (maximal 16 MB)."},
      {&over, true, "Die Aufnahme ist leer oder zu groß."},
      {nullptr, false, "Die Aufnahme ist leer."},
      {nullptr, true, "Die Aufnahme ist leer oder zu groß."},
      {&full, false, "ok Hallo Velka, wie wird das Wetter morgen?"},
      {&full, true, "ok Hallo Velka, wie wird das Wetter morgen?"},
  };
  for (const auto& c : cases) {
    server().reset();
    std::string_view recording = c.recording ? std::string_view(*c.recording) : "";
    auto r = c.streamed ? transcribe_streaming(settings(), records::Language::kDe, std::nullopt,
                                               recording, "audio/wav", sink, 10s)
                        : transcribe_recording(settings(), records::Language::kDe, std::nullopt,
                                               recording, "audio/wav", 10s);
    EXPECT_EQ(r ? "ok " + *r : r.error(), c.want);
    auto log = server().log().as_array();
    if (c.recording == &full) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].find("parts")->as_array()[0].find("bytes")->get_u64(), kMaxRecordingBytes);
    } else {
      EXPECT_TRUE(log.empty()) << c.want;
    }
  }
}

TEST(SpeechTestWords, NormalizedWords) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"Hallo Velka, wie wird das Wetter morgen?",
       {"hallo", "velka", "wie", "wird", "das", "wetter", "morgen"}},
      {"ÄRGER, 2x!", {"ärger", "2x"}},
      {"Größe\tÜBER—öde", {"größe", "über", "öde"}},
      {"ẞ ΟΔΟΣ.", {"ß", "οδος"}},
      {"  ...  ", {}},
      {"½ Ⅻ", {"½", "ⅻ"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_words(c.text), c.words) << c.text;
}

TEST(SpeechTestWords, AtLeastSevenOfTenWordsMatch) {
  struct Case {
    const char* transcript;
    bool matches;
  } cases[] = {
      {"Hallo Velka, wie wird das Wetter morgen?", true},
      {"Hallo Felka, wie wird das Wetter morgen?", true},    // 6 of 7
      {"Hallo Felka, wie wird das Fetter morgen?", true},    // 5 of 7
      {"Hallo Felka, wie wird das Fetter Morgan?", false},   // 4 of 7
      {"MORGEN wetter: das wird wie Velka hallo!!", true},   // another order
      {"hallo hallo hallo hallo hallo hallo hallo", false},  // repetitions count once
      {"   ", false},
  };
  for (const auto& c : cases) {
    auto result = score_speech_test(c.transcript, 7);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.matches, c.matches) << c.transcript;
    EXPECT_EQ(result.transcribe_ms, 7u);
  }
  EXPECT_EQ(records::speech_test_result_to_value(score_speech_test("  Hallo  ", 12)),
            R"({"ok":true,"text":"Hallo","matches":false,"load_ms":null,"transcribe_ms":12,)"
            R"("message":null})");
}

uint32_t le32(std::string_view bytes, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}
uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1])
                                                                     << 8);
}

TEST(SpeechTestSample, IsTheWavFileOfItsLayout) {
  std::string_view wav = speech_test_sample();
  ASSERT_EQ(wav.size(), 119086u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(wav, 4), 119078u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 16), 18u);
  EXPECT_EQ(le16(wav, 20), 1);  // PCM
  EXPECT_EQ(le16(wav, 22), 1);  // channels
  EXPECT_EQ(le32(wav, 24), 16000u);
  EXPECT_EQ(le32(wav, 28), 32000u);
  EXPECT_EQ(le16(wav, 32), 2);   // block size
  EXPECT_EQ(le16(wav, 34), 16);  // bits per sample
  EXPECT_EQ(le16(wav, 36), 0);   // extension size
  EXPECT_EQ(wav.substr(38, 4), "data");
  EXPECT_EQ(le32(wav, 42), 119040u);
  // Not silence: the sentence is in there.
  int loud = 0;
  for (std::size_t at = 46; at + 1 < wav.size(); at += 2) {
    auto sample = static_cast<int16_t>(le16(wav, at));
    if (sample > 3000 || sample < -3000) ++loud;
  }
  EXPECT_GT(loud, 1000);
}

}  // namespace
}  // namespace velka::voice
