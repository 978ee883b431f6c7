#pragma once
// The wake thread's phase of the wake word, the events that move it, and the
// status record that commands and wake events carry.

#include <cstdint>
#include <string>

#include "records/memory_wake_replies.hpp"

namespace velka::voice {

struct WakePhase {
  enum class Kind { kOff, kArmed, kCapturing, kTranscribing, kError };
  Kind kind = Kind::kOff;
  uint64_t capture_id = 0;  // capturing and transcribing
  std::string message;      // error
  bool operator==(const WakePhase&) const = default;
};

struct WakePhaseEvent {
  enum class Kind {
    kArm,
    kDisarm,
    kCaptureStarted,
    kCaptureEnded,
    kCaptureDiscarded,
    kTranscriptionDone,
    kFailed
  };
  Kind kind = Kind::kDisarm;
  uint64_t capture_id = 0;  // the capture events
  std::string message;      // kFailed
};

// The phase after `event`; an event that does not apply to the phase (or
// names another capture) leaves it as it is.
WakePhase next_wake_phase(const WakePhase& phase, const WakePhaseEvent& event);

// The record of a phase with the enabled flag, before the thread's own
// overrides ("calibrating", "paused").
records::WakeStatus wake_status_record(const WakePhase& phase, bool enabled);

// The id after `last`: counted from 1, never 0, going on at 1 after the
// largest value.
uint64_t next_capture_id(uint64_t last);

}  // namespace velka::voice
