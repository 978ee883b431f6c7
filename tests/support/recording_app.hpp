#pragma once
// An App whose emitted events are recorded, for tests of code that reports
// through `velka://…` events from its own threads. Its windows and web views
// are the shell's simulated ones on monitors the test sets (each with its own
// scale); the windows' calls are logged, and a call can be made to fail by
// name (App::set_window_call_failing). Posted work runs at once, on the
// posting thread, after the work already running.

#include <chrono>
#include <condition_variable>
#include <deque>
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
#include "shell/virtual_window.hpp"
#include "shell/webview_rules.hpp"
#include "support/waits.hpp"

namespace velka::testing {

class RecordedEvents {
 public:
  using Match = std::function<bool(const json::Value&)>;

  void add(std::string event, json::Value payload, std::string target = {}) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(event), std::move(payload));
    targets_.push_back(std::move(target));
    changed_.notify_all();
  }

  // Every payload of the event sent to the label, in the order emitted.
  std::vector<json::Value> to(std::string_view target, std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> found;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].first == event && targets_[i] == target) found.push_back(events_[i].second);
    }
    return found;
  }

  // The labels the event went to ("" for every page), in the order emitted.
  std::vector<std::string> targets(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].first == event) found.push_back(targets_[i]);
    }
    return found;
  }

  // The names of all events, in the order emitted.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [name, payload] : events_) found.push_back(name);
    return found;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    targets_.clear();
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
  std::vector<std::string> targets_;
};

// The window calls of a RecordingBackend's windows, as "<label> <call>".
class CallLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A simulated window that logs the calls that change it.
class RecordingWindow : public shell::VirtualWindow {
 public:
  RecordingWindow(shell::App& app, const shell::WindowConfig& config, std::shared_ptr<CallLog> log)
      : VirtualWindow(app, config), label_(config.label), log_(std::move(log)) {}
  // Showing restores a minimised window by itself; that is not a call of its own.
  void show() override {
    log("show");
    quiet_ = true;
    VirtualWindow::show();
    quiet_ = false;
  }
  void set_focus() override { log("set_focus"), VirtualWindow::set_focus(); }
  void minimize() override { log("minimize"), VirtualWindow::minimize(); }
  void unminimize() override { log("unminimize"), VirtualWindow::unminimize(); }
  void maximize() override { log("maximize"), VirtualWindow::maximize(); }
  void unmaximize() override { log("unmaximize"), VirtualWindow::unmaximize(); }
  void start_dragging() override { log("start_dragging"), VirtualWindow::start_dragging(); }
  void set_always_on_top(bool on) override {
    log(on ? "set_always_on_top true" : "set_always_on_top false");
    VirtualWindow::set_always_on_top(on);
  }
  void set_title(const std::string& title) override {
    log("set_title " + title), VirtualWindow::set_title(title);
  }
  void close() override { log("close"), VirtualWindow::close(); }

 private:
  void log(const std::string& call) {
    if (!quiet_) log_->add(label_ + " " + call);
  }
  bool quiet_ = false;
  std::string label_;
  std::shared_ptr<CallLog> log_;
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
  explicit RecordingBackend(std::shared_ptr<RecordedEvents> events,
                            std::shared_ptr<CallLog> calls = std::make_shared<CallLog>())
      : events_(std::move(events)), calls_(std::move(calls)) {}
  std::string name() const override { return "recording"; }
  int run(shell::App&, std::function<void()> ready) override {
    ready();
    return 0;
  }
  // Work posted while other work runs waits for it, as on an event loop.
  void post(std::function<void()> task) override {
    std::unique_lock lock(post_mutex_);
    posted_.push_back(std::move(task));
    if (running_) return;
    running_ = true;
    while (!posted_.empty()) {
      auto next = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      next();
      lock.lock();
    }
    running_ = false;
  }
  void request_exit(int) override {}
  Result<std::unique_ptr<shell::WindowImpl>> create_window(
      shell::App& app, const shell::WindowConfig& config) override {
    return std::unique_ptr<shell::WindowImpl>(
        std::make_unique<RecordingWindow>(app, config, calls_));
  }
  Result<std::unique_ptr<shell::WebviewImpl>> create_webview(
      shell::App& app, const std::string&, const shell::WebviewConfig& config) override {
    if (refused_webview_ && *refused_webview_ == config.label) {
      refused_webview_.reset();
      refused_urls_.push_back(config.url);
      return fail("Web-Ansicht abgelehnt (Testaufbau).");
    }
    // Pages of the program get the desktop's addresses, as in the headless shell.
    shell::WebviewConfig shown = config;
    if (!shown.url.empty()) shown.url = shell::app_page_url(shown.url);
    return std::unique_ptr<shell::WebviewImpl>(std::make_unique<shell::VirtualWebview>(app, shown));
  }
  void deliver(const std::string&, const std::string&) override {}
  bool emit_out(const std::optional<std::string>& target, std::string_view event,
                const std::string& payload_json) override {
    auto payload = json::parse(payload_json);
    events_->add(std::string(event), payload ? *payload : json::Value(payload_json),
                 target.value_or(""));
    return true;
  }
  bool has_tray_host() const override { return false; }
  Result<void> create_tray(shell::App&, const std::vector<shell::TrayMenuItem>&) override {
    return fail("no tray");
  }
  // The next creation of the web view `label` fails, and its address is kept.
  void refuse_webview(std::string label) { refused_webview_ = std::move(label); }
  const std::vector<std::string>& refused_urls() const { return refused_urls_; }
  std::vector<shell::Monitor> monitors() const override { return screen_.monitors(); }
  bool set_monitors(std::vector<shell::Monitor> monitors) override {
    screen_.set(std::move(monitors));
    return true;
  }

 private:
  std::shared_ptr<RecordedEvents> events_;
  std::shared_ptr<CallLog> calls_;
  shell::VirtualScreen screen_{"recording"};
  std::mutex post_mutex_;
  std::deque<std::function<void()>> posted_;
  bool running_ = false;
  std::optional<std::string> refused_webview_;
  std::vector<std::string> refused_urls_;
};

inline std::unique_ptr<shell::App> make_recording_app(
    std::shared_ptr<RecordedEvents> events,
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>()) {
  return std::make_unique<shell::App>(
      std::make_unique<RecordingBackend>(std::move(events), std::move(calls)),
      config::generated_context(&shell::Assets::embedded()));
}

}  // namespace velka::testing
