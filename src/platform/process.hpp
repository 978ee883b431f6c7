#pragma once
// Child processes. A child is started from an argv array (never a shell
// string), in a process group of its own so that a time-out kills the whole
// tree, with every pipe close-on-exec so no other child inherits it. Every
// child is reaped; the program is a child subreaper, so grandchildren left
// behind by a child are reaped too. A child may also be told to end with the
// program, however the program ends.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace velka::platform {

// Ignores SIGPIPE for the program (a write to a closed pipe or socket then fails
// with EPIPE instead of ending the program) and makes the program a child
// subreaper. Called by the program's start and by the first spawn; idempotent.
void init_process_globals();

enum class Stdio { kPipe, kNull, kInherit };

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // Variables to set (a value) or remove (nullopt) on top of the environment.
  std::map<std::string, std::optional<std::string>> env;
  // When false the child starts with only the variables of `env`.
  bool inherit_env = true;
  // Working folder of the child; the program's own when empty.
  std::string cwd;
  Stdio stdin_mode = Stdio::kPipe;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  // A signal the child gets as soon as the program is gone, also when it
  // crashed or was killed; 0 for none. A child that finds the program gone
  // already when it starts ends before it runs anything.
  int parent_death_signal = 0;
};

struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` holds its code
  int code = -1;
  int signal = 0;          // the signal that ended it, when it did not exit
  bool timed_out = false;  // killed because its deadline passed
  bool success() const { return exited && code == 0; }
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that is still running when its handle goes away is killed with
  // its group and reaped.
  ~Child();

  pid_t pid() const { return pid_; }

  // Writes all bytes to the child's standard input. Fails (and the program
  // lives) when the child has closed it or exited.
  Result<void> write_stdin(std::string_view bytes);
  void close_stdin() { stdin_.reset(); }
  bool has_stdin() const { return static_cast<bool>(stdin_); }

  // Hands the pipe ends over to the caller (reader threads, line readers).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits for the child to end.
  ExitStatus wait();
  // Waits until the deadline; nullopt when it is still running then.
  std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);
  // Waits until the deadline and then kills the whole process group; the
  // status says timed_out in that case. Grandchildren in the group are reaped.
  ExitStatus wait_or_kill(std::chrono::steady_clock::time_point deadline);
  // Kills the child's whole process group (SIGKILL) and reaps the child.
  ExitStatus kill_group();
  // Kills what is left of the child's process group after the child itself
  // ended (processes it started that still run); they are reaped by group.
  void kill_rest_of_group();
  // Asks the child to end (SIGTERM to the child alone); it is not waited for.
  void terminate();
  // Lets go of a child that may still run: its pipes close, it is neither
  // killed nor waited for, and the program's reaper collects it when it ends.
  void release();
  // The status, if the child has ended and was reaped.
  std::optional<ExitStatus> try_wait();
  bool finished() const { return status_.has_value(); }

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  Child() = default;
  void reap_blocking();
  void after_reaped();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

// Starts a child. The message names the program and the system's reason.
Result<Child> spawn(const SpawnOptions& options);

// Ends children that clean up after themselves on SIGTERM: each is asked at
// once, all of them together get until the deadline, and whatever of their
// groups is left then is killed and reaped.
void end_children(const std::vector<Child*>& children,
                  std::chrono::steady_clock::time_point deadline);

// The cap of read_child_output: more than this many bytes is too much output.
inline constexpr std::size_t kChildOutputCap = 65536;

// Reads one output stream of a child on a thread of its own, started at once.
// At most cap + 1 bytes are kept, so that more than `cap` is recognisable; what
// lies beyond is not read: the reader closes its end then, so the child is not
// left blocked on a full pipe. A read error ends the reading quietly with what
// was read until then.
class ChildOutput {
 public:
  ChildOutput(ChildOutput&&) noexcept = default;
  ChildOutput& operator=(ChildOutput&&) = delete;
  ~ChildOutput();
  // Waits for the reader and returns the bytes read.
  std::string join();
  // Waits for the reader until the deadline: the bytes read, or nullopt when
  // the stream is still open then (a process holds the pipe's other end).
  std::optional<std::string> join_until(std::chrono::steady_clock::time_point deadline);
  // Leaves a reader that is still running to end on its own, when its pipe
  // closes; the handle then no longer waits for it.
  void detach();

 private:
  friend ChildOutput read_child_output(UniqueFd stream, std::size_t cap);
  ChildOutput() = default;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

ChildOutput read_child_output(UniqueFd stream, std::size_t cap = kChildOutputCap);

// Runs a child to its end with stdin written and closed, both outputs read
// through read_child_output and a deadline after which the group is killed.
struct ChildRun {
  ExitStatus status;
  std::string out;
  std::string err;
};
Result<ChildRun> run_child(const SpawnOptions& options, std::string_view input,
                           std::chrono::milliseconds timeout, std::size_t cap = kChildOutputCap);

}  // namespace velka::platform
