#include "common/task_failure.hpp"

#include <atomic>

namespace velka {

uint64_t next_task_number() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string task_panicked_text(uint64_t task, std::string_view what) {
  std::string out = "task " + std::to_string(task) + " panicked with message \"";
  out.append(what);
  out.push_back('"');
  return out;
}

std::string task_cancelled_text(uint64_t task) {
  return "task " + std::to_string(task) + " was cancelled";
}

}  // namespace velka
