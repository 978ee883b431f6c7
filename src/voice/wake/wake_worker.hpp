#pragma once
// The body of the wake thread. It alone owns the microphone, the frames
// channel and the phase; other threads reach it through the command channel
// and read only what it publishes in WakeShared.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/poison_mutex.hpp"
#include "records/memory_wake_replies.hpp"
#include "records/speech_replies.hpp"
#include "voice/wake/frame_channel.hpp"
#include "voice/wake/microphone.hpp"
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

// Sends `velka://wake` to all windows; a failed emission is ignored.
using WakeEventSink = std::function<void(const records::WakeEvent&)>;

inline constexpr size_t kFramesCapacity = 150;  // 3 s of audio

struct WakeWorker {
  WakeWorker(WakeEventSink sink, CommandSender own_commands, std::shared_ptr<WakeShared> shared);

  WakeEventSink emit;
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
};

// The phase record with the thread's override: "paused" while switched on
// and paused.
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

// Handles one request and answers it; false for Shutdown.
bool handle_wake_command(WakeWorker& worker, WakeCommand command);

// The thread's loop until Shutdown; queued requests come before audio. At
// the end the receiving end is dropped, which breaks the requests still
// queued.
void run_wake_worker(WakeWorker& worker, CommandReceiver commands);

}  // namespace velka::voice
