#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>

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

// What a child needs between its start and the exec of its program, made
// ready by the parent: until the exec the child shares the parent's memory
// and may call only async-signal-safe functions.
constexpr int kNullStream = -1;
constexpr int kInheritStream = -2;

struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool search_path = false;
  int streams[3] = {kInheritStream, kInheritStream, kInheritStream};  // for 0, 1, 2
  int null_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  const char* cwd = nullptr;
  int death_signal = 0;
  pid_t parent = 0;
  int error = 0;  // the errno of the step that failed, set by the child
};

[[noreturn]] void child_failed(ChildSetup& setup) {
  setup.error = errno;
  ::_exit(127);
}

int child_main(void* arg) {
  ChildSetup& setup = *static_cast<ChildSetup*>(arg);
  // The program's handlers must not run in the child, which still shares
  // the program's memory: every caught signal goes back to its default, and
  // so does SIGPIPE, which the program ignores.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(sig, &by_default, nullptr);
  }
  if (::setpgid(0, 0) != 0) child_failed(setup);
  for (int target = 0; target < 3; ++target) {
    int source = setup.streams[target];
    if (source == kInheritStream) continue;
    if (source == kNullStream) {
      source = ::open("/dev/null", setup.null_flags[target] | O_CLOEXEC);
      if (source < 0) child_failed(setup);
      if (source == target) {
        if (::fcntl(source, F_SETFD, 0) != 0) child_failed(setup);
        continue;
      }
      if (::dup2(source, target) < 0) child_failed(setup);
      ::close(source);
      continue;
    }
    // The pipe ends lie above 2 (lift_fd), so dup2 always clears close-on-exec.
    if (::dup2(source, target) < 0) child_failed(setup);
  }
  if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) child_failed(setup);
  if (setup.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, setup.death_signal, 0, 0, 0) != 0) child_failed(setup);
    // A program that ended before the line above sends no signal any more.
    if (::getppid() != setup.parent) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup.search_path) {
    ::execvpe(setup.program, setup.argv, setup.envp);
  } else {
    ::execve(setup.program, setup.argv, setup.envp);
  }
  child_failed(setup);
}

// Starts the child as posix_spawn does: on a stack of its own, sharing the
// parent's memory, with the calling thread held until the exec (or the
// failure) and every signal blocked meanwhile. The pid, or -1 with
// setup.error set; a child that failed before its exec has been reaped.
pid_t start_child(ChildSetup& setup) {
  constexpr std::size_t kStackBytes = 256 * 1024;  // touched pages only
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    setup.error = errno;
    return -1;
  }
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStackBytes,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, kStackBytes);
  if (pid < 0) {
    setup.error = clone_error;
    return -1;
  }
  if (setup.error != 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

// Starts children for threads that may end before their children: one
// thread for the whole life of the program.
class LastingSpawnThread {
 public:
  static LastingSpawnThread& instance() {
    static LastingSpawnThread* thread = new LastingSpawnThread();  // lives for the process
    return *thread;
  }

  pid_t start(ChildSetup& setup) {
    Job job{&setup};
    std::unique_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        setup.error = e.code().value();
        return -1;
      }
      started_ = true;
    }
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.done; });
    return job.pid;
  }

 private:
  struct Job {
    ChildSetup* setup;
    pid_t pid = -1;
    bool done = false;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      pid_t pid = start_child(*job->setup);
      lock.lock();
      job->pid = pid;
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
  bool started_ = false;
};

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

  Pipe in, out, err;
  if (options.stdin_mode == Stdio::kPipe) in = VELKA_TRY(make_pipe());
  if (options.stdout_mode == Stdio::kPipe) out = VELKA_TRY(make_pipe());
  if (options.stderr_mode == Stdio::kPipe) err = VELKA_TRY(make_pipe());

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

  ChildSetup setup;
  setup.program = argv_storage.front().c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.search_path = argv_storage.front().find('/') == std::string::npos;
  auto route = [&](int target, Stdio mode, const UniqueFd& child_end, int null_flags) {
    setup.streams[target] = mode == Stdio::kPipe   ? child_end.get()
                            : mode == Stdio::kNull ? kNullStream
                                                   : kInheritStream;
    setup.null_flags[target] = null_flags;
  };
  route(0, options.stdin_mode, in.read, O_RDONLY);
  route(1, options.stdout_mode, out.write, O_WRONLY);
  route(2, options.stderr_mode, err.write, O_WRONLY);
  setup.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  setup.death_signal = options.parent_death_signal;
  setup.parent = ::getpid();

  // The kernel sends the parent-death signal when the thread that started
  // the child ends, so such children are started by a thread that lasts.
  pid_t pid = options.parent_death_signal != 0 ? LastingSpawnThread::instance().start(setup)
                                               : start_child(setup);
  if (pid < 0) return fail(os_error_text(setup.error));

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

void Child::terminate() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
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

void end_children(const std::vector<Child*>& children, Clock::time_point deadline) {
  for (Child* child : children) child->terminate();
  for (Child* child : children) {
    if (child->pid() <= 0) continue;  // let go of already
    child->wait_or_kill(deadline);
    child->kill_rest_of_group();
  }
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
