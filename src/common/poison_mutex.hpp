#pragma once
// A mutex that owns its data and is marked poisoned when an exception unwinds
// through a guard: the data may be half-changed, so later users are told so
// instead of silently reading it. Callers that may read through a poisoned lock
// use lock_ignoring_poison().

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace velka {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // The underlying lock, for condition variables.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Locks, or answers the poisoned-lock text when an earlier holder failed.
  Result<Guard> lock() {
    Guard guard(this);
    if (poisoned_) return fail(kPoisonedLockText);
    return guard;
  }

  // Locks whether or not the lock is poisoned.
  Guard lock_ignoring_poison() { return Guard(this); }

  bool is_poisoned() const { return poisoned_; }
  void clear_poison() { poisoned_ = false; }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // only changed while mutex_ is held
};

}  // namespace velka
