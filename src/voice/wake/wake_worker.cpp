#include "voice/wake/wake_worker.hpp"

#include <chrono>
#include <type_traits>
#include <utility>

#include "common/not_yet.hpp"

namespace velka::voice {

namespace {

constexpr std::chrono::milliseconds kCommandWait{100};  // while no microphone is open
constexpr std::chrono::milliseconds kFrameWait{50};     // while one is
constexpr const char* kNotListening = "Velka hört gerade nicht zu. Aktiviere zuerst „Hey Velka“.";

WakePhaseEvent phase_event(WakePhaseEvent::Kind kind) {
  WakePhaseEvent event;
  event.kind = kind;
  return event;
}

// Arms when switched on and not paused; otherwise the phase is "off" and the
// page hears so.
void rearm_or_off(WakeWorker& worker) {
  if (worker.enabled && !worker.paused) {
    arm_wake_word(worker);
  } else {
    set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kDisarm));
    emit_wake_event(worker, "status");
  }
}

}  // namespace

WakeWorker::WakeWorker(WakeEventSink sink, CommandSender own_commands,
                       std::shared_ptr<WakeShared> shared_values)
    : emit(std::move(sink)),
      commands(std::move(own_commands)),
      shared(std::move(shared_values)),
      dropout(std::make_shared<std::atomic<bool>>(false)) {}

records::WakeStatus current_wake_status(const WakeWorker& worker) {
  records::WakeStatus status = wake_status_record(worker.phase, worker.enabled);
  if (worker.enabled && worker.paused) status.phase = "paused";
  return status;
}

void set_wake_phase(WakeWorker& worker, const WakePhaseEvent& event) {
  worker.phase = next_wake_phase(worker.phase, event);
}

void emit_wake_event(WakeWorker& worker, const char* kind, std::optional<uint64_t> capture_id,
                     std::optional<std::string> text) {
  records::WakeEvent event;
  event.kind = kind;
  event.status = current_wake_status(worker);
  event.capture_id = capture_id;
  event.text = std::move(text);
  *worker.shared->status.lock_ignoring_poison() = event.status;
  worker.emit(event);
}

void arm_wake_word(WakeWorker& worker) {
  set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kDisarm));

  if (!worker.detector) {
    WakeEnginePaths paths = wake_engine_paths();
    auto loaded = load_wake_detector(paths.library, paths.model);
    if (!loaded) {
      fail_wake_word(worker, loaded.error());
      return;
    }
    worker.detector = std::move(*loaded);
  }

  auto [sender, receiver] = frame_channel(kFramesCapacity);
  worker.stream_generation++;
  worker.dropout = std::make_shared<std::atomic<bool>>(false);
  auto opened =
      open_microphone(std::move(sender), worker.dropout, worker.commands, worker.stream_generation);
  if (!opened) {
    fail_wake_word(worker, opened.error());
    return;
  }

  // The detector's threshold for the opened microphone is set here.

  worker.microphone = std::move(*opened);
  worker.frames.emplace(std::move(receiver));
  set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kArm));
  emit_wake_event(worker, "status");
}

void disarm_wake_word(WakeWorker& worker) {
  worker.shared->active_capture = 0;
  worker.microphone.reset();
  worker.frames.reset();
  worker.detector.reset();

  worker.stream_generation++;
}

void fail_wake_word(WakeWorker& worker, const std::string& message) {
  disarm_wake_word(worker);
  WakePhaseEvent failed = phase_event(WakePhaseEvent::Kind::kFailed);
  failed.message = message;
  set_wake_phase(worker, failed);
  emit_wake_event(worker, "status");
}

bool handle_wake_command(WakeWorker& worker, WakeCommand command) {
  return std::visit(
      [&](auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, SetEnabled>) {
          worker.enabled = request.enabled;
          disarm_wake_word(worker);
          rearm_or_off(worker);
          request.reply.set_value(current_wake_status(worker));
        } else if constexpr (std::is_same_v<T, SetPaused>) {
          worker.paused = request.paused;
          disarm_wake_word(worker);
          rearm_or_off(worker);
          request.reply.set_value(current_wake_status(worker));
        } else if constexpr (std::is_same_v<T, CaptureOnce>) {
          if (!worker.enabled || worker.paused || worker.phase.kind != WakePhase::Kind::kArmed) {
            request.reply.set_value(fail(kNotListening));
          } else {
            // Captures come with the wake-word detector.
            request.reply.set_value(fail(std::string(kNotYetText)));
          }
        } else if constexpr (std::is_same_v<T, StopCapture>) {
          disarm_wake_word(worker);
          rearm_or_off(worker);
        } else if constexpr (std::is_same_v<T, CaptureError>) {
          if (request.generation == worker.stream_generation) {
            fail_wake_word(worker, request.message);
          }
        } else if constexpr (std::is_same_v<T, Shutdown>) {
          disarm_wake_word(worker);
          return false;
        }
        return true;
      },
      command);
}

void run_wake_worker(WakeWorker& worker, CommandReceiver commands) {
  for (;;) {
    if (auto command = commands.try_recv()) {
      if (!handle_wake_command(worker, std::move(*command))) return;
      continue;
    }
    // The calibration's time limit and the dropout flag belong here, after
    // the requests and before the audio; nothing uses them yet.
    if (!worker.frames) {
      if (auto command = commands.recv_for(kCommandWait)) {
        if (!handle_wake_command(worker, std::move(*command))) return;
      }
      continue;
    }
    CaptureFrame frame;
    switch (worker.frames->recv_for(kFrameWait, frame)) {
      case FrameReceiver::Received::kTimeout:
        break;
      case FrameReceiver::Received::kClosed:
        fail_wake_word(worker, "Mikrofon wurde getrennt.");
        break;
      case FrameReceiver::Received::kFrame:
        // Nothing listens to the frames until the detector is there.
        break;
    }
  }
}

}  // namespace velka::voice
