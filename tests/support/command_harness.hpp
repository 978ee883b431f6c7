#pragma once
// Calls commands in-process through the shell's entry, as a page would, and waits for
// the one reply (asynchronous commands answer from a pool thread).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/setup.hpp"
#include "config/app_config.hpp"
#include "json/parse.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/shell.hpp"
#include "support/waits.hpp"

namespace velka::testing {

struct Reply {
  bool ok = false;
  bool raw = false;
  std::string text;  // the JSON text, the raw bytes or the error message
};

class WaitSink : public shell::ReplySink {
 public:
  void ok_json(std::string t) override { set({true, false, std::move(t)}); }
  void ok_raw(std::string b) override { set({true, true, std::move(b)}); }
  void error(std::string m) override { set({false, false, std::move(m)}); }
  std::optional<Reply> wait(std::chrono::milliseconds timeout = kProgramWait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return reply_.has_value(); });
    return reply_;
  }

 private:
  void set(Reply r) {
    std::lock_guard lock(mutex_);
    if (!reply_) reply_ = std::move(r);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
};

// An App on the headless backend whose loop never runs: commands are called
// directly on the test's thread.
inline std::unique_ptr<shell::App> make_test_app() {
  auto app = std::make_unique<shell::App>(shell::make_headless_backend(),
                                          config::generated_context(&shell::Assets::embedded()));
  app->set_invoke_handler(app::guard_invoke);
  return app;
}

inline Reply call(shell::App& app, const std::string& cmd, const std::string& args_json = "{}",
                  const std::string& label = "main", const std::string& window = "") {
  auto sink = std::make_shared<WaitSink>();
  auto args = json::parse(args_json);
  shell::Invoke invoke(cmd, args ? *args : json::Value(json::Object{}), label,
                       window.empty() ? label : window, sink);
  app.handle_invoke(invoke);
  auto reply = sink->wait();
  return reply ? *reply : Reply{false, false, "(no reply)"};
}

inline Reply call_raw(shell::App& app, const std::string& cmd, std::string bytes,
                      std::map<std::string, std::string> headers = {},
                      const std::string& label = "main") {
  auto sink = std::make_shared<WaitSink>();
  shell::Invoke invoke(cmd, shell::RawBody{std::move(bytes), std::move(headers)}, label, label,
                       sink);
  app.handle_invoke(invoke);
  auto reply = sink->wait();
  return reply ? *reply : Reply{false, false, "(no reply)"};
}

}  // namespace velka::testing
