#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/files.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace velka::platform {

namespace {

using Clock = std::chrono::steady_clock;

ExitStatus status_from_wait(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Process groups whose leader has been reaped but which may still hold
// processes (grandchildren that outlived their parent). As a subreaper the
// program inherits those processes when their parents die; this thread reaps
// them by group, so that children of other libraries are never touched.
class OrphanReaper {
 public:
  static OrphanReaper& instance() {
    static OrphanReaper* reaper = new OrphanReaper();  // lives for the process
    return *reaper;
  }

  void watch(pid_t pgid) {
    std::lock_guard lock(mutex_);
    groups_.insert(pgid);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !groups_.empty(); });
      for (auto it = groups_.begin(); it != groups_.end();) {
        reap_group(*it);
        if (group_gone(*it)) {
          it = groups_.erase(it);
        } else {
          ++it;
        }
      }
      if (!groups_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(250));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<pid_t> groups_;
  bool started_ = false;

 public:
  // Reaps every ended process of the group that is a child of the program.
  static void reap_group(pid_t pgid) {
    int raw = 0;
    while (::waitpid(-pgid, &raw, WNOHANG) > 0) {
    }
  }
  // True when no process of the group is left, neither running nor a zombie.
  static bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }
};

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Keeps pipe ends off the standard descriptor numbers, so that the child's
// dup2 onto 0, 1 or 2 always clears close-on-exec.
int lift_fd(int fd) {
  if (fd > 2) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  int r = lift_fd(fds[0]);
  int w = lift_fd(fds[1]);
  if (r < 0 || w < 0) {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return fail(last_os_error_text());
  }
  return Pipe{UniqueFd(r), UniqueFd(w)};
}

}  // namespace

void init_process_globals() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  });
}

Result<Child> spawn(const SpawnOptions& options) {
  init_process_globals();
  if (options.argv.empty()) return fail("Kein Programm angegeben.");
  // A bare name is looked up here, in the absolute folders of PATH (the
  // system's default without one): looked up in the child, after its change
  // of folder, an empty or relative entry would find a file of the project.
  std::string program = options.argv.front();
  if (program.find('/') == std::string::npos) {
    const char* search = std::getenv("PATH");
    bool denied = false;
    auto found =
        find_in_search_path(program, search != nullptr ? search : "/bin:/usr/bin", &denied);
    if (!found) return fail(os_error_text(denied ? EACCES : ENOENT));
    program = found->native();
  }

  Pipe in, out, err;
  if (options.stdin_mode == Stdio::kPipe) in = VELKA_TRY(make_pipe());
  if (options.stdout_mode == Stdio::kPipe) out = VELKA_TRY(make_pipe());
  if (options.stderr_mode == Stdio::kPipe) err = VELKA_TRY(make_pipe());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](Stdio mode, int target, const UniqueFd& child_end, int null_flags) {
    switch (mode) {
      case Stdio::kPipe:
        posix_spawn_file_actions_adddup2(&actions, child_end.get(), target);
        break;
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
        break;
      case Stdio::kInherit:
        break;
    }
  };
  route(options.stdin_mode, 0, in.read, O_RDONLY);
  route(options.stdout_mode, 1, out.write, O_WRONLY);
  route(options.stderr_mode, 2, err.write, O_WRONLY);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_storage;
  if (options.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      if (options.env.count(name) != 0) continue;
      env_storage.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) env_storage.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  envp.reserve(env_storage.size() + 1);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage = options.argv;
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));

  Child child;
  child.pid_ = pid;
  child.pidfd_ = UniqueFd(pidfd_open(pid));
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) kill_group();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) kill_group();
}

Result<void> Child::write_stdin(std::string_view bytes) {
  return write_all(stdin_.get(), bytes);
}

void Child::reap_blocking() {
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      status_ = status_from_wait(raw);
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    // Already reaped elsewhere: nothing to learn about how it ended.
    status_ = ExitStatus{};
    break;
  }
  after_reaped();
}

void Child::after_reaped() {
  pidfd_.reset();
  OrphanReaper::reap_group(pid_);
  if (!OrphanReaper::group_gone(pid_)) OrphanReaper::instance().watch(pid_);
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = status_from_wait(raw);
    after_reaped();
  } else if (r < 0 && errno == ECHILD) {
    status_ = ExitStatus{};
    after_reaped();
  }
  return status_;
}

ExitStatus Child::wait() {
  if (!status_) reap_blocking();
  return *status_;
}

std::optional<ExitStatus> Child::wait_until(Clock::time_point deadline) {
  if (status_) return status_;
  if (pidfd_) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      int timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1 << 30));
      pollfd p{pidfd_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r > 0) {
        reap_blocking();
        return status_;
      }
      if (r < 0 && errno != EINTR) break;  // fall back to polling below
      if (r == 0 && Clock::now() >= deadline) return std::nullopt;
    }
  }
  for (;;) {
    if (try_wait()) return status_;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ExitStatus Child::kill_group() {
  if (status_) return *status_;
  ::kill(-pid_, SIGKILL);
  reap_blocking();
  // Everything in the group got SIGKILL: wait for those already handed to us.
  int raw = 0;
  while (true) {
    pid_t r = ::waitpid(-pid_, &raw, 0);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (!OrphanReaper::group_gone(pid_)) OrphanReaper::instance().watch(pid_);
  return *status_;
}

void Child::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_) {
    pidfd_.reset();
    OrphanReaper::instance().watch(pid_);
  }
  pid_ = -1;
}

void Child::kill_rest_of_group() {
  if (pid_ <= 0 || !status_) return;
  ::kill(-pid_, SIGKILL);
  OrphanReaper::reap_group(pid_);
  if (!OrphanReaper::group_gone(pid_)) OrphanReaper::instance().watch(pid_);
}

ExitStatus Child::wait_or_kill(Clock::time_point deadline) {
  if (auto s = wait_until(deadline)) return *s;
  ExitStatus s = kill_group();
  s.timed_out = true;
  status_->timed_out = true;
  return s;
}

// --- read_child_output ---------------------------------------------------

struct ChildOutput::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::string bytes;
};

ChildOutput read_child_output(UniqueFd stream, std::size_t cap) {
  ChildOutput reader;
  reader.shared_ = std::make_shared<ChildOutput::Shared>();
  reader.thread_ = std::thread([shared = reader.shared_, fd = std::move(stream), cap]() mutable {
    std::string bytes;
    const std::size_t keep = cap + 1;
    char buffer[16384];
    while (fd && bytes.size() < keep) {
      std::size_t want = std::min(sizeof buffer, keep - bytes.size());
      ssize_t n = ::read(fd.get(), buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    fd.reset();
    std::lock_guard lock(shared->mutex);
    shared->bytes = std::move(bytes);
    shared->done = true;
    shared->ended.notify_all();
  });
  return reader;
}

std::string ChildOutput::join() {
  if (thread_.joinable()) thread_.join();
  return shared_ ? std::move(shared_->bytes) : std::string();
}

std::optional<std::string> ChildOutput::join_until(Clock::time_point deadline) {
  if (shared_) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ended.wait_until(lock, deadline, [&] { return shared_->done; })) {
      return std::nullopt;
    }
  }
  return join();
}

void ChildOutput::detach() {
  if (thread_.joinable()) thread_.detach();
}

ChildOutput::~ChildOutput() {
  if (thread_.joinable()) thread_.join();
}

Result<ChildRun> run_child(const SpawnOptions& options, std::string_view input,
                           std::chrono::milliseconds timeout, std::size_t cap) {
  auto deadline = Clock::now() + timeout;
  Child child = VELKA_TRY(spawn(options));
  ChildOutput out = read_child_output(child.take_stdout(), cap);
  ChildOutput err = read_child_output(child.take_stderr(), cap);
  // The input is written on its own thread so that a child that never reads
  // it cannot hold the caller past the deadline: the kill ends the write.
  std::thread writer([fd = child.take_stdin(), data = std::string(input)]() mutable {
    std::string_view rest = data;
    while (fd && !rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  ChildRun run;
  run.status = child.wait_or_kill(deadline);
  writer.join();
  run.out = out.join();
  run.err = err.join();
  return run;
}

}  // namespace velka::platform
