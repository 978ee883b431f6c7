// The wake-word test: the run fed frame by frame, saving its threshold, and
// the wake thread's handling of a run with the scripted microphone, the
// stand-in speech library of the test program's resources and a clock of
// the test's own.

#include "voice/wake/wake_calibration.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>

#include "json/record.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_audio.hpp"
#include "support/waits.hpp"
#include "support/wake_host.hpp"
#include "voice/wake/wake_worker.hpp"

namespace velka::voice {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReady =
    "Drei von drei erkannt. Die geprüfte Einstellung kann für dieses Mikrofon gespeichert werden.";

// Feeds `seconds` of frames of constant `value`.
void feed_seconds(CalibrationRun& run, double seconds, int16_t value = 0) {
  std::vector<int16_t> frame(320, value);
  for (int i = 0; i < static_cast<int>(seconds * 50); ++i) feed_calibration(run, frame, {});
}

// Feeds silence until the call that ends the quiet phase returns true, so the run comes back at
// the start of the speech phase. A `noise_detection` goes in with the first of the 250 quiet
// frames, where the result can be ignored.
CalibrationRun after_quiet_phase(std::optional<double> noise_detection = {}) {
  CalibrationRun run = new_calibration_run("usb/mic", "Mikro", false, WakeClock::now());
  std::vector<int16_t> frame(320, 0);
  if (noise_detection) feed_calibration(run, frame, noise_detection);
  while (!feed_calibration(run, frame, {})) {
  }
  return run;
}

// Feeds one frame per score, as many as the list holds, which need not be three.
void three_calls(CalibrationRun& run, std::vector<double> scores, int16_t value = 100) {
  std::vector<int16_t> frame(320, value);
  for (double score : scores) feed_calibration(run, frame, score);
}

TEST(WakeCalibrationRun, TheQuietPhaseCountsDownFiveSeconds) {
  CalibrationRun run = new_calibration_run("usb/mic", "Mikro", false, WakeClock::now());
  std::vector<uint64_t> remaining = {run.progress.remaining};
  std::vector<int16_t> frame(320, 0);
  bool ended = false;
  // 250 frames of 20 ms are the five seconds. Reading `remaining` after each 50th frame gives 4
  // down to 0 after the starting 5, and the return value may be true for the last frame alone.
  for (int i = 1; i <= 250; ++i) {
    ended = feed_calibration(run, frame, {});
    if (i % 50 == 0) remaining.push_back(run.progress.remaining);
    if (i < 250) ASSERT_FALSE(ended) << i;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(remaining, (std::vector<uint64_t>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(run.progress.phase, "speech");
  EXPECT_EQ(run.progress.message, "Sage drei Mal nur Hey Velka, mit jeweils fünf Sekunden Pause.");
}

TEST(WakeCalibrationRun, ThreeCallsMakeItReadyUnlessSomethingWentWrong) {
  struct Row {
    const char* name;
    std::optional<double> noise_detection;
    // The constant sample value of the three call frames. 32699 still passes, while both ends of
    // the range clip; -32768 has no positive counterpart in 16 bits, so its magnitude does not fit
    // int16_t.
    int16_t speech_value;
    bool dropout_before;
    bool can_save;
    std::string message;
  } rows[] = {
      {"clean", {}, 100, false, true, kReady},
      {"a detection in the quiet phase", 0.9, 100, false, false,
       "Bereits bei den Hintergrundgeräuschen wurde das Weckwort erkannt. Bitte an einem "
       "ruhigeren Ort wiederholen."},
      {"clipping",
       {},
       32767,
       false,
       false,
       "Die Aufnahme übersteuert. Bitte den Mikrofonpegel senken oder etwas Abstand halten und "
       "wiederholen."},
      {"clipping downwards",
       {},
       -32768,
       false,
       false,
       "Die Aufnahme übersteuert. Bitte den Mikrofonpegel senken oder etwas Abstand halten und "
       "wiederholen."},
      {"a peak just below clipping", {}, 32699, false, true, kReady},
      {"a dropout",
       {},
       100,
       true,
       false,
       "Der Ton hatte Aussetzer. Bitte andere Mikrofonprogramme schließen und den Test "
       "wiederholen."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CalibrationRun run = after_quiet_phase(row.noise_detection);
    // Counted between the quiet phase and the calls. The dropout does not stop the run: it still
    // reaches "ready" with three hits, but may not be saved.
    if (row.dropout_before) count_calibration_dropout(run);
    three_calls(run, {0.72, 0.81, 0.9}, row.speech_value);
    EXPECT_EQ(run.progress.phase, "ready");
    EXPECT_EQ(run.progress.hits, 3u);
    EXPECT_EQ(run.progress.can_save, row.can_save);
    EXPECT_EQ(run.progress.message, row.message);
  }
}

TEST(WakeCalibrationRun, ACallCountsFromHalfAndTheMessageCountsCalls) {
  CalibrationRun run = after_quiet_phase();
  // 0.49 is under a half, NaN compares false with any limit and 1.01 lies above the range of a
  // confidence. Just 0.5 counts, hence one hit from four frames.
  three_calls(run, {0.49, std::nan(""), 1.01, 0.5});
  EXPECT_EQ(run.progress.hits, 1u);
  EXPECT_EQ(run.progress.message,
            "1 von 3 erkannt. Bitte fünf Sekunden warten und erneut Hey Velka sagen.");
}

TEST(WakeCalibrationRun, ADropoutAfterReadyTakesTheSaveAway) {
  CalibrationRun run = after_quiet_phase();
  three_calls(run, {0.72, 0.81, 0.9});
  ASSERT_TRUE(run.progress.can_save);
  count_calibration_dropout(run);
  EXPECT_FALSE(run.progress.can_save);
  EXPECT_EQ(run.progress.gaps, 1u);
  EXPECT_EQ(run.progress.message, "Audioaussetzer erkannt. Bitte den Test wiederholen.");
  // Frames after "ready" change nothing.
  feed_seconds(run, 1, 32767);
  EXPECT_EQ(run.progress.message, "Audioaussetzer erkannt. Bitte den Test wiederholen.");
}

TEST(WakeCalibrationRun, TwelveSecondsWithoutACallGiveAHint) {
  CalibrationRun silent = after_quiet_phase();
  // 599 frames are 20 ms short of twelve seconds, so the first message still stands; the next
  // frame is the 600th and brings the hint.
  feed_seconds(silent, 11.98);
  EXPECT_EQ(silent.progress.message,
            "Sage drei Mal nur Hey Velka, mit jeweils fünf Sekunden Pause.");
  feed_seconds(silent, 0.02);
  EXPECT_EQ(silent.progress.message,
            "Es kommt kaum Sprache an. Prüfe Stummschaltung und Mikrofonabstand.");

  // The speech phase gets the same 500 here as in `heard` below. What tells the two apart is the
  // quiet phase, 1500 against silence, so the choice of hint depends on the noise measured there.
  CalibrationRun noisy = new_calibration_run("usb/mic", "Mikro", false, WakeClock::now());
  std::vector<int16_t> loud(320, 1500);
  while (!feed_calibration(noisy, loud, {})) {
  }
  feed_seconds(noisy, 12, 500);
  EXPECT_EQ(noisy.progress.message,
            "Viele Hintergrundgeräusche. Bitte näher ans Mikrofon gehen und Hey Velka einzeln "
            "sprechen.");

  CalibrationRun heard = after_quiet_phase();
  feed_seconds(heard, 12, 500);
  EXPECT_EQ(heard.progress.message,
            "Ton kommt an, aber das Weckwort wurde noch nicht bestätigt. Sage nur Hey Velka und "
            "mache danach eine Pause.");
  // The level is the 4000th part of the constant value: 500 gives 0.125 here, and 2000 gives 0.5
  // in the publishing test.
  EXPECT_DOUBLE_EQ(heard.progress.level, 0.125);
}

TEST(WakeCalibrationSave, TheLowestCallLessATenthWithinHalfAndSevenTenths) {
  // The lowest score less 0.1, held between 0.5 and 0.7: 0.72 gives 0.62, 0.8 the upper limit and
  // 0.6 the lower. In doubles 0.8 - 0.1 lies slightly above 0.7, so the exact comparison passes
  // because of the limit.
  EXPECT_DOUBLE_EQ(calibration_threshold({0.72, 0.81, 0.9}), 0.72 - 0.1);
  EXPECT_EQ(calibration_threshold({0.8, 0.95, 0.9}), 0.7);
  EXPECT_EQ(calibration_threshold({0.6, 0.95, 0.9}), 0.5);

  testing::TempHome home;
  const fs::path file = home.root() / "wake-calibration.json";
  ASSERT_TRUE(save_calibration(file, "usb/mic", calibration_threshold({0.72, 0.81, 0.9})));
  EXPECT_EQ(testing::slurp(file), R"({"version":1,"device_id":"usb/mic","threshold":0.62})");
  EXPECT_EQ(calibrated_threshold(file, "usb/mic"), 0.72 - 0.1);
  // No device id, a threshold under the lower limit, and NaN, which would slip through a check for
  // too low or too high because both comparisons are false.
  for (auto [id, threshold] : {std::pair{"", 0.6}, {"usb/mic", 0.49}, {"usb/mic", std::nan("")}}) {
    auto refused = save_calibration(file, id, threshold);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ungültige Mikrofoneinstellung.");
  }
  auto unwritable = save_calibration(home.root() / "fehlt" / "wake-calibration.json", "a", 0.6);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(
      unwritable.error(),
      "Mikrofoneinstellung konnte nicht gespeichert werden: No such file or directory (os error "
      "2)");
  EXPECT_FALSE(fs::exists(home.root() / "fehlt"));
}

// The wake thread's side, with a clock the test moves.
class WakeCalibrationWorker : public ::testing::Test {
 protected:
  // Makes the one second of 16 kHz mono silence that the microphone plays, and replaces the
  // worker's clock, so that its time moves when a test changes clock_ and not by itself.
  void SetUp() override {
    ASSERT_EQ(testing::sox({"-n", "-r", "16000", "-c", "1", "-b", "16",
                            (home_.root() / "quiet.wav").string(), "trim", "0", "1"}),
              "");
    mic(R"("files":["quiet.wav"])");
    worker_.now = [this] { return WakeClock::time_point(clock_.load()); };
  }
  // `members` is raw JSON text without outer braces. Each call writes the file anew, and a later
  // call changes what the next opening of the microphone finds.
  void mic(const std::string& members) {
    testing::put(home_.root() / "microphone.json",
                 R"({"device":{"id":"usb/mic","name":"Mikro"},)" + members + "}");
  }
  // The stand-in library confirms calls with these scores, one every 320
  // samples after the quiet phase.
  void calls(const std::vector<double>& scores) {
    std::ostringstream script;
    script << R"({"grammar":[)";
    for (size_t i = 0; i < scores.size(); ++i) {
      // The quiet phase is 250 frames of 320 samples, 80000 samples. The first score is due at
      // 80320 and the second at 80640, so each following frame brings one call.
      script << (i ? "," : "") << R"({"atSample":)" << 80000 + 320 * (i + 1)
             << R"(,"result":{"text":"hey velka","result":[{"word":"hey","conf":)" << scores[i]
             << R"(},{"word":"velka","conf":0.99}]}})";
    }
    script << R"(],"free":[)";
    for (size_t i = 0; i < scores.size(); ++i) {
      script
          << (i ? "," : "")
          << R"({"text":"hey velka","result":[{"word":"hey","conf":0.9},{"word":"velka","conf":0.9}]})";
    }
    script << "]}";
    testing::put(home_.root() / "vosk.json", script.str());
  }
  std::vector<std::string> vosk_log() {
    std::vector<std::string> lines;
    std::istringstream in(testing::slurp(home_.root() / "vosk.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("vosk_recognizer_accept", 0) != 0) lines.push_back(line);
    }
    return lines;
  }
  template <class Request>
  auto ask(Request request) {
    // The future is taken first, because the request is moved away with its promise in the next
    // statement. The command is handled on the test's own thread.
    auto answer = request.reply.get_future();
    EXPECT_TRUE(handle_wake_command(worker_, std::move(request)));
    return answer.get();
  }
  void frames(int n) {
    CaptureFrame frame;
    for (int i = 0; i < n; ++i) handle_wake_frame(worker_, frame);
  }
  records::CalibrationStatus published() { return *shared_->calibration.lock_ignoring_poison(); }

  testing::TempHome home_;
  // Declared after home_, whose paths it needs. Members are built in the order they stand, and
  // worker_ comes last because it takes host_, channel_ and shared_.
  testing::ScopedEnv env_{{{"VELKA_AUDIO_SOURCE", (home_.root() / "microphone.json").string()},
                           {"VELKA_FAKE_VOSK_SCRIPT", (home_.root() / "vosk.json").string()},
                           {"VELKA_FAKE_VOSK_LOG", (home_.root() / "vosk.log").string()}}};
  // Atomic because the worker thread reads it while the test with a real thread moves it.
  std::atomic<WakeClock::duration> clock_{WakeClock::duration::zero()};
  std::shared_ptr<testing::RecordingWakeHost> host_ =
      std::make_shared<testing::RecordingWakeHost>(home_.app_dir());
  std::shared_ptr<WakeShared> shared_ = std::make_shared<WakeShared>();
  std::shared_ptr<CommandChannel> channel_ = std::make_shared<CommandChannel>();
  WakeWorker worker_{host_, channel_, shared_};
};

TEST_F(WakeCalibrationWorker, ARunSavesOnlyWhenAskedAndRearmsAWakeWordThatWasOn) {
  fs::create_directories(home_.app_dir());
  const fs::path file = home_.app_dir() / "wake-calibration.json";
  // Two rounds: 0.72 less 0.1 is saved as 0.62, while 0.55 less 0.1 would be 0.45 and is raised to
  // 0.5.
  for (const auto& [scores, saved] :
       {std::pair{std::vector<double>{0.72, 0.81, 0.9}, std::string("0.62")},
        std::pair{std::vector<double>{0.55, 0.81, 0.9}, std::string("0.5")}}) {
    calls(scores);
    ASSERT_EQ(ask(SetEnabled{true, {}})->phase, "armed");
    auto started = ask(CalibrationStart{});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->phase, "noise");
    EXPECT_EQ(started->device, "Mikro");
    EXPECT_EQ(current_wake_status(worker_).phase, "calibrating");
    EXPECT_EQ(worker_.detector->threshold, 0.5);
    EXPECT_EQ(ask(CaptureOnce{}).error(),
              "Velka hört gerade nicht zu. Aktiviere zuerst „Hey Velka“.");
    EXPECT_EQ(ask(CalibrationStart{}).error(), "Der Weckwort-Test läuft bereits.");

    // The log is cleared so that just the quiet phase is seen. In it each of the two recognisers
    // is reset once, so that nothing heard there carries over into the calls.
    fs::remove(home_.root() / "vosk.log");
    frames(250);  // the quiet phase
    EXPECT_EQ(vosk_log(), (std::vector<std::string>{"vosk_recognizer_reset\trec1",
                                                    "vosk_recognizer_reset\trec2"}));
    EXPECT_EQ(published().phase, "speech");
    // A save asked for too early is refused without ending the run; the next three frames still
    // complete it.
    EXPECT_EQ(ask(CalibrationFinish{true, {}}).error(),
              "Bitte zuerst drei bestätigte Aufrufe ohne Audiofehler testen.");
    frames(3);
    EXPECT_EQ(published().phase, "ready");
    EXPECT_EQ(published().message, kReady);
    // The wake word was confirmed three times, but during a run that must not start a capture.
    EXPECT_EQ(worker_.phase.kind, WakePhase::Kind::kArmed);  // no capture
    EXPECT_EQ(worker_.shared->active_capture.load(), 0u);
    EXPECT_FALSE(fs::exists(file));

    auto done = ask(CalibrationFinish{true, {}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->phase, "saved");
    EXPECT_TRUE(done->saved);
    EXPECT_FALSE(done->active);
    EXPECT_EQ(done->message,
              "Einstellung für dieses Mikrofon gespeichert. Die Gegenprüfung bleibt aktiv.");
    EXPECT_EQ(testing::slurp(file),
              R"({"version":1,"device_id":"usb/mic","threshold":)" + saved + "}");
    EXPECT_EQ(current_wake_status(worker_).phase, "armed");
    EXPECT_TRUE(worker_.enabled);
    EXPECT_EQ(worker_.detector->threshold, std::stod(saved));
    // Removes the saved threshold and then switches off, so the second round starts from the same
    // state as the first.
    fs::remove(file);
    ask(SetEnabled{false, {}});
  }
}

TEST_F(WakeCalibrationWorker, RoutineProgressIsPublishedAtMostEvery150Ms) {
  calls({});
  ASSERT_TRUE(ask(CalibrationStart{}));
  CaptureFrame loud;
  loud.samples.fill(2000);
  handle_wake_frame(worker_, loud);
  // The run itself is up to date after each frame; what is held back is the published copy. At 149
  // ms that is still the old one, at 150 ms it is replaced.
  EXPECT_EQ(worker_.calibration_run->progress.level, 0.5);
  EXPECT_EQ(published().level, 0.0);
  clock_ = clock_.load() + std::chrono::milliseconds(149);
  handle_wake_frame(worker_, loud);
  EXPECT_EQ(published().level, 0.0);
  clock_ = clock_.load() + std::chrono::milliseconds(1);
  handle_wake_frame(worker_, loud);
  EXPECT_EQ(published().level, 0.5);
  // The interval starts again at that publication.
  CaptureFrame quiet;
  clock_ = clock_.load() + std::chrono::milliseconds(149);
  handle_wake_frame(worker_, quiet);
  EXPECT_EQ(published().level, 0.5);
  clock_ = clock_.load() + std::chrono::milliseconds(1);
  handle_wake_frame(worker_, quiet);
  EXPECT_EQ(published().level, 0.0);
}

TEST_F(WakeCalibrationWorker, StartAndFinishAnswerTheirRules) {
  // Without a run: saving fails, not saving answers the published status.
  EXPECT_EQ(ask(CalibrationFinish{true, {}}).error(),
            "Kein abgeschlossener Weckwort-Test vorhanden.");
  auto unchanged = ask(CalibrationFinish{false, {}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(json::to_text(*unchanged), json::to_text(published()));

  // From off: calibrating with the wake word on, and back to off.
  calls({});
  // The run switches the wake word on for its own time. Ending it restores the state from before,
  // which is off here and on in the test that rearms.
  auto started = ask(CalibrationStart{});
  ASSERT_TRUE(started) << started.error();
  auto status = current_wake_status(worker_);
  EXPECT_EQ(status.phase, "calibrating");
  EXPECT_TRUE(status.enabled);
  auto stopped = ask(CalibrationFinish{false, {}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, "stopped");
  EXPECT_EQ(stopped->message, "Test beendet. Es wurde nichts gespeichert.");
  EXPECT_EQ(current_wake_status(worker_).phase, "off");
  EXPECT_FALSE(worker_.enabled);

  // Not while paused or transcribing.
  ask(SetPaused{true, {}});
  EXPECT_EQ(ask(CalibrationStart{}).error(),
            "Bitte zuerst die laufende Aufnahme oder Wiedergabe beenden.");
  ask(SetPaused{false, {}});
  worker_.phase = WakePhase{WakePhase::Kind::kTranscribing, 4, {}};
  EXPECT_EQ(ask(CalibrationStart{}).error(),
            "Bitte zuerst die laufende Aufnahme oder Wiedergabe beenden.");
  worker_.phase = WakePhase{};

  // Without a microphone: the arming's error, the run gone.
  mic(R"("files":["quiet.wav"],"fail":{"step":"build","text":"belegt"})");
  EXPECT_EQ(ask(CalibrationStart{}).error(), "Mikrofon konnte nicht geöffnet werden: belegt");
  // A start that fails has to undo what it began: no run is left, and the wake word is off as it
  // was before.
  EXPECT_FALSE(worker_.calibration_run);
  EXPECT_FALSE(worker_.enabled);
  EXPECT_EQ(published().phase, "error");
}

TEST_F(WakeCalibrationWorker, TheThreadEndsARunAfterTwoMinutesOrWhenTheMicrophoneGoes) {
  calls({});
  mic(R"("pace":10,"files":["quiet.wav"],"events":[{"atMs":3000,"kind":"disconnect"}])");
  // From here to join() the worker belongs to its thread. The test reaches it through channel_,
  // the locked parts of shared_ and the atomic clock_, and does not touch worker_.
  auto run = std::thread([this] { run_wake_worker(worker_, CommandReceiver(channel_)); });
  auto send = [&](auto request) {
    auto answer = request.reply.get_future();
    channel_->send(std::move(request));
    return answer.get();
  };
  // Polls in real time, as the test's own clock stands still. The last done() after the loop gives
  // the final state even when the deadline has passed.
  auto wait_for = [&](auto done) {
    auto deadline = std::chrono::steady_clock::now() + testing::kProgramWait;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  };

  ASSERT_TRUE(send(SetEnabled{true, {}}));
  ASSERT_TRUE(send(CalibrationStart{}));
  // The microphone is gone after 3 s of audio: the run ends as an error and
  // the wake word is on as before.
  EXPECT_TRUE(wait_for([&] { return shared_->status.lock_ignoring_poison()->phase == "error"; }));
  auto failed = published();
  EXPECT_FALSE(failed.active);
  EXPECT_EQ(failed.phase, "error");
  EXPECT_EQ(failed.message, "Mikrofon wurde getrennt.");
  auto status = *shared_->status.lock_ignoring_poison();
  EXPECT_EQ(status.phase, "error");
  EXPECT_TRUE(status.enabled);

  // This description has no disconnect event. Switching off before the start means the run begins
  // from off, so it has to end in "off".
  mic(R"("pace":10,"files":["quiet.wav"])");
  ASSERT_TRUE(send(SetEnabled{false, {}}));
  ASSERT_TRUE(send(CalibrationStart{}));
  // At 119 s a second start is refused, which shows that the run is still alive; one more second
  // makes the two minutes. No command follows, so the thread has to notice the time by itself.
  clock_ = clock_.load() + std::chrono::seconds(119);
  EXPECT_TRUE(send(CalibrationStart{}).error() == "Der Weckwort-Test läuft bereits.");
  clock_ = clock_.load() + std::chrono::seconds(1);
  const std::string timed_out = "Test nach zwei Minuten beendet. Du kannst ihn erneut starten.";
  EXPECT_TRUE(wait_for([&] { return published().message == timed_out; }));
  EXPECT_EQ(published().phase, "stopped");
  EXPECT_FALSE(published().active);
  EXPECT_EQ(shared_->status.lock_ignoring_poison()->phase, "off");

  // The thread uses the fixture's members through `this`, so it must have ended before they are
  // destroyed.
  channel_->send(Shutdown{});
  run.join();
}

}  // namespace
}  // namespace velka::voice
