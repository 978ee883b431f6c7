// Speech recognition and the speech server test through the program (the
// headless shell) against the fake speech server: the forms sent, the
// refusals before any traffic, the endpoints, the answers of the plain and the
// streamed request, the time limits, the server test's reply, and the key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/headless_velka.hpp"
#include "support/keyring_session.hpp"
#include "support/speech_server.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSentence = "Hallo Velka, wie wird das Wetter morgen?";
constexpr const char* kNoText = "error: Die Aufnahme enthielt keinen erkannten Text.";

json::Value audio(std::string_view bytes) {
  json::Array values;
  for (char c : bytes) values.emplace_back(static_cast<unsigned>(static_cast<uint8_t>(c)));
  return values;
}

std::string answer(const testing::Line& line) {
  return line.find("ok") ? line.ok_text() : "error: " + line.error();
}

// One line per part: a file as "name:file name:type:bytes", a plain field as
// "name=value".
std::string parts_of(const json::Value& request) {
  std::string out;
  for (const auto& part : request.find("parts")->as_array()) {
    if (!out.empty()) out += " ";
    out += part.find("name")->as_string();
    if (part.find("value")) {
      out += "=" + part.find("value")->as_string();
    } else {
      out += ":" + part.find("filename")->as_string() + ":" + part.find("type")->as_string() + ":" +
             std::to_string(*part.find("bytes")->get_u64());
    }
  }
  return out;
}

struct Streamed {
  std::vector<std::string> deltas;  // each channel message as written
  std::string reply;
};

// The program with its own HOME and the given time limit of the speech
// requests, set to the fake server.
struct Program {
  explicit Program(const char* wait_ms = "10000",
                   std::map<std::string, std::optional<std::string>> extra = {})
      : velka([&] {
          auto env = home.env();
          env["VELKA_TEST_HOOKS"] = "1";
          env["VELKA_TEST_SPEECH_WAIT_MS"] = wait_ms;
          // No keyring: without an origin file no key is looked up.
          env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
          for (auto& [k, v] : extra) env[k] = v;
          return env;
        }()) {
    EXPECT_EQ(set(R"({"server":{"url":")" + server.base() + R"("}})"), "null");
  }

  std::string set(const std::string& settings) {
    return answer(velka.call("speech_settings_set",
                             json::Value::object({{"settings", *json::parse(settings)}})));
  }
  std::string transcribe(std::string_view bytes, const std::string& mime = "audio/wav") {
    return transcribe_value(audio(bytes), mime);
  }
  std::string transcribe_value(json::Value audio_value, const std::string& mime) {
    return answer(
        velka.call("speech_transcribe",
                   json::Value::object({{"audio", std::move(audio_value)}, {"mime", mime}}), "main",
                   std::chrono::seconds(30)));
  }
  Streamed stream(std::string_view bytes, const std::string& mime = "audio/wav") {
    return stream_value(audio(bytes), mime);
  }
  Streamed stream_value(json::Value audio_value, const std::string& mime) {
    const int channel = next_channel++;
    Streamed out;
    out.reply = answer(
        velka.call("speech_transcribe_stream",
                   json::Value::object({{"audio", std::move(audio_value)},
                                        {"mime", mime},
                                        {"onDelta", "__CHANNEL__:" + std::to_string(channel)}}),
                   "main", std::chrono::seconds(30)));
    // Every message was sent before the reply.
    while (auto line = velka.wait_for(
               [channel](const json::Value& v) {
                 return v.find("channel") && v.find("channel")->get_i64() == channel;
               },
               std::chrono::milliseconds(0))) {
      auto at = line->raw.find("\"payload\":");
      out.deltas.push_back(line->raw.substr(at + 10, line->raw.size() - at - 11));
    }
    return out;
  }
  std::string test() {
    return answer(velka.call("speech_test", json::Object{}, "main", std::chrono::seconds(30)));
  }
  // Scripts the next answers after forgetting the earlier requests.
  void next(const std::string& script) {
    server.reset();
    if (!script.empty()) server.script(script);
  }

  testing::SpeechServer server;
  testing::TempHome home;
  testing::HeadlessVelka velka;
  int next_channel = 1;
};

std::string quoted(const std::string& text) {
  return json::to_text(json::Value(text));
}

TEST(SpeechRecognitionCommands, SendTheirFormsInOrder) {
  Program p;
  struct Case {
    const char* settings;  // language and model
    bool streamed;
    const char* mime;
    const char* parts;
  } cases[] = {
      {R"("language":"de","model":"  m1 ")", false, "audio/wav",
       "file:recording.wav:audio/wav:3 model=m1 response_format=json language=de"},
      {R"("language":"auto","model":"  ")", false, "audio/webm;codecs=opus",
       "file:recording.webm:audio/webm:3 model=whisper-1 response_format=json"},
      {R"("language":"en","model":"m")", false, "audio/x-wav",
       "file:recording.wav:audio/wav:3 model=m response_format=json language=en"},
      {R"("language":"de","model":"  ")", true, "audio/wave",
       "file:recording.wav:audio/wav:3 model= stream=true language=de"},
      {R"("language":"auto","model":" m2 ")", true, " audio/ogg ; x=1",
       "file:recording.ogg:audio/ogg:3 model=m2 stream=true"},
      {R"("language":"en","model":"m")", true, "audio/mp4",
       "file:recording.m4a:audio/mp4:3 model=m stream=true language=en"},
  };
  for (const auto& c : cases) {
    std::string lang = std::string(c.settings).substr(0, std::string(c.settings).find(','));
    std::string model = std::string(c.settings).substr(lang.size() + 1);
    ASSERT_EQ(p.set("{" + lang + R"(,"server":{"url":")" + p.server.base() + "\"," + model + "}}"),
              "null");
    p.next("");
    if (c.streamed) {
      auto s = p.stream("abc", c.mime);
      EXPECT_EQ(s.reply, quoted(kSentence)) << c.parts;
      EXPECT_EQ(s.deltas.size(), 7u) << c.parts;
    } else {
      EXPECT_EQ(p.transcribe("abc", c.mime), quoted(kSentence)) << c.parts;
    }
    auto log = p.server.log().as_array();
    ASSERT_EQ(log.size(), 1u) << c.parts;
    EXPECT_EQ(*log[0].find("url")->get_string(),
              c.streamed ? "/v1/audio/stream" : "/v1/audio/transcriptions");
    EXPECT_EQ(parts_of(log[0]), c.parts);
    EXPECT_EQ(log[0].find("headers")->find("authorization"), nullptr);
  }
}

TEST(SpeechRecognitionCommands, RefuseBadRecordingsWithoutTraffic) {
  Program p;
  const std::string unsupported = "error: Dieses Aufnahmeformat wird nicht unterstützt.";
  struct Case {
    json::Value audio;
    const char* mime;
    std::string plain;
    std::string streamed;
  } cases[] = {
      {json::Array{}, "audio/wav", "error: Die Aufnahme ist leer.",
       "error: Die Aufnahme ist leer oder zu groß."},
      {json::Value::array({1}), "AUDIO/WAV", unsupported, unsupported},
      {json::Value::array({1}), "audio/mpeg", unsupported, unsupported},
      {json::Value::array({1}), "", unsupported, unsupported},
      {json::Value::array({256}), "audio/wav", "error: invalid args `audio` for command ",
       "error: invalid args `audio` for command "},
      {json::Value::array({-1}), "audio/wav", "error: invalid args `audio` for command ",
       "error: invalid args `audio` for command "},
      {"abc", "audio/wav", "error: invalid args `audio` for command ",
       "error: invalid args `audio` for command "},
  };
  p.next("");
  for (const auto& c : cases) {
    auto plain = p.transcribe_value(c.audio, c.mime);
    EXPECT_EQ(plain.substr(0, c.plain.size()), c.plain) << c.mime;
    auto streamed = p.stream_value(c.audio, c.mime);
    EXPECT_EQ(streamed.reply.substr(0, c.streamed.size()), c.streamed) << c.mime;
    EXPECT_TRUE(streamed.deltas.empty());
  }
  EXPECT_TRUE(p.server.log().as_array().empty());
}

// A recording is an array of byte values; one of 16 MiB is sixteen million
// numbers. Its size is judged in the order the commands give (argument,
// size, format), without turning the numbers into values first.
TEST(SpeechRecognitionCommands, LargeRecordingsAreJudgedWithoutTraffic) {
  Program p;
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  std::string block;
  for (int i = 0; i < 256; ++i) block += std::to_string(i) + ",";
  std::string array = "[";
  array.reserve(kLimit * 4);
  for (std::size_t i = 0; i < kLimit / 256; ++i) array += block;
  array.back() = ']';
  const std::string over = array.substr(0, array.size() - 1) + ",7]";
  struct Case {
    const char* name;
    const std::string& audio;
    const char* mime;
    const char* plain;
    const char* streamed;
  } cases[] = {
      {"16 MiB + 1", over, "audio/wav", "error: Die Aufnahme ist zu groß (maximal 16 MB).",
       "error: Die Aufnahme ist leer oder zu groß."},
      {"16 MiB in a format not taken", array, "audio/mpeg",
       "error: Dieses Aufnahmeformat wird nicht unterstützt.",
       "error: Dieses Aufnahmeformat wird nicht unterstützt."},
  };
  int id = 1000;
  const auto call = [&](const std::string& cmd, const std::string& audio, const char* mime,
                        const std::string& extra) {
    const int call_id = ++id;
    p.velka.send_line(R"({"id":)" + std::to_string(call_id) + R"(,"cmd":")" + cmd +
                      R"(","args":{"audio":)" + audio + R"(,"mime":")" + mime + "\"" + extra +
                      "}}");
    auto reply = p.velka.wait_for(
        [&](const json::Value& v) {
          const json::Value* got = v.find("id");
          return got && got->get_i64() == call_id;
        },
        std::chrono::seconds(120));
    return reply ? answer(*reply) : std::string("(no reply)");
  };
  p.next("");
  for (const Case& c : cases) {
    EXPECT_EQ(call("speech_transcribe", c.audio, c.mime, ""), c.plain) << c.name;
    EXPECT_EQ(call("speech_transcribe_stream", c.audio, c.mime, R"(,"onDelta":"__CHANNEL__:9")"),
              c.streamed)
        << c.name;
  }
  EXPECT_TRUE(p.server.log().as_array().empty());
}

TEST(SpeechRecognitionCommands, EndpointsAndAddresses) {
  Program p;
  const std::string base = p.server.base();
  struct Case {
    std::string url;
    std::string plain;  // the path the server saw, or the error
    std::string streamed;
  } cases[] = {
      {base + "/v1/", "/v1/audio/transcriptions", "/v1/audio/stream"},
      {" " + base + "/v1// ", "/v1/audio/transcriptions", "/v1/audio/stream"},
      {base + "/v1/x", "/v1/x/v1/audio/transcriptions", "/v1/x/v1/audio/stream"},
      {base + "/api/v1", "/api/v1/audio/transcriptions", "/api/v1/audio/stream"},
      {base + "//", "/v1/audio/transcriptions", "/v1/audio/stream"},
      {"   ", "error: Bitte zuerst eine Server-URL eintragen.",
       "error: Bitte eine Server-URL für die Spracherkennung eintragen."},
      {"ftp://127.0.0.1:1/v1", "error: Die Server-URL muss mit http:// oder https:// beginnen.",
       "error: Ungültige Server-URL für die Spracherkennung."},
      {" // ", "error: Die Server-URL muss mit http:// oder https:// beginnen.",
       "error: Ungültige Server-URL für die Spracherkennung."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(p.set(R"({"server":{"url":)" + quoted(c.url) + "}}"), "null");
    p.next("");
    std::string plain = p.transcribe("abc");
    std::string streamed = p.stream("abc").reply;
    auto log = p.server.log().as_array();
    std::size_t at = 0;
    auto seen = [&](const std::string& reply) {
      if (reply.starts_with("error: ")) return reply;
      return at < log.size() ? *log[at++].find("url")->get_string() : "no request";
    };
    EXPECT_EQ(seen(plain), c.plain) << c.url;
    EXPECT_EQ(seen(streamed), c.streamed) << c.url;
    EXPECT_EQ(log.size(), at) << c.url;
  }
}

TEST(SpeechRecognitionCommands, PlainAnswers) {
  Program p;
  const std::string long_body(600, 'a');
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "ä";
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {R"([{"parts":["{\"text\":\"  Hallo  \"}"]}])", quoted("Hallo")},
      {R"([{"parts":["{\"text\":\" \\t \"}"]}])", kNoText},
      {R"([{"parts":["{\"txt\":\"Hallo\"}"]}])", "error: Unerwartete Antwort vom Server."},
      {R"([{"parts":["{\"text\":5}"]}])", "error: Unerwartete Antwort vom Server."},
      {R"([{"parts":["Hallo"]}])", "error: Unerwartete Antwort vom Server."},
      {R"([{"status":500,"parts":["  kaputt  "]}])", "error: Server-Fehler 500: kaputt"},
      {R"([{"status":500,"parts":[")" + umlauts + "\"]}]",
       "error: Server-Fehler 500: " + umlauts.substr(0, 400)},
      {R"([{"status":502}])", "error: Server-Fehler 502: "},
      {R"([{"status":403,"parts":["{\"text\":\"Hallo\"}"]}])",
       "error: Der Server hat den API-Schlüssel abgelehnt."},
      {R"([{"status":401}])", "error: Der Server hat den API-Schlüssel abgelehnt."},
      {R"([{"status":404}])", "error: Pfad nicht gefunden. Ist das ein OpenAI-kompatibler Server?"},
      {R"([{"status":301,"headers":{"location":"/v1/audio/stream"}}])",
       "error: Server-Fehler 301: "},
  };
  for (const auto& c : cases) {
    p.next(c.script);
    EXPECT_EQ(p.transcribe("abc"), c.want) << c.script.substr(0, 80);
    EXPECT_EQ(p.server.log().as_array().size(), 1u) << c.script.substr(0, 80);
  }
}

std::string delta_line(const std::string& content) {
  return json::to_text(
      json::Value(R"(data: {"choices":[{"delta":{"content":)" + quoted(content) + "}}]}\n"));
}

TEST(SpeechRecognitionCommands, StreamedAnswers) {
  Program p;
  const std::string block(8192, 'a');
  std::string full;  // 65,536 bytes of text in eight deltas
  for (int i = 0; i < 8; ++i) full += delta_line(block) + ",";
  const std::vector<std::string> eight(8, quoted(block));
  const std::string done = R"("data: [DONE]\n")";
  struct Case {
    std::string parts;
    std::string reply;
    std::vector<std::string> deltas;
    const char* status = "200";
  } cases[] = {
      {delta_line("Hal") + "," + delta_line("") + "," + delta_line("lo \"x\"") + "," + done,
       quoted("Hallo \"x\""),
       {quoted("Hal"), quoted(""), quoted("lo \"x\"")}},
      {R"("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n",)"
       R"("data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n","data: {}\n",)" +
           delta_line("a") + R"(,"data:[DONE]\n")",
       quoted("a"),
       {quoted("a")}},
      {delta_line("a") + R"(,"DATA: [DONE]\n"," data: [DONE]\n")",
       "error: Der Server hat den Stream ohne Abschluss beendet.",
       {quoted("a")}},
      {full + done, quoted(std::string(65536, 'a')), eight},
      {full + delta_line("b") + "," + delta_line("c") + "," + done,
       "error: Das Transkript ist zu lang.", eight},
      {delta_line("  ") + "," + delta_line("\t") + "," + done,
       kNoText,
       {quoted("  "), quoted("\t")}},
      {R"("data: {nope\n")", "error: Ungültige Streaming-Antwort des Servers.", {}},
      {"", "error: Der API-Schlüssel für die Spracherkennung wurde abgelehnt.", {}, "401"},
      {"", "error: Der API-Schlüssel für die Spracherkennung wurde abgelehnt.", {}, "403"},
      {"",
       "error: Der Streaming-Endpunkt für die Spracherkennung wurde nicht gefunden.",
       {},
       "404"},
      {done, "error: die Spracherkennung: Server-Fehler 500.", {}, "500"},
  };
  for (const auto& c : cases) {
    p.next(std::string(R"([{"status":)") + c.status + R"(,"parts":[)" + c.parts + "]}]");
    auto s = p.stream("abc");
    EXPECT_EQ(s.reply.substr(0, 200), c.reply.substr(0, 200)) << c.parts.substr(0, 120);
    EXPECT_EQ(s.deltas, c.deltas) << c.parts.substr(0, 120);
  }
}

TEST(SpeechRecognitionCommands, TimeLimits) {
  // The limit is per wait, not for the whole answer: ten deltas 0.4 s apart
  // take longer than it and still pass. The gaps stay far below it and the
  // stalls far above it, so a loaded machine cannot turn one case into the
  // other.
  Program p("2500");
  std::string steady;
  for (int i = 0; i < 10; ++i) steady += R"({"pauseMs":400},)" + delta_line("a") + ",";
  struct Case {
    std::string script;
    bool streamed;
    std::string want;
  } cases[] = {
      {R"([{"noHead":true}])", false, "error: Der Server hat nicht rechtzeitig geantwortet."},
      {R"([{"parts":["{\"te",{"pauseMs":6000},"xt\":\"a\"}"]}])", false,
       "error: Der Server hat nicht rechtzeitig geantwortet."},
      {R"([{"noHead":true}])", true, "error: Die Live-Erkennung hat zu lange gedauert."},
      {"[{\"parts\":[" + steady + R"("data: [DONE]\n"]}])", true, quoted("aaaaaaaaaa")},
      {"[{\"parts\":[" + delta_line("a") + R"(,{"pauseMs":6000},"data: [DONE]\n"]}])", true,
       "error: Der Audio-Stream wurde unterbrochen."},
  };
  for (const auto& c : cases) {
    p.next(c.script);
    EXPECT_EQ(c.streamed ? p.stream("abc").reply : p.transcribe("abc"), c.want)
        << c.script.substr(0, 80);
  }
}

TEST(SpeechRecognitionCommands, AClosedPortIsUnreachable) {
  Program p;
  {
    testing::SpeechServer gone;
    ASSERT_EQ(p.set(R"({"server":{"url":")" + gone.base() + R"("}})"), "null");
  }
  EXPECT_EQ(p.transcribe("abc"), "error: Server nicht erreichbar.");
  std::string streamed = p.stream("abc").reply;
  EXPECT_EQ(streamed.rfind("error: Live-Erkennung fehlgeschlagen: ", 0), 0u) << streamed;
  EXPECT_EQ(p.test().rfind(R"({"ok":false,"text":null,"matches":null,"load_ms":null,)"
                           R"("transcribe_ms":null,"message":"Server nicht erreichbar."})",
                           0),
            0u);
}

TEST(SpeechServerTest, SendsTheSampleAndMeasuresUpToTheHead) {
  Program p;
  p.next(R"([{"headDelayMs":300,"parts":[{"pauseMs":2000},"{\"text\":\")" + std::string(kSentence) +
         R"(\"}"]}])");
  const std::string reply = p.test();
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed && parsed->find("transcribe_ms")) << reply;
  const uint64_t ms = parsed->find("transcribe_ms")->get_u64().value_or(0);
  EXPECT_GE(ms, 300u);
  EXPECT_LT(ms, 2000u);
  EXPECT_EQ(reply, R"({"ok":true,"text":")" + std::string(kSentence) +
                       R"(","matches":true,"load_ms":null,"transcribe_ms":)" + std::to_string(ms) +
                       R"(,"message":null})");
  auto log = p.server.log().as_array();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(*log[0].find("url")->get_string(), "/v1/audio/transcriptions");
  EXPECT_EQ(parts_of(log[0]),
            "file:sample.wav:audio/wav:119086 model=whisper-1 response_format=json language=de");
}

TEST(SpeechServerTest, Replies) {
  Program p;
  auto with_text = [](const std::string& text) {
    return R"([{"parts":[)" + quoted(R"({"text":)" + quoted(text) + "}") + "]}]";
  };
  struct Case {
    std::string script;
    std::string want;  // the reply up to "transcribe_ms"
  } cases[] = {
      {with_text("  Hallo Felka, wie wird das Fetter morgen?  "),
       R"({"ok":true,"text":"Hallo Felka, wie wird das Fetter morgen?","matches":true,)"},
      {with_text("Hallo Felka, wie wird das Fetter Morgan?"),
       R"({"ok":true,"text":"Hallo Felka, wie wird das Fetter Morgan?","matches":false,)"},
      {with_text("MORGEN: Wetter; das, wird wie VELKA hallo"),
       R"({"ok":true,"text":"MORGEN: Wetter; das, wird wie VELKA hallo","matches":true,)"},
      {with_text("   "), R"({"ok":true,"text":"","matches":false,)"},
      {R"([{"status":401}])",
       R"({"ok":false,"text":null,"matches":null,"load_ms":null,"transcribe_ms":null,)"
       R"("message":"Der Server hat den API-Schlüssel abgelehnt."})"},
      {R"([{"parts":["kein JSON"]}])",
       R"({"ok":false,"text":null,"matches":null,"load_ms":null,"transcribe_ms":null,)"
       R"("message":"Unerwartete Antwort vom Server."})"},
  };
  for (const auto& c : cases) {
    p.next(c.script);
    const std::string reply = p.test();
    EXPECT_EQ(reply.substr(0, c.want.size()), c.want);
    if (c.want.starts_with(R"({"ok":true)")) {
      EXPECT_NE(reply.find(R"(,"load_ms":null,"transcribe_ms":)"), std::string::npos) << reply;
      EXPECT_TRUE(reply.ends_with(R"(,"message":null})")) << reply;
    }
  }
  ASSERT_EQ(p.set(R"({"server":{"url":"  "}})"), "null");
  p.next("");
  EXPECT_EQ(p.test(),
            R"({"ok":false,"text":null,"matches":null,"load_ms":null,)"
            R"("transcribe_ms":null,"message":"Bitte zuerst eine Server-URL eintragen."})");
  EXPECT_TRUE(p.server.log().as_array().empty());
}

TEST(SpeechRecognitionKeys, TheKeyGoesOnlyToItsServer) {
  auto& session = testing::keyring_session();
  Program p("10000", session.env());
  testing::SpeechServer other;
  ASSERT_EQ(p.velka.call("speech_api_key_set", json::Value::object({{"key", " sk-1 "}})).ok_text(),
            "null");
  auto authorization = [](testing::SpeechServer& server) {
    std::vector<std::string> seen;
    const json::Value log = server.log();
    for (const auto& request : log.as_array()) {
      const json::Value* header = request.find("headers")->find("authorization");
      seen.push_back(header ? header->as_string() : "none");
    }
    return seen;
  };
  p.next("");
  EXPECT_EQ(p.transcribe("abc"), quoted(kSentence));
  EXPECT_EQ(p.stream("abc").reply, quoted(kSentence));
  EXPECT_NE(p.test().find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(authorization(p.server), std::vector<std::string>(3, "Bearer sk-1"));

  ASSERT_EQ(p.set(R"({"server":{"url":")" + other.base() + R"("}})"), "null");
  EXPECT_EQ(p.transcribe("abc"), quoted(kSentence));
  EXPECT_EQ(p.stream("abc").reply, quoted(kSentence));
  EXPECT_NE(p.test().find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(authorization(other), std::vector<std::string>(3, "none"));
  EXPECT_EQ(p.velka.call("speech_api_key_set", json::Value::object({{"key", nullptr}})).ok_text(),
            "null");
}

TEST(SpeechRecognitionKeys, WithoutASecretServiceNothingIsSent) {
  testing::SpeechServer server;
  testing::TempHome home;
  fs::create_directories(home.app_dir());
  std::ofstream(home.app_dir() / "speech.json")
      << R"({"server":{"url":")" << server.base() << R"("}})";
  std::ofstream(home.app_dir() / "speech-key-origin") << server.base();
  auto env = home.env();
  env["VELKA_TEST_HOOKS"] = "1";
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.root() / "no-bus").string();
  testing::HeadlessVelka velka(env);
  const std::string unreachable = "Schlüsselspeicher nicht erreichbar: ";
  auto args = json::Value::object({{"audio", audio("abc")}, {"mime", "audio/wav"}});
  EXPECT_EQ(velka.call("speech_transcribe", args).error().rfind(unreachable, 0), 0u);
  args.as_object()["onDelta"] = "__CHANNEL__:1";
  EXPECT_EQ(velka.call("speech_transcribe_stream", args).error().rfind(unreachable, 0), 0u);
  std::string test = velka.call("speech_test").ok_text();
  EXPECT_EQ(test.rfind(R"({"ok":false,"text":null,"matches":null,"load_ms":null,)"
                       R"("transcribe_ms":null,"message":"Schlüsselspeicher nicht erreichbar: )",
                       0),
            0u)
      << test;
  EXPECT_TRUE(server.log().as_array().empty());
}

}  // namespace
}  // namespace velka
