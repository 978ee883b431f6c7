#pragma once
// Dream analysis state: one analysis at a time, and a cancel counter that
// dream_cancel raises without a lock.

#include <atomic>
#include <cstdint>

namespace velka::memory {

struct DreamState {
  std::atomic<bool> running{false};
  std::atomic<uint64_t> cancel{0};
};

}  // namespace velka::memory
