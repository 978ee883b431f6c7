#pragma once
// The child processes of a program under test, read from /proc.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include "support/waits.hpp"

namespace velka::testing {

// The children of a process with their state letter, "pid:S".
inline std::vector<std::string> children_of(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      out.push_back(std::to_string(child) + ":" +
                    (close == std::string::npos ? "?" : text.substr(close + 2, 1)));
    }
  }
  return out;
}

// Each start writes the skill files again through a run of the knowledge
// bridge that nothing waits for. What of the start is left now: such a run
// or a child that has ended unreaped; empty when nothing is.
inline std::string start_run_left(pid_t pid) {
  for (const auto& child : children_of(pid)) {
    std::ifstream in("/proc/" + child.substr(0, child.find(':')) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (child.back() == 'Z') return "an unreaped child " + child;
    if (cmdline.find("learning-cli.mjs") != std::string::npos) return "the knowledge bridge";
  }
  return "";
}

// Waits until nothing of the start is left, so that what a test compares or
// starts next no longer races with it. Empty when that came; else what was
// still left at the end of the wait.
inline std::string start_runs_over(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kProgramWait;
  for (;;) {
    std::string left = start_run_left(pid);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velka::testing
