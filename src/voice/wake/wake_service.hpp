#pragma once
// The wake word ("Hey Velka") is served by one long-lived thread that owns the
// microphone, the detector and every capture. The rest of the program talks
// to it only through WakeService: requests on a command channel, and the
// status the thread publishes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "records/memory_wake_replies.hpp"
#include "records/speech_replies.hpp"
#include "shell/shell.hpp"

namespace velka::voice {

struct Speech;

class WakeService {
 public:
  // Starts the thread `velka-wake`. Fails with "Weckwort-Dienst konnte nicht
  // gestartet werden: <reason>".
  static Result<std::shared_ptr<WakeService>> start(shell::App& app);
  ~WakeService();

  // A copy of the published status; also after the thread has ended.
  records::WakeStatus status();
  records::CalibrationStatus calibration_status();

  // Requests with a reply; they wait for the thread without a time limit.
  Result<records::WakeStatus> set_enabled(bool enabled);
  Result<records::WakeStatus> set_paused(bool paused);
  // Puts the stop-capture request on the queue and returns at once.
  void stop_capture();
  // Clears the capture marker and asks the thread to end; no answer.
  void shutdown();

  // For test sessions: publishes a status as the thread would.
  void publish_for_test(const records::WakeStatus& status);

 private:
  struct Request {
    enum class Kind { kSetEnabled, kSetPaused, kStopCapture, kShutdown } kind;
    bool flag = false;
    std::function<void(Result<records::WakeStatus>)> reply;
  };

  explicit WakeService(shell::App& app) : app_(app) {}
  void run();
  bool send(Request request);
  void publish(records::WakeStatus status);
  Result<records::WakeStatus> ask(Request::Kind kind, bool flag);
  Result<records::WakeStatus> arm();
  // Arms when switched on and not paused, else publishes the phase "off"
  // ("paused" while switched on); answers the status published.
  records::WakeStatus rearm();

  shell::App& app_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Request> queue_;
  bool ended_ = false;  // under queue_mutex_
  PoisonMutex<records::WakeStatus> shared_status_;
  PoisonMutex<records::CalibrationStatus> shared_calibration_;
  std::atomic<uint64_t> active_capture_{0};
  bool enabled_ = false;  // the thread's own flags
  bool paused_ = false;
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
void wake_stop(WakeService& service);

}  // namespace velka::voice
