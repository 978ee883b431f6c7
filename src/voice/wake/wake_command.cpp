/*
 * Passes requests from many threads to the wake thread through one queue under one mutex. Commands
 * leave in the order they came, and they are moved, so each reply promise has a single owner.
 */
#include "voice/wake/wake_command.hpp"

namespace velka::voice {

bool CommandChannel::send(WakeCommand command) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that close() takes, so no command can slip into the queue after it
    // has been emptied.
    if (closed_) return false;
    queue_.push_back(std::move(command));
  }
  // Notified after unlocking, so the woken receiver needn't wait for the sender's lock.
  ready_.notify_one();
  return true;
}

std::optional<WakeCommand> CommandChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  WakeCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

std::optional<WakeCommand> CommandChannel::recv_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, wait, [this] { return !queue_.empty(); })) return std::nullopt;
  WakeCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

WakeCommand CommandChannel::recv() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty(); });
  WakeCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void CommandChannel::close() {
  std::deque<WakeCommand> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Dropping them here, outside the lock, breaks their reply channels.
}

}  // namespace velka::voice
