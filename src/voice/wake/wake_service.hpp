#pragma once
// The wake word ("Hey Velka") is served by one long-lived thread that owns the
// microphone, the detector and every capture. The rest of the program talks
// to it only through WakeService: requests on a command channel, and the
// status the thread publishes.

#include <memory>

#include "common/result.hpp"
#include "records/memory_wake_replies.hpp"
#include "records/speech_replies.hpp"
#include "shell/shell.hpp"
#include "voice/wake/wake_command.hpp"
#include "voice/wake/wake_worker.hpp"

namespace velka::voice {

struct Speech;

class WakeService {
 public:
  // Starts the thread `velka-wake`. Fails with "Weckwort-Dienst konnte nicht
  // gestartet werden: <reason>".
  static Result<std::shared_ptr<WakeService>> start(shell::App& app);

  // A copy of the published status; also after the thread has ended.
  records::WakeStatus status();
  records::CalibrationStatus calibration_status();

  // Requests with a reply; they wait for the thread without a time limit.
  Result<records::WakeStatus> set_enabled(bool enabled);
  Result<records::WakeStatus> set_paused(bool paused);
  Result<records::WakeStatus> capture_once();
  Result<records::CalibrationStatus> calibration_start();
  Result<records::CalibrationStatus> calibration_finish(bool save);
  // Puts the stop-capture request on the queue and returns at once.
  void stop_capture();
  // Clears the capture marker and asks the thread to end; no answer.
  void shutdown();

  // For test sessions: publishes a status as the thread would.
  void publish_for_test(const records::WakeStatus& status);

 private:
  WakeService(std::shared_ptr<WakeHost> host, CommandSender commands,
              std::shared_ptr<WakeShared> shared)
      : host_(std::move(host)), commands_(std::move(commands)), shared_(std::move(shared)) {}
  template <class Request>
  auto send_wake_command(Request request) -> decltype(request.reply.get_future().get());

  std::shared_ptr<WakeHost> host_;
  CommandSender commands_;
  std::shared_ptr<WakeShared> shared_;
};

// The commands' bodies.
records::WakeStatus wake_status(WakeService& service);
// Switches for this run only; an arming failure switches off again and
// answers the status's error text (or "Weckwort konnte nicht gestartet
// werden.").
Result<records::WakeStatus> wake_set_temporary(WakeService& service, bool enabled);
// Pauses the wake word for the page (ghost mode, a recording, speech) or
// ends the pause; the status reads "paused" while it is on and paused.
Result<records::WakeStatus> wake_set_paused(WakeService& service, bool paused);
// As wake_set_temporary, and saves the flag as `wake_enabled`.
Result<records::WakeStatus> wake_set_enabled(WakeService& service, Speech& speech, bool enabled);
// One capture without the wake phrase; refused unless the wake word listens.
Result<records::WakeStatus> wake_capture_once(WakeService& service);
void wake_stop(WakeService& service);
// The wake-word test: start, the published progress, and the end with or
// without saving.
Result<records::CalibrationStatus> wake_calibration_start(WakeService& service);
records::CalibrationStatus wake_calibration_status(WakeService& service);
Result<records::CalibrationStatus> wake_calibration_finish(WakeService& service, bool save);

}  // namespace velka::voice
