#pragma once
// The body of the wake thread. It alone owns the microphone, the frames
// channel and the phase; other threads reach it through the command channel
// and read only what it publishes in WakeShared.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/poison_mutex.hpp"
#include "records/memory_wake_replies.hpp"
#include "records/speech_replies.hpp"
#include "voice/wake/frame_channel.hpp"
#include "voice/wake/microphone.hpp"
#include "voice/wake/wake_calibration.hpp"
#include "voice/wake/wake_command.hpp"
#include "voice/wake/wake_detector.hpp"
#include "voice/wake/wake_phase.hpp"

namespace velka::voice {

// The values the wake thread publishes for readers on other threads.
struct WakeShared {
  // The status of the last wake event.
  PoisonMutex<records::WakeStatus> status;
  PoisonMutex<records::CalibrationStatus> calibration;
  // The id of the capture in progress or being transcribed; 0 for none.
  std::atomic<uint64_t> active_capture{0};
};

struct Speech;

// What the wake word needs of the program around it. The wake thread and
// every transcription thread share it, so an implementation must be safe
// from any thread and outlive nothing it points to.
class WakeHost {
 public:
  virtual ~WakeHost() = default;
  // Sends `velka://wake` to all windows.
  virtual Result<void> emit(const records::WakeEvent& event) = 0;
  // Shows the window `main` and gives it the focus; failures are ignored.
  virtual void show_main() = 0;
  // The desktop's simple bell.
  virtual void ring_bell() = 0;
  // The per-user application folder (where speech.json lies).
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  // The speech settings and keys; null where there are none.
  virtual std::shared_ptr<Speech> speech() = 0;
};

// Starts `body` on a detached thread of its own; the failure is the
// system's text.
using ThreadStarter = std::function<Result<void>(std::function<void()> body)>;
Result<void> start_detached_thread(std::function<void()> body);

inline constexpr size_t kFramesCapacity = 150;  // 3 s of audio
// A frame is loud when the mean square of its samples reaches this.
inline constexpr uint64_t kLoudMeanSquare = 250000;
inline constexpr size_t kNoSpeechSamples = 128000;         // 8 s
inline constexpr uint64_t kEndOfUtteranceSamples = 20000;  // 1.25 s of quiet after speech
inline constexpr size_t kLongestCaptureSamples = 960000;   // 60 s

// Speech energy: the sum of the squares reaches n x 250,000 (integers, no
// floating point); an empty frame is never loud.
bool is_loud_frame(std::span<const int16_t> samples);

struct WakeWorker {
  WakeWorker(std::shared_ptr<WakeHost> host, CommandSender own_commands,
             std::shared_ptr<WakeShared> shared);

  std::shared_ptr<WakeHost> host;
  // A sender of the thread's own, cloned for every microphone stream.
  CommandSender commands;
  std::shared_ptr<WakeShared> shared;
  // Declared before the microphone, so that the stream (and its sender) goes
  // first when the worker is dropped.
  std::optional<FrameReceiver> frames;
  std::optional<MicrophoneStream> microphone;
  // Loaded when the wake word is armed, released when it is disarmed.
  std::unique_ptr<WakeDetector> detector;
  WakePhase phase;
  std::shared_ptr<std::atomic<bool>> dropout;
  // Counted up whenever a stream is opened or closed, so that late reports
  // of a closed stream can be told apart.
  uint64_t stream_generation = 0;
  bool enabled = false;  // the user's or the temporary switch
  bool paused = false;   // paused by the page
  // The recording of the capture in progress (16 kHz mono).
  std::optional<std::vector<int16_t>> capture_samples;
  uint64_t quiet_samples = 0;  // since the last loud frame
  bool speech_heard = false;   // a loud frame came in this capture
  uint64_t last_capture_id = 0;
  // The wake-word test in progress.
  std::optional<CalibrationRun> calibration_run;
  ThreadStarter start_thread = start_detached_thread;
  // The thread's clock, for the test's time limit and its publications.
  std::function<WakeClock::time_point()> now = [] { return WakeClock::now(); };
};

// The phase record with the thread's overrides: "calibrating" while a test
// runs, else "paused" while switched on and paused.
records::WakeStatus current_wake_status(const WakeWorker& worker);
void set_wake_phase(WakeWorker& worker, const WakePhaseEvent& event);
// Publishes the current status in `shared` and sends the event.
void emit_wake_event(WakeWorker& worker, const char* kind,
                     std::optional<uint64_t> capture_id = std::nullopt,
                     std::optional<std::string> text = std::nullopt);
// Loads the detector when none is loaded, then opens a fresh microphone
// stream and frames channel; a failure ends in the phase "error" with its
// message.
void arm_wake_word(WakeWorker& worker);
// Closes the microphone and the frames channel and releases the detector;
// the phase stays.
void disarm_wake_word(WakeWorker& worker);
void fail_wake_word(WakeWorker& worker, const std::string& message);

// Copies the running test's progress into the shared calibration status.
void publish_calibration_status(WakeWorker& worker);
// Ends the running test, saving its threshold when `save`; without a run,
// saving fails and not saving answers the shared status unchanged.
Result<records::CalibrationStatus> evaluate_calibration(WakeWorker& worker, bool save);

// One microphone frame: the test's while one runs, else detection while
// armed and recording while capturing.
void handle_wake_frame(WakeWorker& worker, const CaptureFrame& frame);
// Frames were lost between the microphone and this thread: the detector
// starts afresh and a capture in progress is discarded.
void handle_audio_dropout(WakeWorker& worker);

// Handles one request and answers it; false for Shutdown.
bool handle_wake_command(WakeWorker& worker, WakeCommand command);

// The thread's loop until Shutdown; queued requests come before audio. At
// the end the receiving end is dropped, which breaks the requests still
// queued.
void run_wake_worker(WakeWorker& worker, CommandReceiver commands);

}  // namespace velka::voice
