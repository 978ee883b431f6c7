/*
 * Moves the wake word from phase to phase without keeping state: next_wake_phase takes the current
 * phase and an event and answers the phase that follows, and wake_status_record turns a phase into
 * the record that gets published. A normal round runs from armed through capturing and
 * transcribing back to armed.
 */
#include "voice/wake/wake_phase.hpp"

#include <limits>

namespace velka::voice {

WakePhase next_wake_phase(const WakePhase& phase, const WakePhaseEvent& event) {
  using P = WakePhase::Kind;
  using E = WakePhaseEvent::Kind;
  // Both the kind and the id must fit, so a late event of capture 3 cannot end capture 4.
  auto same_capture = [&](P kind) {
    return phase.kind == kind && phase.capture_id == event.capture_id;
  };
  switch (event.kind) {
    case E::kArm:
      // An armed or busy phase ignores kArm, so arming again needs a kDisarm first.
      if (phase.kind == P::kOff || phase.kind == P::kError) return {P::kArmed, 0, ""};
      break;
    case E::kDisarm:
      return {};
    case E::kCaptureStarted:
      if (phase.kind == P::kArmed) return {P::kCapturing, event.capture_id, ""};
      break;
    case E::kCaptureEnded:
      if (same_capture(P::kCapturing)) return {P::kTranscribing, event.capture_id, ""};
      break;
    case E::kCaptureDiscarded:
      if (same_capture(P::kCapturing)) return {P::kArmed, 0, ""};
      break;
    case E::kTranscriptionDone:
      if (same_capture(P::kTranscribing)) return {P::kArmed, 0, ""};
      break;
    // Applies in any phase and drops the capture id, so a late event of that capture finds no
    // match.
    case E::kFailed:
      return {P::kError, 0, event.message};
  }
  return phase;
}

records::WakeStatus wake_status_record(const WakePhase& phase, bool enabled) {
  records::WakeStatus status;
  status.enabled = enabled;
  switch (phase.kind) {
    case WakePhase::Kind::kOff:
      status.phase = "off";
      break;
    case WakePhase::Kind::kArmed:
      status.phase = "armed";
      break;
    case WakePhase::Kind::kCapturing:
      status.phase = "capturing";
      status.capture_id = phase.capture_id;
      break;
    case WakePhase::Kind::kTranscribing:
      status.phase = "transcribing";
      status.capture_id = phase.capture_id;
      break;
    case WakePhase::Kind::kError:
      status.phase = "error";
      status.error = phase.message;
      break;
  }
  return status;
}

uint64_t next_capture_id(uint64_t last) {
  return last == std::numeric_limits<uint64_t>::max() ? 1 : last + 1;
}

}  // namespace velka::voice
