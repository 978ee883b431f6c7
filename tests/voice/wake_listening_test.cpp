// The wake word listening in the headless program: a staged copy with the
// stand-in speech library, scripted to hear the wake phrase at given sample
// marks, the scripted microphone at ten times real time playing WAV files
// made here by espeak-ng and sox, and the fake speech server. One program
// serves every check; each check arms afresh with scripts of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/base64.hpp"
#include "support/headless_velka.hpp"
#include "support/program_copy.hpp"
#include "support/speech_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_audio.hpp"
#include "support/wake_engine.hpp"

namespace velka::voice {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;

constexpr const char* kDropout =
    "Die Aufnahme hatte einen Audioaussetzer und wurde nicht gesendet. Bitte erneut Hey Velka "
    "sagen.";
constexpr const char* kNotListening = "Velka hört gerade nicht zu. Aktiviere zuerst „Hey Velka“.";

// The grammar result of the wake phrase scored 0.6, and the free
// recognizer's agreeing final result.
constexpr const char* kCandidate =
    R"({"text":"hey velka","result":[{"word":"hey","conf":0.6,"start":0.1,"end":0.4},)"
    R"({"word":"velka","conf":0.6,"start":0.4,"end":0.9}]})";
constexpr const char* kAgreeing =
    R"({"text":"hey velka","result":[{"word":"hey","conf":0.9,"start":0.1,"end":0.4},)"
    R"({"word":"velka","conf":0.9,"start":0.4,"end":0.9}]})";

std::string delta_line(const std::string& piece) {
  return "data: " +
         json::to_text(json::Value::object(
             {{"choices", json::Array{json::Value::object(
                              {{"delta", json::Value::object({{"content", piece}})}})}}})) +
         "\n\n";
}

// A streamed answer of these parts (texts, or {"gate": name} objects).
std::string stream_answer(const json::Array& parts) {
  return json::to_text(json::Value::object(
      {{"status", 200},
       {"headers", json::Value::object({{"content-type", "text/event-stream"}})},
       {"parts", json::Value(parts)}}));
}

std::vector<int16_t> samples_of(const std::string& wav) {
  std::vector<int16_t> out((wav.size() - 44) / 2);
  std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
  return out;
}

struct WakeEvent {
  std::string kind, phase;
  std::optional<uint64_t> id;
  std::optional<std::string> text;
  std::string raw;
};

class WakeListening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto* s = new Suite();
    suite_ = s;
    const fs::path root = s->home.root();
    auto make = [&](const std::string& name, std::vector<std::string> args) {
      args.insert(args.begin(), "-r");
      args.insert(args.begin() + 1, "16000");
      return testing::sox(args);
    };
    // 0.5 s of silence, a spoken sentence, 2 s of silence.
    ASSERT_EQ(testing::spoken_wav(root / "speech.wav", "Wie wird das Wetter morgen in Berlin?",
                                  {"-r", "16000", "-c", "1", "-b", "16"}),
              "");
    ASSERT_EQ(testing::sox({(root / "speech.wav").string(), (root / "utterance.wav").string(),
                            "pad", "0.5", "2"}),
              "");
    // The sentence six times with short pauses, then 2 s of silence.
    ASSERT_EQ(testing::sox({(root / "speech.wav").string(), (root / "speech.wav").string(),
                            (root / "speech.wav").string(), (root / "speech.wav").string(),
                            (root / "speech.wav").string(), (root / "speech.wav").string(),
                            (root / "long.wav").string(), "pad", "0", "2"}),
              "");
    ASSERT_EQ(make("silence", {"-n", "-c", "1", "-b", "16", (root / "silence.wav").string(), "trim",
                               "0", "10"}),
              "");
    ASSERT_EQ(make("loud", {"-n", "-c", "1", "-b", "16", (root / "loud.wav").string(), "synth",
                            "71", "sine", "300", "vol", "0.5"}),
              "");
    testing::stage_wake_engine(s->program, testing::fake_wake_library());
    auto env = s->home.env();
    env["VELKA_TEST_HOOKS"] = "1";
    env["VELKA_TEST_SPEECH_WAIT_MS"] = "10000";
    env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    env["VELKA_AUDIO_SOURCE"] = (root / "microphone.json").string();
    env["VELKA_FAKE_VOSK_SCRIPT"] = (root / "vosk.json").string();
    env["VELKA_FAKE_VOSK_LOG"] = (root / "vosk.log").string();
    // A calibration of this microphone lets a call scored 0.6 through.
    testing::put(s->home.app_dir() / "wake-calibration.json",
                 R"({"version":1,"device_id":"test/mic","threshold":0.55})");
    s->velka.emplace(env, std::vector<std::string>{}, s->program.program());
    set_server(s->server.base());
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  struct Suite {
    testing::TempHome home;
    testing::ProgramCopy program{{}};
    testing::SpeechServer server;
    std::optional<HeadlessVelka> velka;
  };
  static Suite* suite_;

  static HeadlessVelka& velka() { return *suite_->velka; }
  static testing::SpeechServer& server() { return suite_->server; }
  static fs::path root() { return suite_->home.root(); }

  static void set_server(const std::string& url) {
    auto settings = *json::parse(R"({"server":{"url":")" + url + R"("}})");
    ASSERT_EQ(velka()
                  .call("speech_settings_set", json::Value::object({{"settings", settings}}))
                  .ok_text(),
              "null");
  }

  // Switches off, writes the microphone's and the speech library's scripts,
  // forgets the library's log, and switches on again.
  static void arm(const std::string& file, const std::vector<uint64_t>& marks,
                  const std::string& more = "") {
    ASSERT_EQ(velka()
                  .call("wake_set_temporary", json::Value::object({{"enabled", false}}))
                  .find("ok")
                  ->find("phase")
                  ->as_string(),
              "off");
    // The microphone of the last arming may have heard something more before
    // it was closed: what matters is the status "off".
    ASSERT_TRUE(status_reached("off"));
    testing::put(root() / "microphone.json",
                 R"({"device":{"id":"test/mic","name":"Testmikrofon"},"pace":10,"files":[")" +
                     file + "\"]" + more + "}");
    std::string grammar, free;
    for (uint64_t mark : marks) {
      grammar += std::string(grammar.empty() ? "" : ",") + R"({"atSample":)" +
                 std::to_string(mark) + R"(,"result":)" + kCandidate + "}";
      free += std::string(free.empty() ? "" : ",") + kAgreeing;
    }
    testing::put(root() / "vosk.json", R"({"grammar":[)" + grammar + R"(],"free":[)" + free + "]}");
    fs::remove(root() / "vosk.log");
    auto armed = velka().call("wake_set_temporary", json::Value::object({{"enabled", true}}));
    ASSERT_EQ(armed.find("ok")->find("phase")->as_string(), "armed") << armed.raw;
    ASSERT_EQ(next().phase, "armed");
  }

  // Reads the wake events up to a "status" of this phase.
  static bool status_reached(const std::string& phase) {
    for (WakeEvent e = next(); e.kind != "none"; e = next()) {
      if (e.kind == "status" && e.phase == phase) return true;
    }
    return false;
  }

  // The next wake event, in the order the program sent them.
  static WakeEvent next() {
    auto line = velka().wait_for([](const json::Value& v) {
      const json::Value* e = v.find("event");
      return e != nullptr && e->is_string() && e->as_string() == "velka://wake";
    });
    if (!line) return {"none", "", std::nullopt, std::nullopt, ""};
    const json::Value& p = *line->find("payload");
    WakeEvent event;
    event.kind = p.find("kind")->as_string();
    event.phase = p.find("status")->find("phase")->as_string();
    event.id = p.find("captureId")->get_u64();
    if (p.find("text")->is_string()) event.text = p.find("text")->as_string();
    event.raw = line->raw;
    return event;
  }

  static uint64_t openings() {
    return *velka()
                .test(json::Value::object({{"test", "audio_source"}}))
                .find("openings")
                ->get_u64();
  }
  static std::vector<std::string> vosk_log() {
    std::vector<std::string> lines;
    std::istringstream in(testing::slurp(root() / "vosk.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("vosk_recognizer_accept_waveform_s", 0) != 0) lines.push_back(line);
    }
    return lines;
  }
  static size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  // The end of the capture `trigger` started: its status "transcribing"
  // with the capture's id; 0 when a busy machine lost the capture. The
  // microphone plays ten times faster than real time, so a pause of 0.3 s of
  // the wake thread loses frames: the program then rightly discards the
  // capture as a dropout ("error", then "status" armed), and the caller tries
  // the capture again.
  static uint64_t capture_end(const WakeEvent& trigger) {
    EXPECT_EQ(trigger.kind, "trigger") << trigger.raw;
    EXPECT_EQ(trigger.phase, "capturing") << trigger.raw;
    WakeEvent ended = next();
    if (ended.kind == "error" && ended.text == std::optional<std::string>(kDropout)) {
      EXPECT_EQ(ended.id, trigger.id) << ended.raw;
      WakeEvent armed = next();
      EXPECT_EQ(armed.phase, "armed") << armed.raw;
      return 0;
    }
    // A capture started after the file's speech had played (a command that
    // came late) hears none and is discarded after 8 s.
    if (ended.kind == "status" && ended.phase == "armed" && !ended.id) return 0;
    EXPECT_EQ(ended.kind, "status") << ended.raw;
    EXPECT_EQ(ended.phase, "transcribing") << ended.raw;
    EXPECT_EQ(ended.id, trigger.id);
    return trigger.id.value_or(0);
  }
  // A capture that goes to transcription: its trigger and its end (0 after
  // a dropout, see capture_end).
  static uint64_t captured() { return capture_end(next()); }
  // How often a capture lost to a busy machine is tried.
  static constexpr int kTries = 3;
  // The events after the end of capture `id`, up to the status "armed".
  static std::vector<std::string> outcome(uint64_t id) {
    std::vector<std::string> seen;
    for (;;) {
      WakeEvent e = next();
      if (e.kind == "none") return seen;
      if (e.kind == "status" && e.phase == "armed" && !e.id) return seen;
      EXPECT_EQ(e.id, id) << e.raw;
      EXPECT_EQ(e.phase, "transcribing") << e.raw;
      seen.push_back(e.kind + ":" + e.text.value_or(""));
    }
  }
};

WakeListening::Suite* WakeListening::suite_ = nullptr;

// One program for the captures that reach the speech server, the requests
// and a failing recognizer.
TEST_F(WakeListening, CapturesAreTranscribedAndTheWakeWordListensAgain) {
  {
    server().reset();
    server().script(
        "[" +
        stream_answer({json::Value::object({{"gate", "answer"}}), delta_line("Hallo"),
                       delta_line(" Welt"), "data: [DONE]\n\n"}) +
        "," + stream_answer({delta_line("Hallo"), delta_line(" Welt"), "data: [DONE]\n\n"}) + "]");
    uint64_t rings = 0, opened = 0, first = 0;
    for (int tries = 0; first == 0 && tries < kTries; ++tries) {
      rings = *velka().test(json::Value::object({{"test", "bell"}})).find("rings")->get_u64();
      arm("utterance.wav", {8000, 16000});
      opened = openings();
      first = captured();
    }
    ASSERT_NE(first, 0u) << "every capture was lost to dropouts";
    auto window = velka().test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
    EXPECT_EQ(*window.find("visible"), json::Value(true));
    EXPECT_EQ(*window.find("focused"), json::Value(true));
    EXPECT_EQ(*velka().test(json::Value::object({{"test", "bell"}})).find("rings")->get_u64(),
              rings + 1);
    // The microphone stays closed while the server has not answered.
    EXPECT_EQ(openings(), opened);
    EXPECT_EQ(
        *velka().test(json::Value::object({{"test", "audio_source"}})).find("open")->get_u64(), 0u);
    server().open_gate("answer");
    EXPECT_EQ(outcome(first),
              (std::vector<std::string>{"delta:Hallo", "delta: Welt", "transcript:Hallo Welt"}));

    // The second capture of this arming: the model was made once. (Its
    // trigger may come as soon as the microphone is open again, so the
    // status is asked once the file holds no further mark.)
    const uint64_t second = captured();
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(outcome(second),
              (std::vector<std::string>{"delta:Hallo", "delta: Welt", "transcript:Hallo Welt"}));
    EXPECT_EQ(velka().call("wake_status").ok_text(),
              R"({"enabled":true,"phase":"armed","captureId":null,"error":null})");
    EXPECT_EQ(count(vosk_log(), "vosk_model_new"), 1u);

    // The upload: one unbroken stretch of the microphone's audio.
    json::Value log = server().log_with_files();
    ASSERT_EQ(log.as_array().size(), 2u);
    const json::Value& request = log.as_array()[0];
    EXPECT_EQ(request.find("url")->as_string(), "/v1/audio/stream");
    std::string file_b64;
    bool stream_field = false;
    for (const json::Value& part : request.find("parts")->as_array()) {
      if (part.find("name")->as_string() == "stream") {
        stream_field = part.find("value")->as_string() == "true";
      }
      if (part.find("name")->as_string() == "file") {
        EXPECT_EQ(part.find("filename")->as_string(), "recording.wav");
        EXPECT_EQ(part.find("type")->as_string(), "audio/wav");
        file_b64 = part.find("b64")->as_string();
      }
    }
    EXPECT_TRUE(stream_field);
    auto wav = platform::base64_decode(file_b64);
    ASSERT_TRUE(wav && wav->size() > 44);
    const std::string& upload = *wav;
    std::string source = testing::slurp(root() / "utterance.wav");
    ASSERT_EQ(upload.substr(0, 4), "RIFF");
    EXPECT_EQ(upload.substr(22, 2), std::string("\x01\x00", 2));          // mono
    EXPECT_EQ(upload.substr(24, 4), std::string("\x80\x3e\x00\x00", 4));  // 16 kHz
    std::vector<int16_t> got = samples_of(upload);
    // What the microphone layer makes of the file's samples: scaled to
    // [-1, 1] and back to 16 bits.
    std::vector<int16_t> played = samples_of(source);
    for (int16_t& x : played) {
      x = static_cast<int16_t>(std::round(static_cast<float>(x) / 32768.0f * 32767.0));
    }
    ASSERT_GT(got.size(), 20000u);
    auto at = std::search(played.begin(), played.end(), got.begin(), got.begin() + 320);
    ASSERT_NE(at, played.end()) << "the recording's start is not in the source";
    const size_t offset = at - played.begin();
    EXPECT_GE(offset, 8000u);
    ASSERT_LE(offset + got.size(), played.size());
    auto differ = std::mismatch(got.begin(), got.end(), played.begin() + offset);
    EXPECT_EQ(differ.first, got.end()) << "from sample " << (differ.first - got.begin()) << " of "
                                       << got.size() << " at " << offset << " in " << played.size();
  }
  {
    struct Row {
      const char* name;
      std::string answer;  // none: the server's own
      bool url;
      std::vector<std::string> outcome;
    } rows[] = {
        {"only [DONE]",
         stream_answer({"data: [DONE]\n\n"}),
         true,
         {"error:Die Aufnahme enthielt keinen erkannten Text."}},
        {"pieces of spaces",
         stream_answer({delta_line("  "), delta_line(" "), "data: [DONE]\n\n"}),
         true,
         {"delta:  ", "delta: ", "error:Die Aufnahme enthielt keinen erkannten Text."}},
        {"no server address",
         "",
         false,
         {"error:Bitte eine Server-URL für die Spracherkennung eintragen."}},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      server().reset();
      if (!row.answer.empty()) server().script("[" + row.answer + "]");
      set_server(row.url ? server().base() : "");
      uint64_t id = 0;
      for (int tries = 0; id == 0 && tries < kTries; ++tries) {
        arm("utterance.wav", {8000});
        id = captured();
      }
      EXPECT_EQ(outcome(id), row.outcome);
    }
    set_server(server().base());
  }
  {
    server().reset();
    server().script("[" +
                    stream_answer({delta_line("Hallo"), json::Value::object({{"gate", "late"}}),
                                   delta_line(" Welt"), "data: [DONE]\n\n"}) +
                    "]");
    uint64_t id = 0;
    for (int tries = 0; id == 0 && tries < kTries; ++tries) {
      arm("long.wav", {});
      auto once = velka().call("wake_capture_once");
      ASSERT_TRUE(once.find("ok")) << once.raw;
      EXPECT_EQ(once.find("ok")->find("phase")->as_string(), "capturing");
      WakeEvent trigger = next();
      EXPECT_EQ(trigger.id, once.find("ok")->find("captureId")->get_u64());
      EXPECT_EQ(velka().call("wake_capture_once").error(), kNotListening);
      id = capture_end(trigger);
    }
    ASSERT_NE(id, 0u) << "every capture was lost";
    WakeEvent hallo = next();
    EXPECT_EQ(hallo.kind, "delta");
    EXPECT_EQ(hallo.text, "Hallo");

    // Stopped while the server still streams: nothing more of this capture.
    velka().call("wake_stop");
    WakeEvent rearmed = next();
    EXPECT_EQ(rearmed.phase, "armed");
    EXPECT_EQ(rearmed.id, std::nullopt);
    server().open_gate("late");

    // Stopped during a capture: the model is freed and made anew.
    fs::remove(root() / "vosk.log");
    auto second = velka().call("wake_capture_once");
    ASSERT_TRUE(second.find("ok")) << second.raw;
    EXPECT_EQ(next().kind, "trigger");
    velka().call("wake_stop");
    EXPECT_EQ(next().phase, "armed");
    auto lines = vosk_log();
    auto freed = std::find(lines.begin(), lines.end(), "vosk_model_free\tmodel1");
    ASSERT_NE(freed, lines.end());
    EXPECT_NE(std::find_if(freed, lines.end(),
                           [](const std::string& l) { return l.rfind("vosk_model_new", 0) == 0; }),
              lines.end());

    // The grammar recognizer refuses the audio while armed.
    velka().call("wake_set_temporary", json::Value::object({{"enabled", false}}));
    EXPECT_EQ(next().phase, "off");
    testing::put(root() / "vosk.json", R"({"failAtSample":3200})");
    ASSERT_TRUE(
        velka().call("wake_set_temporary", json::Value::object({{"enabled", true}})).find("ok"));
    EXPECT_EQ(next().phase, "armed");
    WakeEvent failed = next();
    EXPECT_EQ(failed.phase, "error") << failed.raw;
    EXPECT_EQ(
        velka().call("wake_status").ok_text(),
        R"({"enabled":true,"phase":"error","captureId":null,"error":"Lokale Weckwort-Erkennung fehlgeschlagen."})");
    testing::put(root() / "vosk.json", "{}");
    auto again = velka().call("wake_set_enabled", json::Value::object({{"enabled", true}}));
    EXPECT_EQ(again.find("ok")->find("phase")->as_string(), "armed") << again.raw;
    EXPECT_EQ(next().phase, "armed");

    // Whatever the stopped transcription did meanwhile reached no page: of
    // its capture only the trigger, its end and the first piece were sent.
    std::istringstream out(velka().output_text());
    std::vector<std::string> kinds;
    for (std::string line; std::getline(out, line);) {
      auto v = json::parse(line);
      if (!v || !v->find("payload") || !v->find("event") ||
          v->find("event")->as_string() != "velka://wake") {
        continue;
      }
      const json::Value& p = *v->find("payload");
      if (p.find("captureId")->get_u64() == id) kinds.push_back(p.find("kind")->as_string());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"trigger", "status", "delta"}));
  }
  {
    // The wake-word test through its commands, from off and back.
    velka().call("wake_set_temporary", json::Value::object({{"enabled", false}}));
    EXPECT_EQ(next().phase, "off");
    auto started = velka().call("wake_calibration_start");
    EXPECT_EQ(started.ok_text().substr(0, 31), R"({"active":true,"phase":"noise",)") << started.raw;
    EXPECT_EQ(velka().call("wake_status").ok_text(),
              R"({"enabled":true,"phase":"calibrating","captureId":null,"error":null})");
    EXPECT_EQ(*velka().call("wake_calibration_status").find("ok")->find("active"),
              json::Value(true));
    EXPECT_EQ(velka().call("wake_calibration_start").error(), "Der Weckwort-Test läuft bereits.");
    EXPECT_EQ(velka().call("wake_capture_once").error(), kNotListening);
    EXPECT_EQ(
        velka().call("wake_calibration_finish", json::Value::object({{"save", true}})).error(),
        "Bitte zuerst drei bestätigte Aufrufe ohne Audiofehler testen.");
    auto stopped = velka().call("wake_calibration_finish", json::Value::object({{"save", false}}));
    EXPECT_EQ(stopped.find("ok")->find("phase")->as_string(), "stopped") << stopped.raw;
    EXPECT_EQ(velka().call("wake_status").ok_text(),
              R"({"enabled":false,"phase":"off","captureId":null,"error":null})");
  }
}

TEST_F(WakeListening, SilenceLengthAndDropoutsEndACapture) {
  // 8 s of silence after the phrase: the capture is dropped without a word.
  for (int tries = 0; tries < kTries; ++tries) {
    arm("silence.wav", {8000});
    WakeEvent trigger = next();
    ASSERT_EQ(trigger.kind, "trigger");
    WakeEvent after = next();
    if (after.kind == "error" && after.text == std::optional<std::string>(kDropout)) {
      EXPECT_TRUE(status_reached("armed"));  // lost to a busy machine: once more
      continue;
    }
    EXPECT_EQ(after.kind, "status") << after.raw;
    EXPECT_EQ(after.phase, "armed") << after.raw;
    EXPECT_EQ(after.id, std::nullopt);
    break;
  }

  // 70 s of loud sound: the capture ends at 60 s.
  server().reset();
  uint64_t id = 0;
  for (int tries = 0; id == 0 && tries < kTries; ++tries) {
    arm("loud.wav", {8000});
    id = captured();
  }
  ASSERT_NE(id, 0u) << "every capture was lost to dropouts";
  auto said = outcome(id);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "transcript:Hallo Velka, wie wird das Wetter morgen?");
  json::Value log = server().log();
  ASSERT_EQ(log.as_array().size(), 1u);
  for (const json::Value& part : log.as_array()[0].find("parts")->as_array()) {
    if (part.find("name")->as_string() == "file") {
      EXPECT_EQ(*part.find("bytes")->get_u64(), 44u + 1920000u);
    }
  }

  // Far more than 3 s in one burst while capturing (a recording is taken
  // faster than frames come, so only a long burst fills the channel for
  // sure): frames are lost, the capture is discarded, the same stream goes
  // on. The burst comes 4.5 s of stream after the phrase; a wake thread that
  // a busy machine kept behind the phrase until then meets it before the
  // capture, which then goes to transcription: that try is repeated.
  uint64_t opened = 0;
  WakeEvent burst_trigger, error;
  for (int tries = 0; tries < kTries; ++tries) {
    arm("loud.wav", {8000}, R"(,"events":[{"atMs":5000,"kind":"burst","ms":20000}])");
    opened = openings();
    burst_trigger = next();
    ASSERT_EQ(burst_trigger.kind, "trigger") << burst_trigger.raw;
    error = next();
    if (error.kind != "status" || error.phase != "transcribing") break;
    outcome(error.id.value_or(0));
  }
  EXPECT_EQ(error.kind, "error") << error.raw;
  EXPECT_EQ(error.id, burst_trigger.id);
  EXPECT_EQ(error.text, kDropout);
  WakeEvent armed = next();
  EXPECT_EQ(armed.kind, "status");
  EXPECT_EQ(armed.phase, "armed");
  EXPECT_EQ(openings(), opened);
  auto lines = vosk_log();
  std::vector<std::string> resets;
  for (const auto& line : lines) {
    if (line.rfind("vosk_recognizer_reset", 0) == 0) resets.push_back(line);
  }
  // The detection resets the free recognizer, then the grammar one; the
  // dropout resets the grammar one, then the free one.
  ASSERT_GE(resets.size(), 4u);
  EXPECT_EQ(resets[resets.size() - 2], "vosk_recognizer_reset\trec1");
  EXPECT_EQ(resets.back(), "vosk_recognizer_reset\trec2");
}

}  // namespace
}  // namespace velka::voice
