#pragma once
// An App without windows whose emitted events are recorded, for tests of
// code that reports through `velka://…` events from its own threads.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "json/parse.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "support/waits.hpp"

namespace velka::testing {

class RecordedEvents {
 public:
  using Match = std::function<bool(const json::Value&)>;

  void add(std::string event, json::Value payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(event), std::move(payload));
    changed_.notify_all();
  }

  // Every payload of the event, in the order emitted.
  std::vector<json::Value> of(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> found;
    for (const auto& [name, payload] : events_) {
      if (name == event) found.push_back(payload);
    }
    return found;
  }

  std::size_t count(std::string_view event, const Match& match) {
    std::size_t n = 0;
    for (const auto& payload : of(event)) n += match(payload) ? 1 : 0;
    return n;
  }

  // The first payload of the event that matches, waiting for it.
  std::optional<json::Value> wait_for(std::string_view event, const Match& match,
                                      std::chrono::milliseconds timeout = kProgramWait) {
    std::unique_lock lock(mutex_);
    std::optional<json::Value> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& [name, payload] : events_) {
        if (name == event && match(payload)) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

// A payload whose member `kind` is the text.
inline RecordedEvents::Match kind_is(std::string kind) {
  return [kind = std::move(kind)](const json::Value& payload) {
    const json::Value* k = payload.find("kind");
    return k != nullptr && k->is_string() && k->as_string() == kind;
  };
}

class RecordingBackend : public shell::Backend {
 public:
  explicit RecordingBackend(std::shared_ptr<RecordedEvents> events) : events_(std::move(events)) {}
  std::string name() const override { return "recording"; }
  int run(shell::App&, std::function<void()> ready) override {
    ready();
    return 0;
  }
  void post(std::function<void()> task) override { task(); }
  void request_exit(int) override {}
  Result<std::unique_ptr<shell::WindowImpl>> create_window(shell::App&,
                                                           const shell::WindowConfig&) override {
    return fail("no windows");
  }
  Result<std::unique_ptr<shell::WebviewImpl>> create_webview(shell::App&, const std::string&,
                                                             const shell::WebviewConfig&) override {
    return fail("no web views");
  }
  void deliver(const std::string&, const std::string&) override {}
  bool emit_out(const std::optional<std::string>&, std::string_view event,
                const std::string& payload_json) override {
    auto payload = json::parse(payload_json);
    events_->add(std::string(event), payload ? *payload : json::Value(payload_json));
    return true;
  }
  bool has_tray_host() const override { return false; }
  Result<void> create_tray(shell::App&, const std::vector<shell::TrayMenuItem>&) override {
    return fail("no tray");
  }
  std::vector<shell::Monitor> monitors() const override { return {}; }

 private:
  std::shared_ptr<RecordedEvents> events_;
};

inline std::unique_ptr<shell::App> make_recording_app(std::shared_ptr<RecordedEvents> events) {
  return std::make_unique<shell::App>(std::make_unique<RecordingBackend>(std::move(events)),
                                      config::generated_context(&shell::Assets::embedded()));
}

}  // namespace velka::testing
