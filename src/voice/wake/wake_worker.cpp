/*
 * Runs the wake thread: one loop takes commands and microphone frames in turn, so the WakeWorker
 * fields are changed by this thread alone. While armed, frames go to the detector; a detection
 * starts a capture, whose frames are collected until the speaker falls quiet and are then handed
 * to a transcription thread, whose outcome comes back as a command and arms the wake word again. A
 * wake-word test borrows the same microphone and detector but feeds its own run. Other threads see
 * only WakeShared, and the stream generation and the active capture id sort out messages that
 * arrive too late.
 */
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
// Commands are not watched during this wait, so with the microphone open a request may sit for up
// to 50 ms before the loop turns to it.
constexpr std::chrono::milliseconds kFrameWait{50};     // while one is
constexpr const char* kNotListening = "Velka hört gerade nicht zu. Aktiviere zuerst „Hey Velka“.";
constexpr std::chrono::seconds kCalibrationLimit{120};
constexpr std::chrono::milliseconds kCalibrationPublication{150};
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

// The requests that switch, pause or stop end a test without saving.
void end_calibration_unsaved(WakeWorker& worker) {
  if (worker.calibration_run) (void)evaluate_calibration(worker, false);
}

// Runs the test on a freshly armed microphone, even if the wake word is switched off. The run must
// exist before arming: a failure there then ends it through fail_wake_word, which also publishes
// the error as the test's status.
Result<records::CalibrationStatus> start_calibration(WakeWorker& worker) {
  if (worker.calibration_run) return fail("Der Weckwort-Test läuft bereits.");
  if (worker.paused || worker.phase.kind == WakePhase::Kind::kCapturing ||
      worker.phase.kind == WakePhase::Kind::kTranscribing) {
    return fail("Bitte zuerst die laufende Aufnahme oder Wiedergabe beenden.");
  }
  // Kept in the run as well, so that the end of the test can bring back the user's own setting.
  const bool remembered = worker.enabled;
  disarm_wake_word(worker);
  worker.calibration_run = new_calibration_run("", "", remembered, worker.now());
  worker.enabled = true;
  arm_wake_word(worker);
  if (!worker.microphone) {
    // Arming failed, which also ended the new run.
    worker.enabled = remembered;
    emit_wake_event(worker, "status");
    return fail(current_wake_status(worker).error.value_or("Mikrofon nicht verfügbar."));
  }
  CalibrationRun& run = *worker.calibration_run;
  run.device_id = worker.microphone->device_id;
  run.progress.device = worker.microphone->device_name;
  // Must follow arming, which has just set the threshold stored for this microphone.
  if (worker.detector) worker.detector->threshold = kCalibrationThreshold;
  publish_calibration_status(worker);
  emit_wake_event(worker, "status");
  return run.progress;
}

// A frame while a test runs; the phase is not consulted.
void feed_calibration_frame(WakeWorker& worker, const CaptureFrame& frame) {
  std::optional<double> detection;
  // Once the test is "ready" the detector is no longer fed, but feed_calibration below still gets
  // the frame.
  if (worker.calibration_run->progress.phase != "ready" && worker.detector) {
    auto heard = detect_wake_word(*worker.detector, frame.samples);
    if (!heard) {
      fail_wake_word(worker, heard.error());
      // fail_wake_word has ended the run, so nothing below may touch it.
      return;
    }
    if (*heard) detection = worker.detector->last_detection;
  }
  CalibrationRun& run = *worker.calibration_run;
  const bool quiet_ended = feed_calibration(run, frame.samples, detection);
  const WakeClock::time_point now = worker.now();
  const bool due = now - run.last_published >= kCalibrationPublication;
  if (quiet_ended && worker.detector) reset_wake_detector(*worker.detector);
  // A detection or the end of a quiet stretch is published at once, other progress at most every
  // 150 ms. Only a due publication moves last_published: after one at 0 ms, a detection at 100 ms
  // is shown immediately and the regular one still comes at 150 ms.
  if (quiet_ended || detection || due) {
    if (due) run.last_published = now;
    publish_calibration_status(worker);
  }
}

// Begins a capture, after the wake phrase or on request. Both callers make sure that the phase is
// armed, since kCaptureStarted has no effect in another phase.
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
  // A wait of zero takes only what is already queued, so the loop ends as soon as the channel is
  // empty.
  while (worker.frames && worker.frames->recv_for(std::chrono::milliseconds(0), stale) ==
                              FrameReceiver::Received::kFrame) {
  }
  emit_wake_event(worker, "trigger", id);
}

// Shows the outcome of a transcription and listens again. The event goes out while the phase is
// still transcribing, so its status carries the capture id; the marker is cleared only afterwards.
void finish_transcription(WakeWorker& worker, TranscriptionFinished& finished) {
  const uint64_t id = finished.capture_id;
  // A stop, a pause or a switch during the transcription has cleared the marker, and a newer
  // capture has replaced it. In both cases the late text must not reach the page or disturb the
  // present phase.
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
  // end_capture closed the microphone, so the armed phase set above is not enough: it has to be
  // opened again.
  rearm_or_off(worker);
}

// Closes the microphone, turns the recording into a WAV and starts its transcription. The detector
// is kept, so arming afterwards does not load the model again.
void end_capture(WakeWorker& worker) {
  worker.microphone.reset();
  // Asked after closing, to include a dropout reported up to the last moment. The recording is
  // then discarded rather than transcribed, and as the microphone is gone, the wake word must be
  // armed anew.
  if (worker.dropout->exchange(false)) {
    handle_audio_dropout(worker);
    if (worker.enabled && !worker.paused) arm_wake_word(worker);
    return;
  }
  std::vector<int16_t> samples = std::move(*worker.capture_samples);
  worker.capture_samples.reset();
  worker.frames.reset();
  // An error that the closed stream has already queued now carries an old generation and is
  // ignored.
  worker.stream_generation++;
  const uint64_t id = worker.phase.capture_id;
  set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kCaptureEnded, id));
  emit_wake_event(worker, "status", id);

  // Shared, so that the thread's body can be copied without copying the recording.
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

// Adds a frame to the recording and decides whether it is over. Quiet counts only after the first
// loud frame, and each loud frame sets the count back to 0, so pauses between words do not add up.
void record_frame(WakeWorker& worker, std::span<const int16_t> frame) {
  std::vector<int16_t>& samples = *worker.capture_samples;
  samples.insert(samples.end(), frame.begin(), frame.end());
  if (is_loud_frame(frame)) {
    worker.speech_heard = true;
    worker.quiet_samples = 0;
  } else if (worker.speech_heard) {
    worker.quiet_samples += frame.size();
  } else {
    // Nothing loud so far: past the limit the recording is dropped without a transcription. The
    // microphone stays open, so the phase can go straight back to armed.
    if (samples.size() >= kNoSpeechSamples) {
      const uint64_t id = worker.phase.capture_id;
      // Destroys the vector that `samples` refers to; it must not be used after this.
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

// Only a failure to create the thread is reported here. The caller cannot wait for the body, which
// must therefore own what it uses.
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
  // Compares the mean square with the limit without dividing. For the samples 300 and -400 the
  // energy is 90000 + 160000 = 250000, so the frame is loud if kLoudMeanSquare is at most 125000.
  // A square is at most 2^30, so the 64-bit sum has ample room.
  return energy >= samples.size() * kLoudMeanSquare;
}

// The dropout flag exists from the start because the loop reads it before a microphone was ever
// opened.
WakeWorker::WakeWorker(std::shared_ptr<WakeHost> wake_host, CommandSender own_commands,
                       std::shared_ptr<WakeShared> shared_values)
    : host(std::move(wake_host)),
      commands(std::move(own_commands)),
      shared(std::move(shared_values)),
      dropout(std::make_shared<std::atomic<bool>>(false)) {}

records::WakeStatus current_wake_status(const WakeWorker& worker) {
  records::WakeStatus status = wake_status_record(worker.phase, worker.enabled);
  // A test hides the real phase, which is armed meanwhile, and takes precedence over a pause.
  if (worker.calibration_run) {
    status.phase = "calibrating";
  } else if (worker.enabled && worker.paused) {
    status.phase = "paused";
  }
  return status;
}

// Changes the phase only. The page and the published status learn of it with the next
// emit_wake_event.
void set_wake_phase(WakeWorker& worker, const WakePhaseEvent& event) {
  worker.phase = next_wake_phase(worker.phase, event);
}

void emit_wake_event(WakeWorker& worker, const char* kind, std::optional<uint64_t> capture_id,
                     std::optional<std::string> text) {
  records::WakeEvent event;
  event.kind = kind;
  // The status is stored before the event is sent, so whoever asks for it on receiving the event
  // gets one at least as new.
  event.status = current_wake_status(worker);
  event.capture_id = capture_id;
  event.text = std::move(text);
  *worker.shared->status.lock_ignoring_poison() = event.status;
  (void)worker.host->emit(event);
}

void arm_wake_word(WakeWorker& worker) {
  // kArm works only from off or error, so the phase is set to off first, whatever it was.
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

  // Each stream gets its own channel, generation and dropout flag, so leftovers of the previous
  // stream cannot be taken for events of this one.
  auto [sender, receiver] = frame_channel(kFramesCapacity);
  worker.stream_generation++;
  worker.dropout = std::make_shared<std::atomic<bool>>(false);
  auto opened =
      open_microphone(std::move(sender), worker.dropout, worker.commands, worker.stream_generation);
  if (!opened) {
    fail_wake_word(worker, opened.error());
    return;
  }

  // The threshold belongs to a device, and which one is in use is known only after opening.
  if (worker.detector) {
    auto dir = worker.host->app_data_dir();
    if (!dir) {
      // The stream is not yet in the worker, so the disarming in fail_wake_word would not reach
      // it.
      opened->stream.reset();
      fail_wake_word(worker, dir.error());
      return;
    }
    worker.detector->threshold = bounded_wake_threshold(
        calibrated_threshold(*dir / kCalibrationFileName, opened->device_id));
  }

  // Handed over only when everything has succeeded; start_calibration relies on this when it takes
  // a missing microphone for a failed arming.
  worker.microphone = std::move(*opened);
  worker.frames.emplace(std::move(receiver));
  set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kArm));
  emit_wake_event(worker, "status");
}

// Releases the microphone, the recording and the detector and outdates whatever is still under
// way. The phase is left alone: the caller has to set it or arm again.
void disarm_wake_word(WakeWorker& worker) {
  worker.shared->active_capture = 0;
  worker.microphone.reset();
  worker.frames.reset();
  worker.capture_samples.reset();
  worker.detector.reset();
  worker.stream_generation++;
}

// The common end of failures in arming, detection and the stream. `enabled` stays as it was unless
// a test ran, but nothing retries by itself: the phase remains "error" until a request arms or
// disarms.
void fail_wake_word(WakeWorker& worker, const std::string& message) {
  if (worker.calibration_run) {
    // Copied because the run is destroyed before its last status is published.
    records::CalibrationStatus ended = worker.calibration_run->progress;
    worker.enabled = worker.calibration_run->restore_enabled;
    worker.calibration_run.reset();
    ended.active = false;
    ended.phase = "error";
    ended.message = message;
    *worker.shared->calibration.lock_ignoring_poison() = ended;
  }
  disarm_wake_word(worker);
  WakePhaseEvent failed = phase_event(WakePhaseEvent::Kind::kFailed);
  failed.message = message;
  set_wake_phase(worker, failed);
  emit_wake_event(worker, "status");
}

void publish_calibration_status(WakeWorker& worker) {
  if (!worker.calibration_run) return;
  *worker.shared->calibration.lock_ignoring_poison() = worker.calibration_run->progress;
}

// Ends the test, saving if asked. A refused or failed save returns before anything is changed, so
// the test goes on and can be saved later. Without a run, ending unsaved just answers the last
// published status.
Result<records::CalibrationStatus> evaluate_calibration(WakeWorker& worker, bool save) {
  if (!worker.calibration_run) {
    if (save) return fail("Kein abgeschlossener Weckwort-Test vorhanden.");
    return *worker.shared->calibration.lock_ignoring_poison();
  }
  CalibrationRun& run = *worker.calibration_run;
  if (save) {
    if (!run.progress.can_save || run.scores.size() < 3) {
      return fail("Bitte zuerst drei bestätigte Aufrufe ohne Audiofehler testen.");
    }
    auto dir = VELKA_TRY(worker.host->app_data_dir());
    VELKA_TRY(save_calibration(dir / kCalibrationFileName, run.device_id,
                               calibration_threshold(run.scores)));
  }
  // What is still needed is taken out of the run here, since `run` dangles after the reset. The
  // reset comes before arming, so that a failure there is not booked as a failure of the test.
  records::CalibrationStatus status = std::move(run.progress);
  const bool restore = run.restore_enabled;
  worker.calibration_run.reset();
  status.active = false;
  status.can_save = false;
  status.saved = save;
  status.phase = save ? "saved" : "stopped";
  status.message =
      save ? "Einstellung für dieses Mikrofon gespeichert. Die Gegenprüfung bleibt aktiv."
           : "Test beendet. Es wurde nichts gespeichert.";
  *worker.shared->calibration.lock_ignoring_poison() = status;
  // Arming again after this reads the stored threshold, including one saved just now, in place of
  // the test's own.
  disarm_wake_word(worker);
  worker.enabled = restore;
  rearm_or_off(worker);
  return status;
}

void handle_wake_frame(WakeWorker& worker, const CaptureFrame& frame) {
  // Comes before the frame is used: the detector starts afresh with it, and a running capture is
  // dropped, which makes this frame count as armed listening.
  if (frame.after_gap) handle_audio_dropout(worker);
  // Asked before the phase, which is armed during a test as well; otherwise a detection would
  // start a capture.
  if (worker.calibration_run) {
    feed_calibration_frame(worker, frame);
    return;
  }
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
  if (worker.calibration_run) count_calibration_dropout(*worker.calibration_run);
  if (worker.detector) reset_wake_detector(*worker.detector);
  if (worker.phase.kind != WakePhase::Kind::kCapturing) return;
  const uint64_t id = worker.phase.capture_id;
  worker.capture_samples.reset();
  worker.shared->active_capture = 0;
  // Sent before the phase changes, so that the error's status still names the capture; the second
  // event then shows the armed phase.
  emit_wake_event(worker, "error", id, kDropoutText);
  set_wake_phase(worker, phase_event(WakePhaseEvent::Kind::kCaptureDiscarded, id));
  emit_wake_event(worker, "status");
}

// Carries out one command and answers false only for Shutdown, which ends the loop. Replies are
// set after the change is complete, so a caller gets the resulting status, with an arming failure
// as its "error" phase.
bool handle_wake_command(WakeWorker& worker, WakeCommand command) {
  return std::visit(
      [&](auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, SetEnabled>) {
          end_calibration_unsaved(worker);
          worker.enabled = request.enabled;
          // A full restart even if the flag is unchanged; it also drops a running capture and
          // outdates a running transcription.
          disarm_wake_word(worker);
          rearm_or_off(worker);
          request.reply.set_value(current_wake_status(worker));
        } else if constexpr (std::is_same_v<T, SetPaused>) {
          end_calibration_unsaved(worker);
          worker.paused = request.paused;
          disarm_wake_word(worker);
          rearm_or_off(worker);
          request.reply.set_value(current_wake_status(worker));
        } else if constexpr (std::is_same_v<T, CaptureOnce>) {
          if (worker.calibration_run || !worker.enabled || worker.paused ||
              worker.phase.kind != WakePhase::Kind::kArmed) {
            request.reply.set_value(fail(kNotListening));
          } else {
            start_capture(worker);
            request.reply.set_value(current_wake_status(worker));
          }
        } else if constexpr (std::is_same_v<T, StopCapture>) {
          end_calibration_unsaved(worker);
          disarm_wake_word(worker);
          rearm_or_off(worker);
        } else if constexpr (std::is_same_v<T, CaptureError>) {
          // Arming as generation 5 gives the stream's errors the number 5. Once disarming has
          // raised it to 6, such an error concerns a microphone already closed and must not stop
          // the new one.
          if (request.generation == worker.stream_generation) {
            fail_wake_word(worker, request.message);
          }
        } else if constexpr (std::is_same_v<T, TranscriptionFinished>) {
          finish_transcription(worker, request);
        } else if constexpr (std::is_same_v<T, CalibrationStart>) {
          request.reply.set_value(start_calibration(worker));
        } else if constexpr (std::is_same_v<T, CalibrationFinish>) {
          request.reply.set_value(evaluate_calibration(worker, request.save));
        } else if constexpr (std::is_same_v<T, Shutdown>) {
          disarm_wake_word(worker);
          return false;
        }
        return true;
      },
      command);
}

// Each turn handles a waiting command before it looks at audio, so queued requests are worked off
// before the next frame is.
void run_wake_worker(WakeWorker& worker, CommandReceiver commands) {
  for (;;) {
    if (auto command = commands.try_recv()) {
      if (!handle_wake_command(worker, std::move(*command))) return;
      continue;
    }
    if (worker.calibration_run &&
        worker.now() - worker.calibration_run->started >= kCalibrationLimit) {
      (void)evaluate_calibration(worker, false);
      // Replaces the message that evaluate_calibration has just published, so that the page learns
      // why the test ended.
      worker.shared->calibration.lock_ignoring_poison()->message =
          "Test nach zwei Minuten beendet. Du kannst ihn erneut starten.";
    }
    // The exchange clears the flag as it reads it, so one report is handled once, and it is
    // noticed even when no frame follows.
    if (worker.dropout->exchange(false)) handle_audio_dropout(worker);
    // With no microphone open the loop waits on the commands themselves, so a request wakes it at
    // once.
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
