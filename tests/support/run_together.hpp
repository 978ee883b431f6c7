#pragma once
// Runs one body on several threads that all start at the same moment, for
// tests of starts that race each other.

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace velka::testing {

// Runs `body` on `count` threads at once; the failure texts it gave (an empty
// text is a success), in thread order, successes left out.
inline std::vector<std::string> run_together(int count, const std::function<std::string()>& body) {
  std::latch go(count);
  std::vector<std::string> failures(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      failures[static_cast<size_t>(i)] = body();
    });
  }
  for (auto& t : threads) t.join();
  std::erase(failures, std::string());
  return failures;
}

}  // namespace velka::testing
