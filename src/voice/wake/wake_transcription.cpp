/*
 * Streams one finished recording to speech recognition and reports back on two paths. Pieces of
 * text go straight to the page as "delta" events through the sink of forward_wake_delta, while the
 * final outcome returns to the wake thread as a command, so that only that thread changes the
 * phase.
 */
#include "voice/wake/wake_transcription.hpp"

#include <utility>

#include "voice/speech/speech.hpp"
#include "voice/wake/wake_phase.hpp"

namespace velka::voice {

Result<std::string> transcribe_wake_capture(Speech& speech, std::string_view wav,
                                            const DeltaSink& sink) {
  return speech_transcribe_stream(speech, wav, "audio/wav", sink);
}

DeltaSink forward_wake_delta(uint64_t capture_id, std::shared_ptr<WakeShared> shared,
                             std::shared_ptr<WakeHost> host) {
  return [capture_id, shared = std::move(shared),
          host = std::move(host)](std::string_view piece) -> Result<void> {
    // Checked for each piece: once the wake thread clears or replaces the marker, the failure
    // returned here ends the stream.
    if (shared->active_capture.load() != capture_id) return fail("Aufnahme abgebrochen.");
    // The status is built from the id alone, since the worker's phase belongs to the wake thread.
    WakePhase transcribing{WakePhase::Kind::kTranscribing, capture_id, {}};
    records::WakeEvent event;
    event.kind = "delta";
    event.status = wake_status_record(transcribing, true);
    event.capture_id = capture_id;
    event.text = std::string(piece);
    if (auto sent = host->emit(event); !sent) {
      return fail("Transkript konnte nicht angezeigt werden: " + sent.error());
    }
    return {};
  };
}

void run_wake_transcription(const WakeTranscription& job) {
  TranscriptionFinished finished;
  finished.capture_id = job.capture_id;
  std::shared_ptr<Speech> speech = job.host->speech();
  // Missing settings become a failed result instead of an early return, because the wake thread
  // stays in transcribing until it gets an answer.
  if (speech == nullptr) {
    finished.result =
        fail("Spracherkennung konnte nicht gestartet werden: keine Spracheinstellungen");
  } else {
    std::string_view wav(reinterpret_cast<const char*>(job.wav.data()), job.wav.size());
    finished.result = transcribe_wake_capture(
        *speech, wav, forward_wake_delta(job.capture_id, job.shared, job.host));
  }
  (void)job.commands->send(std::move(finished));
}

}  // namespace velka::voice
