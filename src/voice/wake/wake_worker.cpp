#include "voice/wake/wake_worker.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/unicode.hpp"
#include "voice/wake/wake_calibration.hpp"
#include "voice/wake/wake_transcription.hpp"

namespace velka::voice {

namespace {

constexpr std::chrono::milliseconds kCommandWait{100};  // while no microphone is open
constexpr std::chrono::milliseconds kFrameWait{50};     // while one is
constexpr const char* kNotListening = "Velka hört gerade nicht zu. Aktiviere zuerst „Hey Velka“.";
constexpr const char* kDropoutText =
    "Die Aufnahme hatte einen Audioaussetzer und wurde nicht gesendet. Bitte erneut Hey Velka "
    "sagen.";

WakePhaseEvent phase_event(WakePhaseEvent::Kind kind, uint64_t capture_id = 0) {
  WakePhaseEvent event;
  event.kind = kind;
  event.capture_id = capture_id;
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

void start_capture(WakeWorker& worker) {
  const uint64_t id = next_capture_id(worker.last_capture_id);
  worker.last_capture_id = id;
  worker.shared->active_capture = id;
  worker.capture_samples.emplace();
  worker.quiet_samples = 0;
  worker.speech_heard = false;
  set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kCaptureStarted, id));
  worker.host->show_main();
  worker.host->ring_bell();
  // What waited in the channel was said before the bell.
  CaptureFrame stale;
  while (worker.frames && worker.frames->recv_for(std::chrono::milliseconds(0), stale) ==
                              FrameReceiver::Received::kFrame) {
  }
  emit_wake_event(worker, "trigger", id);
}

void finish_transcription(WakeWorker& worker, TranscriptionFinished& finished) {
  const uint64_t id = finished.capture_id;
  if (worker.shared->active_capture.load() != id ||
      worker.phase.kind != WakePhase::Kind::kTranscribing || worker.phase.capture_id != id) {
    return;  // a capture that is no longer current
  }
  if (!finished.result) {
    emit_wake_event(worker, "error", id, finished.result.error());
  } else if (platform::trim_white_space(*finished.result).empty()) {
    emit_wake_event(worker, "error", id, "Keine Sprache erkannt.");
  } else {
    emit_wake_event(worker, "transcript", id, *finished.result);
  }
  worker.shared->active_capture = 0;
  set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kTranscriptionDone, id));
  rearm_or_off(worker);
}

void end_capture(WakeWorker& worker) {
  worker.microphone.reset();
  if (worker.dropout->exchange(false)) {
    handle_audio_dropout(worker);
    if (worker.enabled && !worker.paused) arm_wake_word(worker);
    return;
  }
  std::vector<int16_t> samples = std::move(*worker.capture_samples);
  worker.capture_samples.reset();
  worker.frames.reset();
  worker.stream_generation++;
  const uint64_t id = worker.phase.capture_id;
  set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kCaptureEnded, id));
  emit_wake_event(worker, "status", id);

  auto job = std::make_shared<WakeTranscription>(WakeTranscription{
      wav_from_samples(samples), id, worker.shared, worker.host, worker.commands});
  auto started = worker.start_thread([job] { run_wake_transcription(*job); });
  if (!started) {
    // Without a thread the capture ends as a failed transcription, so that
    // the wake word listens again.
    TranscriptionFinished failed{
        fail("Spracherkennung konnte nicht gestartet werden: " + started.error()), id};
    finish_transcription(worker, failed);
  }
}

void record_frame(WakeWorker& worker, std::span<const int16_t> frame) {
  std::vector<int16_t>& samples = *worker.capture_samples;
  samples.insert(samples.end(), frame.begin(), frame.end());
  if (is_loud_frame(frame)) {
    worker.speech_heard = true;
    worker.quiet_samples = 0;
  } else if (worker.speech_heard) {
    worker.quiet_samples += frame.size();
  } else {
    if (samples.size() >= kNoSpeechSamples) {
      const uint64_t id = worker.phase.capture_id;
      worker.capture_samples.reset();
      worker.shared->active_capture = 0;
      set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kCaptureDiscarded, id));
      emit_wake_event(worker, "status");
    }
    return;
  }
  if (samples.size() >= kLongestCaptureSamples || worker.quiet_samples >= kEndOfUtteranceSamples) {
    end_capture(worker);
  }
}

}  // namespace

Result<void> start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(platform::os_error_text(e.code().value()));
  }
  return {};
}

bool is_loud_frame(std::span<const int16_t> samples) {
  if (samples.empty()) return false;
  uint64_t energy = 0;
  for (int16_t s : samples) {
    energy += static_cast<uint64_t>(static_cast<int64_t>(s) * s);
  }
  return energy >= samples.size() * kLoudMeanSquare;
}

WakeWorker::WakeWorker(std::shared_ptr<WakeHost> wake_host, CommandSender own_commands,
                       std::shared_ptr<WakeShared> shared_values)
    : host(std::move(wake_host)),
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
  (void)worker.host->emit(event);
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

  if (worker.detector) {
    auto dir = worker.host->app_data_dir();
    if (!dir) {
      opened->stream.reset();
      fail_wake_word(worker, dir.error());
      return;
    }
    worker.detector->threshold = bounded_wake_threshold(
        calibrated_threshold(*dir / kCalibrationFileName, opened->device_id));
  }

  worker.microphone = std::move(*opened);
  worker.frames.emplace(std::move(receiver));
  set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kArm));
  emit_wake_event(worker, "status");
}

void disarm_wake_word(WakeWorker& worker) {
  worker.shared->active_capture = 0;
  worker.microphone.reset();
  worker.frames.reset();
  worker.capture_samples.reset();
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

void handle_wake_frame(WakeWorker& worker, const CaptureFrame& frame) {
  if (frame.after_gap) handle_audio_dropout(worker);
  if (worker.phase.kind == WakePhase::Kind::kArmed && worker.detector) {
    auto heard = detect_wake_word(*worker.detector, frame.samples);
    if (!heard) {
      fail_wake_word(worker, heard.error());
    } else if (*heard) {
      start_capture(worker);
    }
    return;
  }
  if (worker.phase.kind == WakePhase::Kind::kCapturing && worker.capture_samples) {
    record_frame(worker, frame.samples);
  }
}

void handle_audio_dropout(WakeWorker& worker) {
  if (worker.detector) reset_wake_detector(*worker.detector);
  if (worker.phase.kind != WakePhase::Kind::kCapturing) return;
  const uint64_t id = worker.phase.capture_id;
  worker.capture_samples.reset();
  worker.shared->active_capture = 0;
  emit_wake_event(worker, "error", id, kDropoutText);
  set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kCaptureDiscarded, id));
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
            start_capture(worker);
            request.reply.set_value(current_wake_status(worker));
          }
        } else if constexpr (std::is_same_v<T, StopCapture>) {
          disarm_wake_word(worker);
          rearm_or_off(worker);
        } else if constexpr (std::is_same_v<T, CaptureError>) {
          if (request.generation == worker.stream_generation) {
            fail_wake_word(worker, request.message);
          }
        } else if constexpr (std::is_same_v<T, TranscriptionFinished>) {
          finish_transcription(worker, request);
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
    // The calibration's time limit belongs here, after the requests and
    // before the audio.
    if (worker.dropout->exchange(false)) handle_audio_dropout(worker);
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
        handle_wake_frame(worker, frame);
        break;
    }
  }
}

}  // namespace velka::voice
