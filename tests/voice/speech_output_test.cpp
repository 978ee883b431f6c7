// Speech output against the fake speech server: the endpoint rule, the whole
// file with its checks, and the streamed lines as the reader takes them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "support/speech_server.hpp"
#include "voice/speech/stream.hpp"
#include "voice/speech/tts.hpp"

namespace velka::voice {
namespace {

using namespace std::chrono_literals;

// One server for the whole test program, started on first use. Its log and script outlive a test,
// so a test that reads the log or counts on a certain answer calls reset() first.
testing::SpeechServer& server() {
  static testing::SpeechServer s;
  return s;
}

// Folds success and failure into one text, so a single comparison checks both: an unexpected
// success shows up as "ok audio/mpeg" where an error text was wanted.
std::string error_of(const Result<records::TtsAudio>& r) {
  return r ? "ok " + r->mime_type : r.error();
}

// The path goes behind the fake server's address. With "" the bare address is left, which the
// endpoint rule extends to /v1/audio/speech. Speed is in percent: 100 is sent as 1.0.
records::TtsSettings tts(const std::string& path, std::string model = "tts-1",
                         std::string voice = "alloy", uint16_t speed = 100) {
  return {server().base() + path, std::move(model), std::move(voice), speed};
}

// The index counts requests since the last reset(), beginning at 0.
std::string sent_body(std::size_t index = 0) {
  return *server().log().as_array().at(index).find("body")->get_string();
}

TEST(TtsEndpoint, AddressesGiveTheirEndpoints) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://h/v1", "http://h/v1/audio/speech"},
      {"  http://h/v1/audio/speech/ ", "http://h/v1/audio/speech"},
      {"http://h/v1/tts", "http://h/v1/tts"},
      {"https://H:8/x/audio/speech", "https://H:8/x/audio/speech"},
      {"http://h", "http://h/v1/audio/speech"},
      {"HTTP://h//", "HTTP://h/v1/audio/speech"},
      {"ftp://h", "Ungültige Server-URL für die Sprachausgabe."},
      {"http://:80", "Ungültige Server-URL für die Sprachausgabe."},
      {"file:///v1", "Ungültige Server-URL für die Sprachausgabe."},
      {"   ", "Bitte eine Server-URL für die Sprachausgabe eintragen."},
      {" // ", "Bitte eine Server-URL für die Sprachausgabe eintragen."},
  };
  for (const auto& c : cases) {
    auto got = tts_endpoint_url(c.url);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.url;
  }
}

TEST(TtsFile, SendsTheRequestOfItsEndpoint) {
  server().reset();
  // Key and text carry blanks on purpose: the header and body below must show them trimmed.
  EXPECT_EQ(error_of(synthesize_speech(tts("/v1"), std::string(" sk-1 "), "  Hallo ", 10s)),
            "ok audio/mpeg");
  // Compared as text, not as parsed JSON, so the order of the fields and the form of the numbers
  // count too.
  EXPECT_EQ(
      sent_body(0),
      R"({"input":"Hallo","model":"tts-1","response_format":"mp3","speed":1.0,"voice":"alloy"})");
  auto first = server().log().as_array()[0];
  EXPECT_EQ(*first.find("url")->get_string(), "/v1/audio/speech");
  EXPECT_EQ(*first.find("headers")->find("authorization")->get_string(), "Bearer sk-1");
  EXPECT_EQ(*first.find("headers")->find("content-type")->get_string(), "application/json");

  // The other endpoint takes an empty model, which the next test shows refused for /audio/speech,
  // and it asks for WAV instead of MP3.
  EXPECT_EQ(
      error_of(synthesize_speech(tts("/v1/tts", "", " alloy ", 110), std::nullopt, "Hallo", 10s)),
      "ok audio/wav");
  // 110 percent becomes 1.1 as a 32-bit float; written out with the digits of a double, that is
  // 1.100000023841858.
  EXPECT_EQ(
      sent_body(1),
      R"({"input":"Hallo","response_format":"wav","speed":1.100000023841858,"voice":"alloy"})");
  // Without a key the header is absent altogether, not sent empty.
  EXPECT_EQ(server().log().as_array()[1].find("headers")->find("authorization"), nullptr);
}

TEST(TtsFile, RefusesBadInputBeforeAnyRequest) {
  server().reset();
  // Each "ä" takes two bytes in UTF-8, so this text has 4096 characters but 8192 bytes. It tells a
  // limit on characters from one on bytes: as it stands it is accepted further down, with one more
  // letter it is refused.
  const std::string letters4096 = [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += "ä";
    return s;
  }();
  // Each row breaks one rule and keeps the rest valid. Speeds 49 and 201 lie just outside the
  // range; the two calls at the end of the test use 50 and 200, which are still allowed.
  struct Case {
    records::TtsSettings settings;
    std::string text;
    const char* want;
  } cases[] = {
      {tts(""), "  ", "Bitte einen Text zum Vorlesen eingeben."},
      {tts(""), letters4096 + "ä", "Der Vorlesetext ist zu lang (maximal 4096 Zeichen)."},
      {tts("", " "), "Hallo", "Bitte Modell und Stimme eintragen."},
      {tts("/v1/tts", "tts-1", ""), "Hallo", "Bitte Modell und Stimme eintragen."},
      {tts("", "tts-1", "alloy", 49), "Hallo",
       "Die Sprechgeschwindigkeit muss zwischen 50 und 200 % liegen."},
      {tts("", "tts-1", "alloy", 201), "Hallo",
       "Die Sprechgeschwindigkeit muss zwischen 50 und 200 % liegen."},
      {{"ftp://h", "tts-1", "alloy", 100}, "Hallo", "Ungültige Server-URL für die Sprachausgabe."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(synthesize_speech(c.settings, "k", c.text, 10s)), c.want);
  // Nothing resets the log inside the loop, so this one check covers all the rows.
  EXPECT_TRUE(server().log().as_array().empty());
  EXPECT_EQ(error_of(synthesize_speech(tts("", "tts-1", "alloy", 50), {}, letters4096, 10s)),
            "ok audio/mpeg");
  EXPECT_EQ(error_of(synthesize_speech(tts("", "tts-1", "alloy", 200), {}, "x", 10s)),
            "ok audio/mpeg");
}

TEST(TtsFile, ChecksWhatComesBack) {
  const std::string big(8388608, '\xFF');
  // The size limit is 8 MiB, or 8388608 bytes. Two bytes from the base64 piece plus 8388606
  // repeated ones meet it exactly and pass; "ID3" plus the same run is one byte over. A length
  // announced as too big has its own text, apart from one found while reading. The time limit also
  // has two texts: one when no response head comes, another when the body stalls after it has
  // begun.
  struct Case {
    const char* path;
    std::string script;
    const char* want;
    // Rows that stall on purpose shorten this, since they always use up their whole wait.
    std::chrono::milliseconds wait = 10s;
  } cases[] = {
      {"", R"([{"parts":[{"b64":"/+A="}]}])", "ok audio/mpeg"},
      {"", R"([{"parts":["RIFF1234WAVE"]}])", "Der Server hat keine MP3-Datei zurückgegeben."},
      {"/v1/tts", R"([{"parts":["<html>"]}])", "Der Server hat keine WAV-Datei zurückgegeben."},
      {"", R"([{"parts":[{"b64":"/+A="},{"repeat":"a","times":8388606}]}])", "ok audio/mpeg"},
      {"", R"([{"length":8388609,"parts":["ID3"]}])", "Die Audioantwort ist zu groß."},
      {"", R"([{"parts":["ID3",{"repeat":"a","times":8388606}]}])",
       "Die Audioantwort ist leer oder zu groß."},
      {"", R"([{"parts":[]}])", "Die Audioantwort ist leer oder zu groß."},
      {"", R"([{"status":401}])", "Der API-Schlüssel für die Sprachausgabe wurde abgelehnt."},
      {"", R"([{"status":403}])", "Der API-Schlüssel für die Sprachausgabe wurde abgelehnt."},
      {"", R"([{"status":404}])", "Der Sprachausgabe-Endpunkt wurde nicht gefunden."},
      {"", R"([{"status":500}])", "Sprachausgabe-Server meldet Fehler 500."},
      {"", R"([{"status":302,"headers":{"location":"/v1/tts"}}])",
       "Sprachausgabe-Server meldet Fehler 302."},
      {"", R"([{"noHead":true}])", "Die Sprachausgabe hat zu lange gedauert.", 1s},
      {"", R"([{"parts":["ID3",{"hold":true}]}])", "Die Audioantwort konnte nicht gelesen werden.",
       1s},
  };
  for (const auto& c : cases) {
    server().reset();
    server().script(c.script);
    EXPECT_EQ(error_of(synthesize_speech(tts(c.path), std::nullopt, "Hallo", c.wait)), c.want)
        << c.script;
  }
}

TEST(TtsFile, AClosedPortIsUnreachable) {
  std::string url;
  {
    // The server lives only inside this block, while the url outlives it and then names a port
    // where it no longer listens.
    testing::SpeechServer gone;
    url = gone.base();
  }
  EXPECT_EQ(error_of(synthesize_speech({url, "tts-1", "alloy", 100}, std::nullopt, "Hallo", 10s)),
            "Der Sprachausgabe-Server ist nicht erreichbar.");
}

// A server that speaks no TLS to an https address: the request fails with
// its text, like any other failure of the request itself.
TEST(TtsFile, AFailedTlsHandshakeIsAFailedRequest) {
  std::string url = server().base();
  ASSERT_EQ(url.rfind("http://", 0), 0u) << url;
  url.replace(0, 4, "https");
  std::string error = error_of(
      synthesize_speech({url + "/v1/tts", "tts-1", "alloy", 100}, std::nullopt, "Hallo", 10s));
  // Only the beginning is compared, as the rest describes the handshake failure itself and is not
  // fixed by this test.
  EXPECT_EQ(error.rfind("Sprachausgabe fehlgeschlagen: ", 0), 0u) << error;
}

// A stream into a list of channel messages.
struct Streamed {
  // Each chunk as JSON text, in the order it was sent, so that tests compare field names and order
  // as well as values.
  std::vector<std::string> messages;
  std::string result;
};

// Runs one stream of the text "Hallo" from a fresh server state and collects what reaches the
// sink. An empty script leaves the server to its default answer.
Streamed stream(const records::TtsSettings& settings, const std::string& script,
                std::chrono::milliseconds wait = 10s) {
  server().reset();
  if (!script.empty()) server().script(script);
  Streamed out;
  // The counter holds the same 1 that is passed right after it; the direct calls of stream_tts
  // further down keep the two equal as well.
  std::atomic<uint64_t> counter{1};
  uint64_t chunks = 0;
  // The sink writes to a local through a reference, so it must not be called once stream_tts has
  // returned.
  ChunkSink send = [&](const records::TtsChunk& chunk) -> Result<void> {
    out.messages.push_back(json::to_text(chunk));
    return {};
  };
  auto r = stream_tts(settings, std::nullopt, "Hallo", send, counter, 1, chunks, wait);
  out.result = r ? "ok" : r.error();
  return out;
}

TEST(TtsStream, SendsItsRequestAndForwardsEachBlock) {
  // The blank voice is trimmed and sent as "", where the whole-file request refuses an empty
  // voice. The model is set here but does not appear in the streaming body.
  auto s = stream(tts("/v1/tts", "tts-1", "  "), "");
  EXPECT_EQ(s.result, "ok");
  EXPECT_EQ(sent_body(), R"({"input":"Hallo","speed":1.0,"stream":true,"voice":""})");
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0], R"({"text":"Hal","audio_b64":"AAA=","done":false})");
}

TEST(TtsStream, ReadsTheLinesOfAnyForm) {
  // data: with and without a space, CRLF, comments, other fields, empty
  // lines, and a line split over two pieces; a block without text.
  auto s = stream(
      tts("/v1/tts"),
      R"([{"parts":[": hi\r\n","event: audio\r\n","\r\n","data:{\"text\":\"a\",\"audio_b64\":\"QQ==\"}\r\n",)"
      R"("data: {\"text\":\"b\",\"au","dio_b64\":\"Qg==\"}\n","data:   \n","data: {\"text\":1,\"audio_b64\":\"\"}\n",)"
      R"("data: [DONE]\n"]}])");
  EXPECT_EQ(s.result, "ok");
  // Of all the lines only three are blocks; the blank data line is skipped without an error. In
  // the last block the text is a number and becomes "", and the audio is an empty string, which
  // still counts as a block. ASSERT guards the indexing below.
  ASSERT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(s.messages[0], R"({"text":"a","audio_b64":"QQ==","done":false})");
  EXPECT_EQ(s.messages[1], R"({"text":"b","audio_b64":"Qg==","done":false})");
  EXPECT_EQ(s.messages[2], R"({"text":"","audio_b64":"","done":false})");
}

TEST(TtsStream, FailuresHaveTheirTexts) {
  // One complete data line with its JSON quotes, ready to be spliced into a list of parts.
  const std::string block = R"("data: {\"text\":\"a\",\"audio_b64\":\"QQ==\"}\n")";
  // Cases that are not about the time limit get a generous one, so that a
  // busy machine does not count as a stalled server.
  struct Case {
    std::string script;
    const char* want;
    // Messages that still reach the sink before the failure; an error does not take them back. In
    // the size row the audio texts have 4 and 12582909 characters: the second alone is under 12
    // MiB (12582912), both together are one over, and the first has been forwarded by then.
    std::size_t blocks;
    std::chrono::milliseconds wait = 10s;
  } cases[] = {
      {R"([{"parts":["data: [DONE]\n"]}])", "Der Server hat keine Audiodaten geliefert.", 0},
      {"[{\"parts\":[" + block + "," + block + "]}]",
       "Der Server hat den Stream ohne Abschluss beendet.", 2},
      {R"([{"status":500}])", "die Sprachausgabe: Server-Fehler 500.", 0},
      {R"([{"status":401}])", "Der API-Schlüssel für die Sprachausgabe wurde abgelehnt.", 0},
      {R"([{"status":404}])", "Der Streaming-Endpunkt für die Sprachausgabe wurde nicht gefunden.",
       0},
      {R"([{"parts":["data: {nope\n"]}])", "Ungültige Streaming-Antwort des Servers.", 0},
      {R"([{"parts":["data: {\"text\":\"a\"}\n"]}])", "Audioblock fehlt in der Streaming-Antwort.",
       0},
      {R"([{"parts":["data: {\"audio_b64\":",{"repeat":"\"AAAA\"","times":1},"}\n",)"
       R"("data: {\"audio_b64\":\"",{"repeat":"A","times":12582909},"\"}\n"]}])",
       "Die Audioantwort ist zu groß.", 1},
      {"[{\"parts\":[" + block + R"(,{"pauseMs":2000},"data: [DONE]\n"]}])",
       "Der Audio-Stream wurde unterbrochen.", 1, 1s},
      {"[{\"parts\":[" + block + R"(,{"b64":"ZGF0YTog/w=="},"\n"]}])",
       "Der Audio-Stream wurde unterbrochen.", 1},
      // A line that never ends may not grow without bound.
      {R"([{"parts":["data: ",{"repeat":"x","times":16777300},{"hold":true}]}])",
       "Der Audio-Stream wurde unterbrochen.", 0},
      {R"([{"noHead":true}])", "Die Sprachausgabe hat zu lange gedauert.", 0, 1s},
  };
  for (const auto& c : cases) {
    auto s = stream(tts("/v1/tts"), c.script, c.wait);
    EXPECT_EQ(s.result, c.want) << c.script.substr(0, 200);
    EXPECT_EQ(s.messages.size(), c.blocks) << c.script.substr(0, 200);
  }
}

TEST(TtsStream, BlocksKeepComingUnderTheLimit) {
  std::string parts;
  // Ten pauses of 300 ms make about 3 s, well over the limit of 1 s, yet no single gap reaches it.
  // The limit must therefore run anew as data arrives and not cover the stream as a whole.
  for (int i = 0; i < 10; ++i) {
    parts += R"({"pauseMs":300},"data: {\"text\":\"a\",\"audio_b64\":\"QQ==\"}\n",)";
  }
  // The parts end in a comma, so the closing [DONE] piece has to follow them to keep the script
  // valid JSON.
  auto s = stream(tts("/v1/tts"), "[{\"parts\":[" + parts + "\"data: [DONE]\\n\"]}]", 1s);
  EXPECT_EQ(s.result, "ok");
  EXPECT_EQ(s.messages.size(), 10u);
}

TEST(TtsStream, RefusesBeforeAnyRequest) {
  // The first address is a valid one, but it resolves to /v1/audio/speech, which does not stream.
  struct Case {
    records::TtsSettings settings;
    const char* want;
  } cases[] = {
      {tts("/v1"), "Streaming benötigt einen /v1/tts-Endpunkt."},
      {tts("/v1/tts", "m", "v", 49), "Ungültige Sprechgeschwindigkeit."},
      {{"ftp://h/v1/tts", "m", "v", 100}, "Ungültige Server-URL für die Sprachausgabe."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream(c.settings, "").result, c.want);
    // stream() resets the server at its start, so an empty log here speaks for this row alone.
    EXPECT_TRUE(server().log().as_array().empty()) << c.want;
  }
  server().reset();
  std::atomic<uint64_t> counter{1};
  uint64_t chunks = 0;
  // Called directly because stream() always sends "Hallo". Three blanks count as an empty text.
  auto blank = stream_tts(
      tts("/v1/tts"), std::nullopt, "   ",
      [](const records::TtsChunk&) -> Result<void> { return {}; }, counter, 1, chunks, 10s);
  EXPECT_EQ(blank.error(), "Der Vorlesetext ist leer oder zu lang (maximal 4096 Zeichen).");
  EXPECT_TRUE(server().log().as_array().empty());
}

TEST(TtsStream, AGonePageEndsTheStream) {
  server().reset();
  std::atomic<uint64_t> counter{1};
  uint64_t chunks = 0;
  // The sink refuses the first block, as it would when nobody takes the messages any more. Its
  // error text ends up behind the prefix of the stream's own error.
  auto r = stream_tts(
      tts("/v1/tts"), std::nullopt, "Hallo",
      [](const records::TtsChunk&) -> Result<void> { return fail("weg"); }, counter, 1, chunks,
      10s);
  EXPECT_EQ(r.error(), "Audio-Übertragung fehlgeschlagen: weg");
  // A block counts only once it is delivered, so the failed one leaves the count at 0.
  EXPECT_EQ(chunks, 0u);
}

TEST(TtsStream, AClosedPortFailsTheRequest) {
  std::string url;
  {
    testing::SpeechServer gone;
    url = gone.base();
  }
  // An empty model is no obstacle to streaming, so the closed port is what fails. The whole-file
  // request has a fixed text for this; here only the common beginning is certain.
  auto s = stream({url + "/v1/tts", "", "alloy", 100}, "");
  EXPECT_EQ(s.result.rfind("Sprachausgabe fehlgeschlagen: ", 0), 0u) << s.result;
}

}  // namespace
}  // namespace velka::voice
