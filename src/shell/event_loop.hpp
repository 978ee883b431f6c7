#pragma once
// The event loop of the backends without a toolkit (web, headless): a queue of
// tasks run one after another on the thread that called run().

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace velka::shell {

class EventLoop {
 public:
  void post(std::function<void()> task);
  void request_exit(int code);
  // Runs tasks until an exit is requested; returns its code.
  int run();
  bool exiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
};

// Runs `on_signal` on a thread of its own each time SIGTERM or SIGINT arrives,
// in place of the signals' default end, which would skip the services'
// shutdown. Set once per process.
void watch_exit_signals(std::function<void()> on_signal);

}  // namespace velka::shell
