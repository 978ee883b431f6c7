/*
 * Starts the wake thread and carries requests to it from the rest of the program. A request
 * travels over the command channel with a promise inside, and the caller blocks on the matching
 * future until the thread answers; status reads skip the thread and copy the values in WakeShared
 * under their locks. Events go the other way, from the thread through AppWakeHost to the windows.
 * The free functions at the end add what a single request lacks: switching off again after a
 * failed arming and saving the setting.
 */
#include "voice/wake/wake_service.hpp"

#include <pthread.h>

#include <future>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "json/record.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "shell/context.hpp"
#include "voice/speech/speech.hpp"

namespace velka::voice {

namespace {

constexpr const char* kEnded = "Weckwort-Dienst beendet.";
constexpr const char* kNoAnswer = "Weckwort-Dienst antwortet nicht.";
constexpr const char* kCouldNotStart = "Weckwort konnte nicht gestartet werden.";

// The program's side of the wake word. Transcription threads may outlive
// the program's windows: once closed, it reaches the App no more.
class AppWakeHost final : public WakeHost {
 public:
  // The identifier is copied so that app_data_dir needs no App and still answers after close().
  AppWakeHost(shell::App& app, std::shared_ptr<Speech> speech)
      : app_(&app), identifier_(app.context().identifier), speech_(std::move(speech)) {}

  Result<void> emit(const records::WakeEvent& event) override {
    // Held for the whole emission: emitters share the lock, while close() needs it exclusively and
    // so waits until a running emission is through. After that app_ is null and emit answers
    // kEnded.
    std::shared_lock lock(mutex_);
    if (app_ == nullptr) return fail(kEnded);
    return app_->emit_json("velka://wake", json::to_text(event));
  }
  void show_main() override {
    std::shared_lock lock(mutex_);
    if (app_ == nullptr) return;
    // Windows belong to the event loop.
    app_->post([app = app_] {
      (void)app->window_call("main", "show", [](shell::WindowImpl& w) { w.show(); });
      (void)app->window_call("main", "set_focus", [](shell::WindowImpl& w) { w.set_focus(); });
    });
  }
  void ring_bell() override {
    std::shared_lock lock(mutex_);
    if (app_ != nullptr) app_->backend().ring_bell();
  }
  Result<std::filesystem::path> app_data_dir() override {
    return platform::app_data_dir(identifier_);
  }
  std::shared_ptr<Speech> speech() override { return speech_; }
  void close() {
    std::unique_lock lock(mutex_);
    app_ = nullptr;
  }

 private:
  std::shared_mutex mutex_;
  shell::App* app_;
  std::string identifier_;
  std::shared_ptr<Speech> speech_;
};

}  // namespace

Result<std::shared_ptr<WakeService>> WakeService::start(shell::App& app) {
  auto host = std::make_shared<AppWakeHost>(app, app.state<Speech>());
  auto channel = std::make_shared<CommandChannel>();
  auto shared = std::make_shared<WakeShared>();
  // Set before the thread exists, so that a status read ahead of the first published event already
  // names a phase.
  shared->status.lock_ignoring_poison()->phase = "off";
  std::shared_ptr<WakeService> service(new WakeService(host, channel, shared));
  try {
    // The thread is detached and nobody joins it, so it holds its own shared pointers and may
    // outlive the WakeService. The worker is built on the thread itself and lives exactly as long
    // as its loop.
    std::thread([host, channel, shared] {
      pthread_setname_np(pthread_self(), "velka-wake");
      WakeWorker worker(host, channel, shared);
      run_wake_worker(worker, CommandReceiver(channel));
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("Weckwort-Dienst konnte nicht gestartet werden: ") +
                platform::os_error_text(e.code().value()));
  }
  return service;
}

records::WakeStatus WakeService::status() {
  return *shared_->status.lock_ignoring_poison();
}

records::CalibrationStatus WakeService::calibration_status() {
  return *shared_->calibration.lock_ignoring_poison();
}

template <class Request>
auto WakeService::send_wake_command(Request request) -> decltype(request.reply.get_future().get()) {
  // The future must be taken first, because the next line moves the request, and its promise with
  // it, into the channel.
  auto answer = request.reply.get_future();
  if (!commands_->send(std::move(request))) return fail(kEnded);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // Reached when a request was destroyed unanswered: its broken promise makes get() throw.
    // kEnded above means that the channel did not take the request at all.
    return fail(kNoAnswer);
  }
}

Result<records::WakeStatus> WakeService::set_enabled(bool enabled) {
  return send_wake_command(SetEnabled{enabled, {}});
}

Result<records::WakeStatus> WakeService::set_paused(bool paused) {
  return send_wake_command(SetPaused{paused, {}});
}

Result<records::WakeStatus> WakeService::capture_once() {
  return send_wake_command(CaptureOnce{});
}

Result<records::CalibrationStatus> WakeService::calibration_start() {
  return send_wake_command(CalibrationStart{});
}

Result<records::CalibrationStatus> WakeService::calibration_finish(bool save) {
  return send_wake_command(CalibrationFinish{save, {}});
}

void WakeService::stop_capture() {
  (void)commands_->send(StopCapture{});
}

void WakeService::shutdown() {
  // Makes a running transcription stop at its next piece of text, because forward_wake_delta
  // compares this marker with its own capture id, and 0 is never an id.
  shared_->active_capture = 0;
  (void)commands_->send(Shutdown{});
  // What still runs of a transcription reaches the windows no more.
  static_cast<AppWakeHost&>(*host_).close();
}

void WakeService::publish_for_test(const records::WakeStatus& status) {
  *shared_->status.lock_ignoring_poison() = status;
  // The event carries the same record that was just stored, so a later status() agrees with what
  // the page was told.
  records::WakeEvent event;
  event.kind = "status";
  event.status = status;
  (void)host_->emit(event);
}

records::WakeStatus wake_status(WakeService& service) {
  return service.status();
}

Result<records::WakeStatus> wake_set_temporary(WakeService& service, bool enabled) {
  records::WakeStatus status = VELKA_TRY(service.set_enabled(enabled));
  // A failed arming is not a failed request: the reply is a status whose phase is "error". Its
  // text is already in this copy, so switching off afterwards does not lose it.
  if (status.phase == "error") {
    (void)service.set_enabled(false);
    return fail(status.error.value_or(kCouldNotStart));
  }
  return status;
}

Result<records::WakeStatus> wake_set_paused(WakeService& service, bool paused) {
  return service.set_paused(paused);
}

Result<records::WakeStatus> wake_set_enabled(WakeService& service, Speech& speech, bool enabled) {
  records::WakeStatus status = VELKA_TRY(service.set_enabled(enabled));
  // The saved flag is cleared too, so that a wake word that could not be armed is not stored as
  // enabled.
  if (status.phase == "error") {
    (void)service.set_enabled(false);
    (void)save_wake_enabled(speech, false);
    return fail(status.error.value_or(kCouldNotStart));
  }
  // Saved only after the switch succeeded. If saving fails, the wake word is switched off, even
  // though it was already listening.
  if (auto saved = save_wake_enabled(speech, enabled); !saved) {
    (void)service.set_enabled(false);
    return fail("Weckwort-Einstellung konnte nicht gespeichert werden: " + saved.error());
  }
  return status;
}

Result<records::WakeStatus> wake_capture_once(WakeService& service) {
  return service.capture_once();
}

void wake_stop(WakeService& service) {
  service.stop_capture();
}

Result<records::CalibrationStatus> wake_calibration_start(WakeService& service) {
  return service.calibration_start();
}

records::CalibrationStatus wake_calibration_status(WakeService& service) {
  return service.calibration_status();
}

Result<records::CalibrationStatus> wake_calibration_finish(WakeService& service, bool save) {
  return service.calibration_finish(save);
}

}  // namespace velka::voice
