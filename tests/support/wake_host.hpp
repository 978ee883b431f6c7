#pragma once
// A wake host for the wake thread's steps in the test program: it keeps the
// events, counts the bells and the requests to show the main window, and
// answers an application folder of the test's choosing.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "voice/wake/wake_worker.hpp"

namespace velka::testing {

class RecordingWakeHost final : public voice::WakeHost {
 public:
  explicit RecordingWakeHost(std::filesystem::path app_dir = {},
                             std::shared_ptr<voice::Speech> speech = nullptr)
      : app_dir_(std::move(app_dir)), speech_(std::move(speech)) {}

  Result<void> emit(const records::WakeEvent& event) override {
    std::lock_guard lock(mutex_);
    if (!emit_error_.empty()) return fail(emit_error_);
    events_.push_back(event);
    return {};
  }
  void show_main() override { ++shows; }
  void ring_bell() override { ++bells; }
  Result<std::filesystem::path> app_data_dir() override {
    if (app_dir_.empty()) return fail("kein Anwendungsordner");
    return app_dir_;
  }
  std::shared_ptr<voice::Speech> speech() override { return speech_; }

  std::vector<records::WakeEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Every later emission fails with this text.
  void fail_emits(std::string text) {
    std::lock_guard lock(mutex_);
    emit_error_ = std::move(text);
  }

  int shows = 0;
  int bells = 0;

 private:
  std::mutex mutex_;
  std::vector<records::WakeEvent> events_;
  std::string emit_error_;
  std::filesystem::path app_dir_;
  std::shared_ptr<voice::Speech> speech_;
};

}  // namespace velka::testing
