// The wake word's commands on the headless program, with the scripted audio
// source in place of the microphone (a throwaway HOME with its XDG folders),
// and once with PortAudio on the machine as it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/headless_velka.hpp"
#include "support/program_copy.hpp"
#include "support/temp_home.hpp"
#include "support/test_audio.hpp"
#include "support/wake_engine.hpp"

namespace velka::voice {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::Line;

// Replies are compared with this text byte for byte, so the order of the keys and the explicit
// nulls are part of what the tests hold fixed.
constexpr const char* kArmed = R"({"enabled":true,"phase":"armed","captureId":null,"error":null})";
constexpr const char* kOff = R"({"enabled":false,"phase":"off","captureId":null,"error":null})";
constexpr const char* kDevice = R"("device":{"id":"test/mic","name":"Testmikrofon"})";

// Answers to calls have no "event" member, for which find gives null; they and events of other
// names are passed over.
bool is_wake_event(const json::Value& v) {
  const json::Value* e = v.find("event");
  return e != nullptr && e->is_string() && e->as_string() == "velka://wake";
}

class WakeCommands : public ::testing::Test {
 protected:
  // Makes two seconds of a 440 Hz tone at half volume, as 48 kHz stereo with 16 bits. The scripts
  // name it as plain "tone.wav", and it lies in the same folder as the script. An empty string
  // from sox means success; otherwise the test body does not run.
  void SetUp() override {
    ASSERT_EQ(testing::sox({"-n", "-r", "48000", "-c", "2", "-b", "16",
                            (home_.root() / "tone.wav").string(), "synth", "2", "sine", "440",
                            "vol", "0.5"}),
              "");
  }

  // The scripted source plays `members` (JSON object members) from the next
  // opening on.
  void script(const std::string& members) { testing::put(script_path(), "{" + members + "}"); }
  fs::path script_path() const { return home_.root() / "microphone.json"; }

  // The script, and a speech.json if the test needs one, must be written before this call, as the
  // program may open the microphone while it starts. Later scripts need no restart.
  void start(bool scripted = true) {
    auto env = home_.env();
    env["VELKA_TEST_HOOKS"] = "1";
    if (scripted) env["VELKA_AUDIO_SOURCE"] = script_path().string();
    // A staged copy with the stand-in wake-word engine, so that arming
    // reaches the microphone.
    testing::stage_wake_engine(program_, testing::fake_wake_library());
    velka_.emplace(env, std::vector<std::string>{}, program_.program());
  }

  Line call(const std::string& cmd, const char* key = nullptr, bool value = false) {
    // Without a key the arguments are an empty object, otherwise one boolean member. The program
    // must have been started.
    json::Value args = json::Object{};
    if (key != nullptr) args = json::Value::object({{key, value}});
    return velka_->call(cmd, args);
  }
  std::string status() { return call("wake_status").ok_text(); }
  // The scripted source's streams: "openings/open".
  std::string streams() {
    // The first number grows over the life of the program and the second is what is open now:
    // "2/1" means opened twice, with one stream still open.
    auto counts = velka_->test(json::Value::object({{"test", "audio_source"}}));
    return std::to_string(*counts.find("openings")->get_u64()) + "/" +
           std::to_string(*counts.find("open")->get_u64());
  }
  // The next wake event whose status has this phase.
  json::Value wake_event_in(const std::string& phase) {
    // Events with other phases are skipped, so a test need not know how many status events come
    // before the one it wants.
    auto line = velka_->wait_for([&](const json::Value& v) {
      if (!is_wake_event(v)) return false;
      return v.find("payload")->find("status")->find("phase")->as_string() == phase;
    });
    // When the wait ends without a match a null value comes back; callers check is_object() before
    // they look inside.
    if (!line) return json::Value();
    return *line->find("payload");
  }
  std::string speech_json() { return testing::slurp(home_.app_dir() / "speech.json"); }

  // The members are destroyed in reverse order: the running program first, then its staged copy,
  // and the home folder last, while nothing uses it any more.
  testing::TempHome home_;
  testing::ProgramCopy program_{{}};
  std::optional<HeadlessVelka> velka_;
};

// One program serves all rows, so the stream counts add up. Failures of the device id, the
// configuration, the sample format or the build leave the count of openings as it was. A failed
// start counts as an opening, because the stream existed by then, and it must be closed again:
// "2/0".
TEST_F(WakeCommands, OpeningFailuresAnswerTheirMessagesAndOpenNothing) {
  const std::string file = R"("files":["tone.wav"])";
  auto failing = [&](const char* step, const char* text) {
    return std::string(kDevice) + "," + file + R"(,"fail":{"step":")" + step + R"(","text":")" +
           text + R"("})";
  };
  struct Row {
    std::string members;
    std::string want;  // empty: arms
    const char* streams;
  } rows[] = {
      {R"("device":null)", "Kein Mikrofon gefunden.", "0/0"},
      {failing("id", "kaputt"), "Mikrofonkennung nicht verfügbar: kaputt", "0/0"},
      {R"("device":{"id":"test/mic","name":null},)" + file, "", "1/1"},
      {failing("config", "stumm"), "Mikrofon nicht verfügbar: stumm", "1/0"},
      {std::string(kDevice) + "," + file + R"(,"sampleType":"I24")",
       "Mikrofonformat I24 wird nicht unterstützt.", "1/0"},
      {std::string(kDevice) + "," + file + R"(,"sampleType":"U8")",
       "Mikrofonformat U8 wird nicht unterstützt.", "1/0"},
      {std::string(kDevice) + "," + file + R"(,"sampleType":"F64")",
       "Mikrofonformat F64 wird nicht unterstützt.", "1/0"},
      {failing("build", "belegt"), "Mikrofon konnte nicht geöffnet werden: belegt", "1/0"},
      {failing("start", "nein"), "Mikrofon konnte nicht gestartet werden: nein", "2/0"},
  };
  // The program starts without a microphone, so the first row begins from zero openings.
  script(R"("device":null)");
  start();
  for (const auto& row : rows) {
    script(row.members);
    auto reply = call("wake_set_temporary", "enabled", true);
    if (row.want.empty()) {
      EXPECT_EQ(reply.ok_text(), kArmed) << row.members;
      EXPECT_EQ(streams(), row.streams) << row.members;
      // Switching off closes the stream of the one row that arms; the rows after it rely on that
      // when they expect "1/0".
      EXPECT_EQ(call("wake_set_temporary", "enabled", false).ok_text(), kOff);
      continue;
    }
    EXPECT_EQ(reply.error(), row.want) << row.members;
    // A failed opening is told in the reply alone. The status stays off with a null error and does
    // not move to the error phase.
    EXPECT_EQ(status(), kOff) << row.members;
    EXPECT_EQ(streams(), row.streams) << row.members;
  }
  EXPECT_FALSE(fs::exists(home_.app_dir() / "speech.json")) << "the temporary switch saves nothing";
  EXPECT_EQ(velka_->close_and_wait().code, 0);
}

TEST_F(WakeCommands, SwitchingOnArmsOnceSavesAndAPauseClosesTheMicrophone) {
  script(std::string(kDevice) + R"(,"files":["tone.wav"])");
  start();
  EXPECT_EQ(call("wake_set_enabled", "enabled", true).ok_text(), kArmed);
  auto event = velka_->wait_for(is_wake_event);
  ASSERT_TRUE(event);
  // The raw line is compared, so the event's text is fixed as well, including the null members of
  // a status event.
  EXPECT_EQ(event->raw,
            std::string(R"({"event":"velka://wake","payload":{"kind":"status","status":)") +
                kArmed + R"(,"captureId":null,"text":null}})");
  EXPECT_EQ(status(), kArmed);
  // A wait of zero looks at what has already come. The status call above has made a full round
  // trip, so a second event sent ahead of that reply would be found here.
  EXPECT_FALSE(velka_->wait_for(is_wake_event, std::chrono::milliseconds(0))) << "exactly one";
  EXPECT_NE(speech_json().find("\"wake_enabled\": true"), std::string::npos) << speech_json();
  EXPECT_EQ(streams(), "1/1");

  EXPECT_EQ(call("wake_set_paused", "paused", true).ok_text(),
            R"({"enabled":true,"phase":"paused","captureId":null,"error":null})");
  // Pausing keeps the wake word enabled but gives the microphone back. Resuming opens a second
  // stream, hence "2/1" below.
  EXPECT_EQ(streams(), "1/0");
  EXPECT_EQ(call("wake_set_paused", "paused", false).ok_text(), kArmed);
  EXPECT_EQ(streams(), "2/1");
  EXPECT_EQ(velka_->close_and_wait().code, 0);
}

TEST_F(WakeCommands, WithoutAMicrophoneTheWakeWordStaysOffAndOffIsSaved) {
  script(R"("device":null)");
  start();
  EXPECT_EQ(call("wake_set_enabled", "enabled", true).error(), "Kein Mikrofon gefunden.");
  EXPECT_EQ(status(), kOff);
  // The refused switch is written as false, so the next start does not try to arm. This text is
  // kept to show that the temporary switch, which fails the same way, leaves the file alone.
  std::string saved = speech_json();
  EXPECT_NE(saved.find("\"wake_enabled\": false"), std::string::npos) << saved;
  EXPECT_EQ(call("wake_set_temporary", "enabled", true).error(), "Kein Mikrofon gefunden.");
  EXPECT_EQ(status(), kOff);
  EXPECT_EQ(speech_json(), saved) << "byte for byte";
  EXPECT_EQ(velka_->close_and_wait().code, 0);
}

TEST_F(WakeCommands, ASettingThatCannotBeSavedLeavesTheWakeWordOffAndTheMicrophoneClosed) {
  script(std::string(kDevice) + R"(,"files":["tone.wav"])");
  // A folder with something in it takes the name of the temporary file that the save goes through,
  // so the save fails.
  fs::create_directories(home_.app_dir() / "speech.json.tmp" / "inside");
  start();
  const std::string prefix = "Weckwort-Einstellung konnte nicht gespeichert werden: ";
  // Switching on opens the microphone before the save fails, and the stream is closed again:
  // "1/0". Switching off fails at the save too, without another opening.
  for (bool enabled : {true, false}) {
    auto reply = call("wake_set_enabled", "enabled", enabled);
    // Finding the prefix at position 0 means that the message begins with it; the text after it
    // comes from the system and is checked for its presence alone.
    EXPECT_EQ(reply.error().rfind(prefix, 0), 0u) << reply.raw;
    EXPECT_GT(reply.error().size(), prefix.size()) << "with the system's text";
    EXPECT_EQ(status(), kOff) << enabled;
    EXPECT_EQ(streams(), "1/0") << enabled;
  }
  EXPECT_EQ(velka_->close_and_wait().code, 0);
}

TEST_F(WakeCommands, AStreamErrorOrADisconnectFailsTheWakeWordUntilItIsSwitchedOnAgain) {
  struct Row {
    const char* event;
    const char* message;
  } rows[] = {
      {R"({"atMs":300,"kind":"error","text":"gone"})", "Mikrofonfehler: gone"},
      {R"({"atMs":300,"kind":"disconnect"})", "Mikrofon wurde getrennt."},
  };
  script(R"("device":null)");
  start();
  for (const auto& row : rows) {
    script(std::string(kDevice) + R"(,"files":["tone.wav"],"events":[)" + row.event + "]");
    // In the second round the wake word is still armed from the end of the first. Switching on
    // must open a new stream even then, because a changed script counts from the next opening on.
    EXPECT_EQ(call("wake_set_enabled", "enabled", true).ok_text(), kArmed);
    json::Value failed = wake_event_in("error");
    ASSERT_TRUE(failed.is_object()) << row.message;
    // Here the parsed value is written out again, with its keys in alphabetical order, unlike in
    // the raw replies. "enabled" stays true: the failure ends listening, not the user's choice.
    EXPECT_EQ(json::to_text(*failed.find("status")),
              std::string(R"({"captureId":null,"enabled":true,"error":")") + row.message +
                  R"(","phase":"error"})");
    EXPECT_EQ(*json::parse(status()), *failed.find("status"));
    // The number of openings differs between the rows, so just the last digit, the count of open
    // streams, is looked at.
    EXPECT_EQ(streams().back(), '0') << "the stream is closed";
    script(std::string(kDevice) + R"(,"files":["tone.wav"])");
    // Switching on again is enough to leave the error phase; it need not be switched off first.
    EXPECT_EQ(call("wake_set_enabled", "enabled", true).ok_text(), kArmed) << row.message;
  }
  EXPECT_EQ(velka_->close_and_wait().code, 0);
}

// The wake thread looks at its requests while frames come and while they
// stall. How quickly it answers is a figure for a benchmark: a loaded
// machine's scheduler stretches single round trips to a second and more.
// What a test can hold is that no answer waits for the next frame: under the
// stall of 60 s every answer comes well before the stall ends.
TEST_F(WakeCommands, PausingIsAnsweredWhileTheSourcePlaysAndWhileItStalls) {
  using std::chrono::milliseconds;
  // The first round plays at its normal pace. In the second the source stalls from the start for
  // 60 s, and each resume opens the stream anew, so the stall begins again every time.
  for (const char* events : {"[]", R"([{"atMs":0,"kind":"pause","ms":60000}])"}) {
    script(std::string(kDevice) + R"(,"files":["tone.wav"],"pace":1,"events":)" + events);
    if (!velka_) start();
    ASSERT_EQ(call("wake_set_enabled", "enabled", true).ok_text(), kArmed);
    for (int i = 0; i < 5; ++i) {
      for (bool paused : {true, false}) {
        auto began = std::chrono::steady_clock::now();
        auto reply = call("wake_set_paused", "paused", paused);
        auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(reply.find("ok")) << reply.raw;
        // The limit of 20 s lies far above a slow scheduler's delays and far below the stall, so
        // an answer that waits for the next frame fails here.
        EXPECT_LT(took, milliseconds(20000)) << events << " " << paused;
      }
    }
  }
  EXPECT_EQ(velka_->close_and_wait().code, 0);
}

TEST_F(WakeCommands, ASavedSwitchWithoutAMicrophoneIsTurnedOffAtStart) {
  script(R"("device":null)");
  // The file has to exist before the program starts, since the saved switch is read at that time.
  testing::put(home_.app_dir() / "speech.json", "{\n  \"wake_enabled\": true\n}");
  start();
  EXPECT_EQ(status(), kOff);
  // The file is read without waiting: by the first status answer the program has already tried to
  // arm and saved the result.
  EXPECT_NE(speech_json().find("\"wake_enabled\": false"), std::string::npos) << speech_json();
  EXPECT_EQ(velka_->close_and_wait().code, 0);
}

TEST_F(WakeCommands, ClosingTheMainWindowHidesItWhileArmedAndExitsAfterAFailure) {
  script(std::string(kDevice) + R"(,"files":["tone.wav"])");
  start();
  EXPECT_EQ(call("wake_set_enabled", "enabled", true).ok_text(), kArmed);
  velka_->test(json::Value::object({{"test", "close_requested"}, {"window", "main"}}));
  auto state = velka_->test(json::Value::object({{"test", "window_state"}, {"window", "main"}}));
  EXPECT_FALSE(state.find("visible")->as_bool());
  EXPECT_EQ(status(), kArmed) << "the program lives";

  // The failing script takes effect through the pause and resume below, which close the stream and
  // open it again.
  script(std::string(kDevice) +
         R"(,"files":["tone.wav"],"events":[{"atMs":0,"kind":"error","text":"weg"}])");
  EXPECT_TRUE(call("wake_set_paused", "paused", true).find("ok"));
  EXPECT_TRUE(call("wake_set_paused", "paused", false).find("ok"));
  // The error phase must be reached before the window is closed. Were the wake word still armed,
  // the window would hide and the program would go on running.
  ASSERT_TRUE(wake_event_in("error").is_object());
  // The line is sent without waiting for an answer, because the program may end before it gives
  // one.
  velka_->send_line(R"({"test":"close_requested","window":"main"})");
  auto exited = velka_->wait_exit(testing::kProgramWait);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exited->exited);
  EXPECT_EQ(exited->code, 0);
}

// The machine's own audio: frames when it has a microphone, else one of the
// opening messages; never a crash, a hang or a line of the audio stack.
TEST_F(WakeCommands, PortAudioOnTheMachineAsItIsOpensOrSaysWhyNot) {
  // No script is named, so the program uses the real audio devices. Both outcomes below are valid,
  // depending on the machine.
  start(false);
  auto reply = call("wake_set_temporary", "enabled", true);
  if (reply.find("ok")) {
    EXPECT_EQ(reply.ok_text(), kArmed);
    EXPECT_EQ(call("wake_set_temporary", "enabled", false).ok_text(), kOff);
  } else {
    const std::string error = reply.error();
    bool known = false;
    for (const char* start :
         {"Kein Mikrofon gefunden.",
          "Mikrofonkennung nicht verfügbar: ", "Mikrofon nicht verfügbar: ",
          "Mikrofon konnte nicht geöffnet werden: ", "Mikrofon konnte nicht gestartet werden: "}) {
      // The messages may end with text from the system, so it is enough that the error begins with
      // one of them.
      known = known || error.rfind(start, 0) == 0;
    }
    EXPECT_TRUE(known) << error;
    EXPECT_EQ(status(), kOff);
  }
  EXPECT_EQ(velka_->close_and_wait().code, 0);
  // Audio libraries such as ALSA like to write to stderr on their own. This is read after the
  // program has ended, so that late lines count too.
  EXPECT_EQ(velka_->stderr_text(), "");
  EXPECT_TRUE(velka_->plain_lines().empty());
}

}  // namespace
}  // namespace velka::voice
