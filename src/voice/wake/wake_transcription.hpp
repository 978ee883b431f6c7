#pragma once
// The transcription of one finished wake capture, on a thread of its own so
// that the wake thread goes on serving requests: the recording is streamed
// to the speech server, each piece of text is shown as a "delta" wake event
// while the capture is still the current one, and the outcome goes back to
// the wake thread as one TranscriptionFinished.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "voice/speech/transcribe.hpp"
#include "voice/wake/wake_command.hpp"
#include "voice/wake/wake_worker.hpp"

namespace velka::voice {

// What the wake thread hands a transcription thread; shared ownership of
// everything, so that a thread still waiting on the server when the program
// ends touches nothing freed.
struct WakeTranscription {
  std::vector<uint8_t> wav;
  uint64_t capture_id = 0;
  std::shared_ptr<WakeShared> shared;  // for active_capture
  std::shared_ptr<WakeHost> host;
  CommandSender commands;
};

// The thread's body: transcribes, then sends exactly one
// TranscriptionFinished (dropped when the wake thread has ended).
void run_wake_transcription(const WakeTranscription& job);

// The streamed recognition with the settings as they are now and the key by
// the hand-out rule; the transcript trimmed, or the message.
Result<std::string> transcribe_wake_capture(Speech& speech, std::string_view wav,
                                            const DeltaSink& sink);

// The sink of one capture: each piece becomes a "delta" event while
// `active_capture` still holds the capture's id; otherwise the reading ends
// with "Aufnahme abgebrochen.", and a failed emission ends it with
// "Transkript konnte nicht angezeigt werden: …".
DeltaSink forward_wake_delta(uint64_t capture_id, std::shared_ptr<WakeShared> shared,
                             std::shared_ptr<WakeHost> host);

}  // namespace velka::voice
