#pragma once
// Processes found by a mark in their environment: a test gives the program a
// variable of its own, which every process the program starts, and every
// process those start, inherits.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velka::testing {

struct MarkedProcess {
  pid_t pid = 0;
  std::string command;  // the arguments, joined by spaces
};

// The live processes whose environment holds `entry` ("NAME=value"). A
// process that has ended shows no environment any more, so a zombie is not
// among them.
inline std::vector<MarkedProcess> marked_processes(const std::string& entry) {
  std::vector<MarkedProcess> found;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(dir.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(environ)), {});
    bool marked = false;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\0', at);
      if (end == std::string::npos) end = text.size();
      if (text.compare(at, end - at, entry) == 0) marked = true;
      at = end + 1;
    }
    if (!marked) continue;
    std::ifstream cmdline(dir.path() / "cmdline", std::ios::binary);
    std::string command((std::istreambuf_iterator<char>(cmdline)), {});
    for (char& c : command) {
      if (c == '\0') c = ' ';
    }
    found.push_back({static_cast<pid_t>(std::stol(name)), command});
  }
  return found;
}

inline std::string describe(const std::vector<MarkedProcess>& processes) {
  std::string text;
  for (const auto& p : processes) text += "\n  " + std::to_string(p.pid) + " " + p.command;
  return text;
}

// Collects those of the processes that ended as children of this process:
// as a child subreaper it inherits what a killed program left behind.
inline void reap_ended(const std::vector<MarkedProcess>& processes) {
  for (const auto& p : processes) {
    int status = 0;
    ::waitpid(p.pid, &status, WNOHANG);
  }
}

}  // namespace velka::testing
