#pragma once
// A lock with a single holder that admits its waiters in the order they
// arrived (a ticket lock). It blocks the calling thread while it waits, so
// only pool tasks take it, never the event-loop thread. The holder releases it
// by dropping its guard, also when it leaves by an exception.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace velka {

class FifoGate {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (gate_ != nullptr) gate_->release();
    }

   private:
    friend class FifoGate;
    explicit Guard(FifoGate* gate) : gate_(gate) {}
    FifoGate* gate_;
  };

  FifoGate() = default;
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  // Waits until every earlier arrival has held and released the gate.
  Guard lock() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    return Guard(this);
  }

  // How many callers hold the gate or wait for it.
  uint64_t queued() {
    std::lock_guard lock(mutex_);
    return next_ticket_ - serving_;
  }

 private:
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace velka
