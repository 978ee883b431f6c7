#pragma once
// The async runtime of the commands: asynchronous commands become tasks on a
// pool of worker threads that grows while every worker is busy (tasks wait on
// the network and on child processes) and lets idle workers go.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace velka::app {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_workers = 128) : max_workers_(max_workers) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The pool the command dispatcher uses; lives for the process.
  static TaskPool& shared();

  void spawn(std::function<void()> task);

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_workers_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

// Runs `body` as a numbered task; a task that throws calls `failed` with the
// runtime's description ("task {n} panicked with message \"{what}\"").
void spawn_task(std::function<void()> body, std::function<void(std::string)> failed);

}  // namespace velka::app
