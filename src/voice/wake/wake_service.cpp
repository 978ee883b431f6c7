#include "voice/wake/wake_service.hpp"

#include <future>
#include <system_error>
#include <thread>

#include "json/record.hpp"
#include "platform/os_error.hpp"
#include "voice/speech/speech.hpp"

namespace velka::voice {

namespace {

constexpr const char* kEnded = "Weckwort-Dienst beendet.";
constexpr const char* kNoAnswer = "Weckwort-Dienst antwortet nicht.";
constexpr const char* kCouldNotStart = "Weckwort konnte nicht gestartet werden.";
// This build has no microphone capture and no wake-word detector yet: arming
// fails the way it fails on a machine without a microphone.
constexpr const char* kNoMicrophone = "Mikrofon nicht verfügbar.";

records::WakeStatus off_status(bool enabled) {
  records::WakeStatus s;
  s.enabled = enabled;
  s.phase = "off";
  return s;
}

}  // namespace

Result<std::shared_ptr<WakeService>> WakeService::start(shell::App& app) {
  std::shared_ptr<WakeService> service(new WakeService(app));
  *service->shared_status_.lock_ignoring_poison() = off_status(false);
  try {
    std::thread([service] {
      pthread_setname_np(pthread_self(), "velka-wake");
      service->run();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("Weckwort-Dienst konnte nicht gestartet werden: ") +
                platform::os_error_text(e.code().value()));
  }
  return service;
}

WakeService::~WakeService() = default;

records::WakeStatus WakeService::status() {
  return *shared_status_.lock_ignoring_poison();
}

records::CalibrationStatus WakeService::calibration_status() {
  return *shared_calibration_.lock_ignoring_poison();
}

bool WakeService::send(Request request) {
  std::lock_guard lock(queue_mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(request));
  queue_cv_.notify_one();
  return true;
}

Result<records::WakeStatus> WakeService::set_enabled(bool enabled) {
  return ask(Request::Kind::kSetEnabled, enabled);
}

Result<records::WakeStatus> WakeService::set_paused(bool paused) {
  return ask(Request::Kind::kSetPaused, paused);
}

Result<records::WakeStatus> WakeService::ask(Request::Kind kind, bool flag) {
  auto promise = std::make_shared<std::promise<Result<records::WakeStatus>>>();
  auto answer = promise->get_future();
  Request r{kind, flag, [promise](Result<records::WakeStatus> result) {
              promise->set_value(std::move(result));
            }};
  if (!send(std::move(r))) return fail(kEnded);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(kNoAnswer);
  }
}

void WakeService::stop_capture() {
  send({Request::Kind::kStopCapture, false, nullptr});
}

void WakeService::shutdown() {
  active_capture_ = 0;
  send({Request::Kind::kShutdown, false, nullptr});
}

void WakeService::publish(records::WakeStatus status) {
  *shared_status_.lock_ignoring_poison() = status;
  records::WakeEvent event;
  event.kind = "status";
  event.status = std::move(status);
  (void)app_.emit_json("velka://wake", json::to_text(event));
}

void WakeService::publish_for_test(const records::WakeStatus& status) {
  enabled_ = status.enabled;
  publish(status);
}

Result<records::WakeStatus> WakeService::arm() {
  records::WakeStatus failed;
  failed.enabled = enabled_;
  failed.phase = "error";
  failed.error = kNoMicrophone;
  publish(failed);
  return failed;
}

records::WakeStatus WakeService::rearm() {
  if (enabled_ && !paused_) return *arm();
  records::WakeStatus off = off_status(enabled_);
  if (enabled_) off.phase = "paused";
  publish(off);
  return off;
}

void WakeService::run() {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return !queue_.empty(); });
      request = std::move(queue_.front());
      queue_.pop_front();
      if (request.kind == Request::Kind::kShutdown) {
        // Requests still queued are dropped; their callers hear that the
        // service does not answer.
        ended_ = true;
        queue_.clear();
        break;
      }
    }
    switch (request.kind) {
      case Request::Kind::kSetEnabled:
        enabled_ = request.flag;
        request.reply(rearm());
        break;
      case Request::Kind::kSetPaused:
        paused_ = request.flag;
        request.reply(rearm());
        break;
      case Request::Kind::kStopCapture:
        active_capture_ = 0;
        break;
      case Request::Kind::kShutdown:
        break;
    }
  }
}

records::WakeStatus wake_status(WakeService& service) {
  return service.status();
}

Result<records::WakeStatus> wake_set_temporary(WakeService& service, bool enabled) {
  records::WakeStatus status = VELKA_TRY(service.set_enabled(enabled));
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
  if (status.phase == "error") {
    (void)service.set_enabled(false);
    (void)save_wake_enabled(speech, false);
    return fail(status.error.value_or(kCouldNotStart));
  }
  if (auto saved = save_wake_enabled(speech, enabled); !saved) {
    (void)service.set_enabled(false);
    return fail("Weckwort-Einstellung konnte nicht gespeichert werden: " + saved.error());
  }
  return status;
}

void wake_stop(WakeService& service) {
  service.stop_capture();
}

}  // namespace velka::voice
