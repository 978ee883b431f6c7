#pragma once
// Runs the velka program with the headless shell for command-level tests:
// writes input lines, reads output lines with a deadline.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

namespace velka::testing {

// One output line: parsed, and as written (a parsed value lists object
// members in key order, so replies whose order matters are checked raw).
struct Line {
  json::Value value;
  std::string raw;
  const json::Value* find(std::string_view key) const { return value.find(key); }
  // The text of the "ok" member as written, or "error: <line>".
  std::string ok_text() const;
  std::string error() const;
};

// Gives the program's knowledge bridge this time limit instead of its own
// 3 s (a test setting, honoured with the test hooks on): a generous one for
// tests whose lookups must answer on a loaded machine, a short one for tests
// of the limit.
inline void knowledge_limit(std::map<std::string, std::optional<std::string>>& env,
                            std::chrono::milliseconds limit) {
  env["VELKA_TEST_HOOKS"] = "1";
  env["VELKA_TEST_LEARNING_LIMIT_MS"] = std::to_string(limit.count());
}

// The generous limit.
inline constexpr std::chrono::seconds kKnowledgeOnALoadedMachine{30};

class HeadlessVelka {
 public:
  // Starts `velka --shell headless` with these environment changes. Unless
  // they set HOME, the program gets a throwaway HOME with its XDG folders of
  // its own, removed afterwards. `program` is another path of the velka
  // executable (a link beside resources of its own).
  explicit HeadlessVelka(std::map<std::string, std::optional<std::string>> env = {},
                         std::vector<std::string> extra_args = {}, std::string program = VELKA_EXE);
  ~HeadlessVelka();

  void send_line(const std::string& line);
  // Sends a call and waits for its reply line ({"id":…,"ok"|"error"…}).
  Line call(const std::string& cmd, const json::Value& args = json::Object{},
            const std::string& label = "main", std::chrono::milliseconds timeout = kProgramWait);
  // Sends a test entry and waits for its answer line.
  json::Value test(const json::Value& entry);
  // The next output line that is a JSON object matching `pred`, within the time.
  std::optional<Line> wait_for(const std::function<bool(const json::Value&)>& pred,
                               std::chrono::milliseconds timeout = kProgramWait);
  // Output lines that were not JSON objects (the program's diagnostics).
  std::vector<std::string> plain_lines();
  // Everything written to standard output so far, line by line.
  std::string output_text();
  std::string stderr_text();
  // Waits for the program to end by itself (standard input stays open).
  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds timeout);
  // Closes standard input and waits for the exit status.
  platform::ExitStatus close_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return child_->pid(); }

 private:
  // Why a reply did not come: the exit status and the last lines of standard
  // error when the program has ended; `ending` when it is known to be ending.
  std::string ended_text(bool ending);

  std::optional<TempHome> home_;
  std::optional<platform::Child> child_;
  std::thread out_thread_, err_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Line> objects_;
  std::vector<std::string> plain_;
  std::string err_;
  std::string output_;
  int next_id_ = 1;
  bool eof_ = false;
  bool err_eof_ = false;
};

}  // namespace velka::testing
