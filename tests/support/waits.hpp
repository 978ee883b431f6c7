#pragma once
// How long a test waits for what the program or a fake does (a reply, an
// event, a process start) before it fails. Long enough for a machine that
// runs two whole test suites at once, where one start of node can take ten
// seconds: a wait ends as soon as its state comes, so only a failing test
// waits this long.

#include <chrono>
#include <thread>

namespace velka::testing {

inline constexpr std::chrono::seconds kProgramWait{60};

// Waits for a state of the outside world (a log line, a process gone).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kProgramWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace velka::testing
