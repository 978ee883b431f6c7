// The streamed speech output through the program: the messages on the page's
// channel, a newer stream stopping an older one, and the stop command.
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/headless_velka.hpp"
#include "support/speech_server.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

// A JSON string literal with its quotes and escapes, ready to be put into the text of a server
// script. Decoded, it is one event line with a text and a piece of audio.
constexpr const char* kBlock = R"("data: {\"text\":\"Hal\",\"audio_b64\":\"AAA=\"}\n")";
constexpr const char* kBlockMessage = R"({"text":"Hal","audio_b64":"AAA=","done":false})";
constexpr const char* kClosing = R"({"text":"","audio_b64":"","done":true})";

struct StreamProgram {
  StreamProgram()
      : velka([this] {
          auto env = home.env();
          env["VELKA_TEST_HOOKS"] = "1";
          env["VELKA_TEST_SPEECH_WAIT_MS"] = "10000";
          // No keyring: the origin file is missing, so no key is looked up.
          env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
          return env;
        }()) {
    auto settings = *json::parse(R"({"tts":{"url":")" + server.base() + R"(/v1/tts"}})");
    // EXPECT and not ASSERT, because gtest's fatal checks cannot be used in a constructor.
    EXPECT_EQ(
        velka.call("speech_settings_set", json::Value::object({{"settings", settings}})).ok_text(),
        "null");
  }

  // Starts a stream on channel `channel` with call id `id`, without waiting.
  void start(int id, int channel) {
    // The reply to a stream comes when it has ended, so waiting here would keep the test from
    // opening the gate at which the stream is held.
    velka.send_line(json::to_text(json::Value::object(
        {{"id", id},
         {"label", "main"},
         {"cmd", "speech_tts_stream"},
         {"args", json::Value::object({{"text", "Hallo"},
                                       {"onChunk", "__CHANNEL__:" + std::to_string(channel)}})}})));
  }
  // The next message on the channel, as written.
  std::string message(int channel) {
    auto line = velka.wait_for([channel](const json::Value& v) {
      return v.find("channel") && v.find("channel")->get_i64() == channel;
    });
    if (!line) return "none";
    auto at = line->raw.find("\"payload\":");
    // Cut from the raw line to keep the payload as written. The searched text has 10 characters
    // and the eleventh taken off is the closing brace, so the payload must be the line's last
    // member.
    return line->raw.substr(at + 10, line->raw.size() - at - 11);
  }
  std::string reply(int id) {
    auto line = velka.wait_for(
        [id](const json::Value& v) { return v.find("id") && v.find("id")->get_i64() == id; });
    if (!line) return "none";
    return line->find("ok") ? line->ok_text() : "error: " + line->error();
  }
  bool more_on(int channel) {
    // A wait of zero looks at what is there already, so callers ask after the stream's reply has
    // come.
    return velka
        .wait_for(
            [channel](const json::Value& v) {
              return v.find("channel") && v.find("channel")->get_i64() == channel;
            },
            std::chrono::milliseconds(0))
        .has_value();
  }

  // The order matters: building velka reads home, so home comes first, and destruction in reverse
  // ends the program before its server and directory go.
  testing::SpeechServer server;
  testing::TempHome home;
  testing::HeadlessVelka velka;
};

TEST(SpeechTtsStreamCommand, BlocksThenTheClosingMessage) {
  StreamProgram p;
  p.start(1, 7);
  EXPECT_EQ(p.message(7), kBlockMessage);
  EXPECT_EQ(p.message(7), kClosing);
  EXPECT_EQ(p.reply(1), "null");
}

TEST(SpeechTtsStreamCommand, ANewerStreamStopsTheOlderAtItsNextBlock) {
  StreamProgram p;
  // One scripted answer: a block, a wait at gate g, a second block, the end. The older stream
  // hangs at the gate while the newer one runs through, and must drop the second block once the
  // gate opens.
  p.server.script(std::string("[{\"parts\":[") + kBlock + R"(,{"gate":"g"},)" + kBlock +
                  R"(,"data: [DONE]\n"]}])");
  p.start(1, 7);
  EXPECT_EQ(p.message(7), kBlockMessage);
  p.start(2, 8);  // the server's usual answer: one block and the end
  EXPECT_EQ(p.message(8), kBlockMessage);
  EXPECT_EQ(p.message(8), kClosing);
  EXPECT_EQ(p.reply(2), "null");
  p.server.open_gate("g");
  EXPECT_EQ(p.reply(1), "error: Wiedergabe gestoppt.");
  EXPECT_FALSE(p.more_on(7));
}

TEST(SpeechTtsStreamCommand, AStopBeforeTheEndEndsWithoutClosingMessage) {
  StreamProgram p;
  // No block follows the gate here, so the stopped stream ends with a plain reply and not with the
  // error of the test above.
  p.server.script(std::string("[{\"parts\":[") + kBlock + R"(,{"gate":"g"},"data: [DONE]\n"]}])");
  p.start(1, 7);
  EXPECT_EQ(p.message(7), kBlockMessage);
  EXPECT_EQ(p.velka.call("speech_tts_stop").ok_text(), "null");
  p.server.open_gate("g");
  EXPECT_EQ(p.reply(1), "null");
  EXPECT_FALSE(p.more_on(7));
}

TEST(SpeechTtsStreamCommand, AnAudioSpeechEndpointCannotStream) {
  StreamProgram p;
  auto settings = *json::parse(R"({"tts":{"url":")" + p.server.base() + R"("}})");
  ASSERT_EQ(
      p.velka.call("speech_settings_set", json::Value::object({{"settings", settings}})).ok_text(),
      "null");
  p.start(1, 7);
  EXPECT_EQ(p.reply(1), "error: Streaming benötigt einen /v1/tts-Endpunkt.");
  auto preview = p.velka.call("speech_tts_preview");
  EXPECT_NE(preview.raw.find("audio/mpeg"), std::string::npos) << preview.raw;
  auto log = p.server.log().as_array();
  // The one request is the preview's: the refused stream sent none. A speed of 100 in the settings
  // goes out as 1.0.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(*log[0].find("body")->get_string(),
            R"({"input":"Hallo, ich bin Velka. So klingt meine Stimme.","model":"tts-1",)"
            R"("response_format":"mp3","speed":1.0,"voice":"alloy"})");
}

}  // namespace
}  // namespace velka
