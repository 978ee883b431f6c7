#include "shell/event_loop.hpp"

namespace velka::shell {

void EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void EventLoop::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_one();
}

bool EventLoop::exiting() const {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
}

int EventLoop::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return exit_code_ || !tasks_.empty(); });
    if (exit_code_) return *exit_code_;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace velka::shell
