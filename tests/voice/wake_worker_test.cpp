// The wake thread's steps on its own thread of the test, with the scripted
// audio source: opening the microphone, which capture errors count, the
// loudness test, the end of a capture, the calibrated threshold, and how a
// transcription's end is taken.

#include "voice/wake/wake_worker.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "json/record.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_audio.hpp"
#include "support/wake_host.hpp"
#include "voice/wake/audio_source.hpp"
#include "voice/wake/wake_calibration.hpp"
#include "voice/wake/wake_transcription.hpp"

namespace velka::voice {
namespace {

namespace fs = std::filesystem;

// Handlers are called directly and their effects read back from the recording host's events, the
// worker's status and the shared capture number. The tests that open a microphone use this
// fixture: it makes a tone, points an environment variable at a script file, and each of them
// writes that script before opening. The transcription tests start from a worker placed by hand in
// the middle of a capture, or from the shared state alone. In shared->active_capture, 0 stands for
// no capture, and a result or piece with another number than the current one is not shown.
class WakeWorkerSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    // One second of a 300 Hz sine, 16 kHz, mono, 16 bits. A failed assertion here also keeps the
    // test body from running.
    ASSERT_EQ(testing::sox({"-n", "-r", "16000", "-c", "1", "-b", "16",
                            (home_.root() / "tone.wav").string(), "synth", "1", "sine", "300"}),
              "");
  }
  void script(const std::string& json) { testing::put(script_path_, json); }

  // Declaration order matters: script_path_ is built from home_, and env_ from script_path_.
  testing::TempHome home_;
  fs::path script_path_ = home_.root() / "microphone.json";
  testing::ScopedEnv env_{{{"VELKA_AUDIO_SOURCE", script_path_.string()}}};
};

TEST_F(WakeWorkerSteps, AnUnreadableNameIsTheStandardMicrophone) {
  // A null name must not stop the microphone from opening; the id is still passed on as scripted.
  script(R"({"device":{"id":"usb/mic","name":null},"files":["tone.wav"]})");
  auto [sender, receiver] = frame_channel(kFramesCapacity);
  auto opened = open_microphone(std::move(sender), std::make_shared<std::atomic<bool>>(false),
                                std::make_shared<CommandChannel>(), 1);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->device_id, "usb/mic");
  EXPECT_EQ(opened->device_name, "Standardmikrofon");
  CaptureFrame frame;
  // Ten seconds is an upper limit for a slow machine; the wait ends as soon as a frame arrives.
  EXPECT_EQ(receiver.recv_for(std::chrono::seconds(10), frame), FrameReceiver::Received::kFrame);
}

TEST_F(WakeWorkerSteps, OnlyACaptureErrorOfTheCurrentStreamFailsTheWakeWord) {
  script(R"({"device":{"id":"usb/mic","name":"Mikro"},"files":["tone.wav"]})");
  auto host = std::make_shared<testing::RecordingWakeHost>(home_.app_dir());
  auto shared = std::make_shared<WakeShared>();
  WakeWorker worker(host, std::make_shared<CommandChannel>(), shared);

  SetEnabled on{true, {}};
  // Take the future before the command is moved away. Handling runs on this thread, so the reply
  // has to be set by the time get() is called.
  auto answer = on.reply.get_future();
  ASSERT_TRUE(handle_wake_command(worker, std::move(on)));
  auto armed = answer.get();
  ASSERT_TRUE(armed) << armed.error();
  EXPECT_EQ(armed->phase, "armed");
  ASSERT_EQ(host->events().size(), 1u);
  EXPECT_EQ(audio_source_counts().open, 1u);

  const uint64_t current = worker.stream_generation;
  // A late error from a stream already replaced must change nothing. Even at generation 0 the
  // unsigned subtraction wraps to a different number.
  ASSERT_TRUE(handle_wake_command(worker, CaptureError{"Mikrofonfehler: alt", current - 1}));
  EXPECT_EQ(current_wake_status(worker).phase, "armed");
  EXPECT_EQ(host->events().size(), 1u);
  EXPECT_EQ(audio_source_counts().open, 1u);

  ASSERT_TRUE(handle_wake_command(worker, CaptureError{"Mikrofonfehler: neu", current}));
  auto failed = current_wake_status(worker);
  EXPECT_EQ(failed.phase, "error");
  EXPECT_EQ(failed.error, "Mikrofonfehler: neu");
  // The error closes the microphone but leaves the wake word switched on, so the status shows both
  // enabled and the error.
  EXPECT_TRUE(failed.enabled);
  ASSERT_EQ(host->events().size(), 2u);
  EXPECT_EQ(shared->status.lock_ignoring_poison()->error, "Mikrofonfehler: neu");
  EXPECT_EQ(audio_source_counts().open, 0u);
  EXPECT_FALSE(worker.microphone);

  // False is the answer to a shutdown; the commands above return true, even the ignored one.
  EXPECT_FALSE(handle_wake_command(worker, Shutdown{}));
}

// The limit is a mean square of 250,000 and counts as loud: 500 squared reaches it, 499 squared is
// 249,001. For {999, 0, 0, 0} the mean is 998,001 / 4 = 249,500.25, just below.
TEST(WakeLoudness, TheMeanSquareDecidesAndAnEmptyFrameIsNeverLoud) {
  // Two samples of -32768 give 2^30 each, and their sum 2^31 no longer fits a signed 32-bit
  // integer, so this row guards the width of the sum.
  struct Row {
    std::vector<int16_t> frame;
    bool loud;
  } rows[] = {
      {std::vector<int16_t>(320, 500), true},
      {std::vector<int16_t>(320, -500), true},
      {std::vector<int16_t>(320, 499), false},
      {{}, false},
      {{-32768, -32768}, true},
      {{1000, 0, 0, 0}, true},  // mean square exactly 250,000
      {{999, 0, 0, 0}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_loud_frame(row.frame), row.loud) << row.frame.size();
  }
}

// A worker in the phase "transcribing" of capture 7, switched off so that
// its end needs no microphone.
struct TranscribingWorker {
  // The phase and the shared number must name the same capture. This body runs after the members
  // below are built, so shared is ready to use.
  TranscribingWorker() {
    worker.phase = WakePhase{WakePhase::Kind::kTranscribing, 7, {}};
    shared->active_capture = 7;
  }
  std::shared_ptr<testing::RecordingWakeHost> host = std::make_shared<testing::RecordingWakeHost>();
  std::shared_ptr<WakeShared> shared = std::make_shared<WakeShared>();
  WakeWorker worker{host, std::make_shared<CommandChannel>(), shared};
};

// The row "spaces" includes a no-break space, which is more than one byte in UTF-8, so a trim that
// knows only ASCII blanks would let it through as text.
TEST(WakeTranscriptionEnd, OnlyTheCurrentCaptureIsTakenAndBlankTextIsNoSpeech) {
  struct Row {
    const char* name;
    Result<std::string> result;
    uint64_t id;
    std::string kind;  // empty: dropped
    std::string text;
  } rows[] = {
      {"text", std::string("Hallo Welt"), 7, "transcript", "Hallo Welt"},
      {"spaces", std::string(" \t\u00a0 "), 7, "error", "Keine Sprache erkannt."},
      {"error", fail("Die Aufnahme enthielt keinen erkannten Text."), 7, "error",
       "Die Aufnahme enthielt keinen erkannten Text."},
      {"stale", std::string("Hallo"), 6, "", ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh worker for each row, because taking a result ends the capture and leaves the phase
    // "off".
    TranscribingWorker t;
    ASSERT_TRUE(handle_wake_command(t.worker, TranscriptionFinished{row.result, row.id}));
    auto events = t.host->events();
    if (row.kind.empty()) {
      // A stale result is handled without an event, and capture 7 stays open for its own result.
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(t.shared->active_capture.load(), 7u);
      EXPECT_EQ(current_wake_status(t.worker).phase, "transcribing");
      continue;
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, row.kind);
    EXPECT_EQ(events[0].capture_id, 7u);
    EXPECT_EQ(events[0].text, row.text);
    // The text goes out while the status still says "transcribing"; the change to "off" follows as
    // an event of its own.
    EXPECT_EQ(events[0].status.phase, "transcribing");
    EXPECT_EQ(events[1].kind, "status");
    EXPECT_EQ(events[1].status.phase, "off");
    EXPECT_EQ(t.shared->active_capture.load(), 0u);
  }
}

TEST(WakeTranscriptionEnd, AThreadThatCannotStartEndsTheCaptureAsAnError) {
  TranscribingWorker t;
  t.worker.phase = WakePhase{WakePhase::Kind::kCapturing, 7, {}};
  t.worker.capture_samples.emplace(16000, 3000);
  t.worker.speech_heard = true;
  // One frame short of the end of the utterance, so the single default frame below completes the
  // silence and starts the transcription.
  t.worker.quiet_samples = kEndOfUtteranceSamples - kFrameSamples;
  // Fails without running the function it is given, so no recognition takes place and the error
  // must come from the start itself.
  t.worker.start_thread = [](std::function<void()>) -> Result<void> {
    return fail("Die Ressource ist zur Zeit nicht verfügbar");
  };
  handle_wake_frame(t.worker, CaptureFrame{});
  auto events = t.host->events();
  // The phase has already been announced as "transcribing" when the start fails, so the error and
  // the final "off" must follow, or the capture would seem to go on.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "status");
  EXPECT_EQ(events[0].status.phase, "transcribing");
  EXPECT_EQ(events[0].capture_id, 7u);
  EXPECT_EQ(events[1].kind, "error");
  EXPECT_EQ(events[1].text,
            "Spracherkennung konnte nicht gestartet werden: Die Ressource ist "
            "zur Zeit nicht verfügbar");
  EXPECT_EQ(events[2].status.phase, "off");
  EXPECT_EQ(t.shared->active_capture.load(), 0u);
}

TEST(WakeTranscriptionEnd, EachPieceIsADeltaWhileTheCaptureIsCurrent) {
  auto host = std::make_shared<testing::RecordingWakeHost>();
  auto shared = std::make_shared<WakeShared>();
  shared->active_capture = 3;
  // No worker takes part: the sink needs just the capture number, the shared state and the host.
  DeltaSink sink = forward_wake_delta(3, shared, host);
  ASSERT_TRUE(sink(" Welt"));
  // An empty piece is passed on as a delta too and does not count as a failure.
  ASSERT_TRUE(sink(""));
  auto events = host->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::to_text(events[0]),
            R"({"kind":"delta","status":{"enabled":true,"phase":"transcribing","captureId":3,)"
            R"("error":null},"captureId":3,"text":" Welt"})");
  EXPECT_EQ(events[1].text, "");

  host->fail_emits("Fenster geschlossen");
  // A failed emit comes back as the sink's error, so its caller learns that the text was not
  // shown.
  auto failed = sink("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Transkript konnte nicht angezeigt werden: Fenster geschlossen");

  // A newer capture makes this sink stale: it returns the cancellation text, and the event count
  // stays at two.
  shared->active_capture = 4;
  auto stopped = sink("y");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Aufnahme abgebrochen.");
  EXPECT_EQ(host->events().size(), 2u);
}

// A saved threshold counts from 0.5 to 0.7, both included. Outside that range it is discarded, not
// clamped: 0.45 gives the default 0.7, not 0.5. The id is compared with case, and a missing
// version is refused like a wrong one.
TEST_F(WakeWorkerSteps, ArmingTakesTheSavedThresholdOfThisMicrophoneOnly) {
  script(R"({"device":{"id":"usb/mic","name":"Mikro"},"files":["tone.wav"]})");
  const fs::path file = home_.app_dir() / "wake-calibration.json";
  struct Row {
    std::string text;  // empty: no file
    double threshold;
  } rows[] = {
      {R"({"version":1,"device_id":"usb/mic","threshold":0.55})", 0.55},
      {R"({"version":1,"device_id":"usb/mic","threshold":0.5})", 0.5},
      {R"({"version":1,"device_id":"usb/mic","threshold":0.7})", 0.7},
      {R"({"version":1,"device_id":"USB/mic","threshold":0.55})", 0.7},
      {R"({"version":2,"device_id":"usb/mic","threshold":0.55})", 0.7},
      {R"({"version":1,"device_id":"usb/mic","threshold":0.45})", 0.7},
      {R"({"version":1,"device_id":"usb/mic","threshold":0.71})", 0.7},
      {R"({"version":1,"device_id":"usb/mic"})", 0.7},
      {R"({"device_id":"usb/mic","threshold":0.55})", 0.7},
      {"kein JSON", 0.7},
      {"", 0.7},
  };
  auto host = std::make_shared<testing::RecordingWakeHost>(home_.app_dir());
  WakeWorker worker(host, std::make_shared<CommandChannel>(), std::make_shared<WakeShared>());
  worker.enabled = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Without this the last row, which stands for no file, would still find the text of the row
    // before.
    fs::remove(file);
    if (!row.text.empty()) testing::put(file, row.text);
    arm_wake_word(worker);
    ASSERT_TRUE(worker.detector);
    EXPECT_EQ(current_wake_status(worker).phase, "armed");
    EXPECT_EQ(worker.detector->threshold, row.threshold);
    // Arming reads the calibration but must not repair, replace or create it.
    EXPECT_EQ(testing::slurp(file), row.text);
    EXPECT_EQ(calibrated_threshold(file, "usb/mic"), row.threshold);
    disarm_wake_word(worker);
  }
  // This function does clamp, and to a wider range than the file's: 0.2 becomes 0.5 and 0.95
  // becomes 0.9, while NaN gives the default 0.7.
  EXPECT_EQ(bounded_wake_threshold(std::nan("")), 0.7);
  EXPECT_EQ(bounded_wake_threshold(0.2), 0.5);
  EXPECT_EQ(bounded_wake_threshold(0.95), 0.9);

  // Without an application folder the wake word fails with its text.
  WakeWorker homeless(std::make_shared<testing::RecordingWakeHost>(),
                      std::make_shared<CommandChannel>(), std::make_shared<WakeShared>());
  homeless.enabled = true;
  arm_wake_word(homeless);
  EXPECT_EQ(current_wake_status(homeless).error, "kein Anwendungsordner");
  EXPECT_FALSE(homeless.microphone);
  // The count is not tied to one worker, so it also shows that the disarmed worker above left no
  // stream open.
  EXPECT_EQ(audio_source_counts().open, 0u);
}

}  // namespace
}  // namespace velka::voice
