#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace velka::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// True while a process with this pid exists, zombies included.
bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

TEST(ReadChildOutput, KeepsAtMostCapPlusOneByte) {
  struct Row {
    const char* script;
    size_t want;
  } rows[] = {
      {"head -c 70000 /dev/zero", 65537},
      {"head -c 65536 /dev/zero", 65536},
      {"head -c 65537 /dev/zero", 65537},
      {"true", 0},
  };
  for (const auto& row : rows) {
    auto child = spawn(shell(row.script));
    ASSERT_TRUE(child) << child.error();
    child->close_stdin();
    ChildOutput out = read_child_output(child->take_stdout());
    auto status = child->wait_or_kill(Clock::now() + 10s);
    EXPECT_FALSE(status.timed_out) << row.script;
    EXPECT_EQ(out.join().size(), row.want) << row.script;
  }
}

TEST(ReadChildOutput, ChildWritingFarMoreIsNotLeftBlocked) {
  auto start = Clock::now();
  auto child = spawn(shell("head -c 1000000 /dev/zero; echo done >&2"));
  ASSERT_TRUE(child);
  ChildOutput out = read_child_output(child->take_stdout());
  auto status = child->wait_or_kill(Clock::now() + 20s);
  EXPECT_FALSE(status.timed_out);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(out.join().size(), 65537u);
}

TEST(ReadChildOutput, BothStreamsAtOnceDoNotDeadlock) {
  auto child = spawn(shell("head -c 70000 /dev/zero & head -c 70000 /dev/zero >&2 & wait"));
  ASSERT_TRUE(child);
  ChildOutput out = read_child_output(child->take_stdout(), 1 << 20);
  ChildOutput err = read_child_output(child->take_stderr(), 1 << 20);
  auto status = child->wait_or_kill(Clock::now() + 10s);
  EXPECT_TRUE(status.success());
  EXPECT_EQ(out.join().size(), 70000u);
  EXPECT_EQ(err.join().size(), 70000u);
}

TEST(ReadChildOutput, JoinUntilEndsAtItsDeadlineWhileAPipeIsHeld) {
  // The child ends at once; the process it leaves behind keeps the pipe.
  auto child = spawn(shell("echo $$; sleep 1000 & exit 0"));
  ASSERT_TRUE(child);
  ChildOutput out = read_child_output(child->take_stdout());
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(out.join_until(Clock::now() + 300ms), std::nullopt);
  const pid_t group = child->pid();
  child->kill_rest_of_group();
  // With the group killed the pipe closes and the reader ends.
  auto text = out.join_until(Clock::now() + 10s);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::stol(*text), group);
  auto deadline = Clock::now() + 10s;
  while (::kill(-group, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(-group, 0), 0);
}

TEST(Process, DeadlineKillsTheWholeGroupAndReapsIt) {
  auto child = spawn(shell("sleep 100 >/dev/null & echo $!; exec sleep 100 >/dev/null"));
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  // The shell's output ends once both sleeps run: the deadline comes after.
  std::string text = read_child_output(child->take_stdout()).join();
  ASSERT_FALSE(text.empty());
  pid_t grandchild = static_cast<pid_t>(std::stol(text));
  auto start = Clock::now();
  auto status = child->wait_or_kill(start + 500ms);
  EXPECT_TRUE(status.timed_out);
  EXPECT_EQ(status.signal, SIGKILL);
  // Killed at the deadline, long before the sleeps would end.
  EXPECT_LT(Clock::now() - start, 30s);
  // Neither is left running nor as a zombie: both are gone from the table.
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(process_exists(grandchild));
}

TEST(Process, GrandchildOutlivingItsParentIsReapedLater) {
  auto child = spawn(shell("sleep 0.3 </dev/null >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(child);
  ChildOutput out = read_child_output(child->take_stdout());
  EXPECT_TRUE(child->wait().success());
  pid_t grandchild = static_cast<pid_t>(std::stol(out.join()));
  auto deadline = Clock::now() + 5s;
  while (process_exists(grandchild) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_exists(grandchild));
}

TEST(Process, WritingToAnEndedChildFailsAndTheProgramLives) {
  auto child = spawn(shell("exit 3"));
  ASSERT_TRUE(child);
  auto status = child->wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 3);
  auto written = child->write_stdin(std::string(200000, 'x'));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("Broken pipe"), std::string::npos) << written.error();
}

TEST(Process, PipesAreNotInheritedByLaterChildren) {
  auto first = spawn({.argv = {"cat"}, .stdout_mode = Stdio::kNull});
  ASSERT_TRUE(first);
  auto second = spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(second);
  first->close_stdin();
  auto status = first->wait_until(Clock::now() + 5s);
  ASSERT_TRUE(status.has_value()) << "cat never saw the end of its input";
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(second->try_wait().has_value());
  second->kill_group();
}

TEST(Process, ChosenEnvironmentAndWorkingFolder) {
  ::setenv("VELKA_TEST_INHERITED", "yes", 1);
  SpawnOptions o =
      shell("printf '%s|%s|%s|' \"$VELKA_A\" \"$VELKA_TEST_INHERITED\" \"$PWD\"; pwd -P");
  o.env = {{"VELKA_A", "1"}};
  o.cwd = "/tmp";
  auto run = run_child(o, "", 5s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "1|yes|/tmp|/tmp\n");

  o.env = {{"VELKA_A", "2"}, {"VELKA_TEST_INHERITED", std::nullopt}};
  run = run_child(o, "", 5s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "2||/tmp|/tmp\n");
}

TEST(Process, RunChildFeedsInputAndHonoursItsDeadline) {
  auto echo = run_child({.argv = {"cat"}}, "hallo welt", 5s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "hallo welt");
  EXPECT_TRUE(echo->status.success());

  // A child that never reads a large input does not hold the caller.
  auto start = Clock::now();
  auto stuck = run_child(shell("sleep 60"), std::string(1 << 20, 'x'), 300ms);
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(stuck->status.timed_out);
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(Process, ChildrenStartWithSigpipeAtItsDefaultAndNothingBlocked) {
  // The program ignores SIGPIPE; a child must not inherit that, nor the
  // signals the start blocks while the child shares the program's memory.
  auto run = run_child(shell("grep -e SigIgn -e SigBlk /proc/self/status"), "", 5s);
  ASSERT_TRUE(run);
  auto mask_of = [&](const std::string& name) {
    auto at = run->out.find(name + ":\t");
    return at == std::string::npos
               ? ~0ull
               : std::stoull(run->out.substr(at + name.size() + 2), nullptr, 16);
  };
  EXPECT_EQ(mask_of("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << run->out;
  EXPECT_EQ(mask_of("SigBlk"), 0u) << run->out;
}

TEST(Process, AChildToldToEndWithTheProgramOutlivesTheThreadThatStartedIt) {
  // The kernel sends the parent-death signal when the starting thread ends:
  // such children are started by a thread that lives as long as the program.
  std::optional<Child> child;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = ::gettid();
    auto started = spawn({.argv = {"/bin/sh", "-c", "trap 'echo TERM' TERM; read line; echo END"},
                          .stderr_mode = Stdio::kNull,
                          .parent_death_signal = SIGTERM});
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  // Once the thread's task is gone, any signal of its end has been sent.
  const std::string task = "/proc/self/task/" + std::to_string(thread_id);
  auto deadline = Clock::now() + 10s;
  while (std::filesystem::exists(task) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(std::filesystem::exists(task));
  ChildOutput out = read_child_output(child->take_stdout());
  child->close_stdin();
  EXPECT_EQ(out.join(), "END\n");
  EXPECT_TRUE(child->wait().success());
}

TEST(Process, EndChildrenAsksFirstAndKillsWhatIsLeftAtTheDeadline) {
  auto polite = spawn({.argv = {"sleep", "30"}});
  auto stubborn = spawn(shell("trap '' TERM; echo bereit; exec sleep 30 >/dev/null"));
  ASSERT_TRUE(polite && stubborn);
  ChildOutput ready = read_child_output(stubborn->take_stdout());
  ASSERT_EQ(ready.join(), "bereit\n");
  // The polite one ends as soon as it is asked, long before its deadline;
  // the stubborn one is killed at its own.
  end_children({&*polite}, Clock::now() + 60s);
  end_children({&*stubborn}, Clock::now() + 300ms);
  ASSERT_TRUE(polite->finished() && stubborn->finished());
  EXPECT_EQ(polite->wait().signal, SIGTERM);
  EXPECT_FALSE(polite->wait().timed_out);
  EXPECT_EQ(stubborn->wait().signal, SIGKILL);
  EXPECT_TRUE(stubborn->wait().timed_out);
}

TEST(Process, MissingProgramOrFolderIsAnError) {
  const SpawnOptions rows[] = {
      {.argv = {"/nonexistent/velka-nothing"}},
      {.argv = {"velka-nothing-on-the-path"}},
      {.argv = {"true"}, .cwd = "/nonexistent/velka-folder"},
      {.argv = {"true"}, .cwd = "/nonexistent/velka-folder", .parent_death_signal = SIGTERM},
  };
  for (const auto& row : rows) {
    auto child = spawn(row);
    ASSERT_FALSE(child) << row.argv[0] << " in " << row.cwd;
    EXPECT_NE(child.error().find("No such file or directory (os error 2)"), std::string::npos)
        << child.error();
  }
}

}  // namespace
}  // namespace velka::platform
