#include "app/task_pool.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "common/task_failure.hpp"

namespace velka::app {

TaskPool& TaskPool::shared() {
  static TaskPool* pool = new TaskPool();  // workers may outlive static destruction
  return *pool;
}

void TaskPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || workers_ >= max_workers_) {
    wake_.notify_one();
    return;
  }
  ++workers_;
  lock.unlock();
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --workers_;
    wake_.notify_one();  // an existing worker takes it when it is free
  }
}

void TaskPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = wake_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
    --idle_;
    if (!woke) {
      --workers_;
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void spawn_task(std::function<void()> body, std::function<void(std::string)> failed) {
  uint64_t number = next_task_number();
  TaskPool::shared().spawn([number, body = std::move(body), failed = std::move(failed)] {
    try {
      body();
    } catch (const std::exception& e) {
      failed(task_panicked_text(number, e.what()));
    } catch (...) {
      failed(task_panicked_text(number, "Box<dyn Any>"));
    }
  });
}

}  // namespace velka::app
