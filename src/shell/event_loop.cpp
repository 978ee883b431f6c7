#include "shell/event_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace velka::shell {

namespace {

// The handler only writes the signal's number into a pipe (all it may do);
// the watching thread reads it and does the work.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_exit_signal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void watch_exit_signals(std::function<void()> on_signal) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([read_end = g_signal_pipe[0], on_signal = std::move(on_signal)] {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(read_end, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      on_signal();
    }
  }).detach();  // waits in read() for the life of the process
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &action, nullptr);
}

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
