#include "platform/restart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/os_error.hpp"

extern char** environ;

namespace velka::platform {

namespace {

struct Start {
  std::string executable;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  sigset_t mask{};
  std::vector<int> ignored;
  // Descriptors the program was started with (inherited, not close-on-exec):
  // a fresh start would get them again, so the restart keeps them.
  std::vector<std::tuple<int, dev_t, ino_t>> inherited;
};

std::mutex start_mutex;
Start start;

std::string variable_name(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// The pids of the process's children, from every thread's list.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

// Reaps what has ended; false once no child is left.
bool reap_ended() {
  for (;;) {
    pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    return !(pid < 0 && errno == ECHILD);
  }
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    fds.push_back(std::atoi(it->path().filename().c_str()));
  }
  return fds;
}

// Every descriptor above the standard streams closes with the exec, except
// the inherited ones that still name what they named at the start.
void close_descriptors_on_exec(const std::vector<std::tuple<int, dev_t, ino_t>>& inherited) {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: each open descriptor by name.
    for (int fd : open_descriptors()) {
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  for (const auto& [fd, dev, ino] : inherited) {
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_dev == dev && now.st_ino == ino) ::fcntl(fd, F_SETFD, 0);
  }
}

}  // namespace

void remember_start(int argc, char** argv) {
  std::lock_guard lock(start_mutex);
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  start.executable = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv[0]);
  start.argv.assign(argv, argv + argc);
  start.env.clear();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) start.env.emplace_back(*e);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &start.mask);
  start.inherited.clear();
  for (int fd : open_descriptors()) {
    struct stat st {};
    int flags = fd > 2 ? ::fcntl(fd, F_GETFD) : -1;
    if (flags >= 0 && !(flags & FD_CLOEXEC) && ::fstat(fd, &st) == 0) {
      start.inherited.emplace_back(fd, st.st_dev, st.st_ino);
    }
  }
  start.ignored.clear();
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      start.ignored.push_back(sig);
    }
  }
}

void forget_start_variable(std::string_view name) {
  std::lock_guard lock(start_mutex);
  std::erase_if(start.env, [&](const std::string& e) { return variable_name(e) == name; });
}

void reap_children(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (reap_ended()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      for (pid_t pid : children()) ::kill(pid, SIGKILL);
      for (pid_t pid : children()) ::waitpid(pid, nullptr, 0);
      reap_ended();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string exec_start(const std::map<std::string, std::string>& extra_env, int keep_fd) {
  std::lock_guard lock(start_mutex);
  std::vector<std::string> env;
  for (const auto& entry : start.env) {
    if (!extra_env.contains(variable_name(entry))) env.push_back(entry);
  }
  for (const auto& [name, value] : extra_env) env.push_back(name + "=" + value);
  std::vector<char*> argv_ptrs, env_ptrs;
  for (auto& a : start.argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  // Dispositions and mask as the start found them; a caught signal falls back
  // to its default by the exec itself.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    bool ignore = std::find(start.ignored.begin(), start.ignored.end(), sig) != start.ignored.end();
    if ((action.sa_handler == SIG_IGN) == ignore) continue;
    struct sigaction reset {};
    reset.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &reset, nullptr);
  }
  close_descriptors_on_exec(start.inherited);
  if (keep_fd > 2) ::fcntl(keep_fd, F_SETFD, 0);
  sigset_t current;
  ::pthread_sigmask(SIG_SETMASK, &start.mask, &current);
  ::execve(start.executable.c_str(), argv_ptrs.data(), env_ptrs.data());
  int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &current, nullptr);
  // The failure is still to be written; a closed stream must not end the
  // process before it exits with its code.
  ::signal(SIGPIPE, SIG_IGN);
  return os_error_text(error);
}

}  // namespace velka::platform
