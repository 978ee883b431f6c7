// The connection handling of the loopback servers, with a line protocol of
// the test's own: a connection waits for its first line (its "head"), is
// busy from then on, and answers "ok"; a first line "hold" keeps it busy
// until a second line arrives.
#include "platform/tcp_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "platform/socket_io.hpp"
#include "support/raw_http.hpp"

namespace velka::platform {
namespace {

using namespace std::chrono_literals;
using Client = testing::RawClient;

// A listening socket on 127.0.0.1 and its port.
std::pair<UniqueFd, uint16_t> listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return {UniqueFd(), 0};
  }
  return {std::move(fd), ntohs(addr.sin_port)};
}

struct Busy {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool reaches(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

void serve_lines(TcpConnection& connection, Busy* busy) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const auto line = [&] {
    while (got.find('\n') == std::string::npos) {
      if (read_some(connection.fd(), got, deadline) != SocketRead::kData) return false;
    }
    return true;
  };
  if (!line()) return;
  connection.set_waiting(false);
  if (busy != nullptr) busy->add();
  if (got.starts_with("hold\n")) {
    got.erase(0, 5);
    if (!line()) return;
  }
  send_all(connection.fd(), "ok\n");
}

class TcpServerTest : public ::testing::Test {
 protected:
  void start(TcpServerOptions options) {
    auto [fd, bound] = listener();
    ASSERT_TRUE(fd);
    port = bound;
    auto started = TcpServer::start(std::move(fd), std::move(options),
                                    [this](TcpConnection& c) { serve_lines(c, &busy); });
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  Busy busy;
  uint16_t port = 0;
  std::unique_ptr<TcpServer> server;
};

TEST_F(TcpServerTest, AtTheCapTheConnectionWaitingLongestMakesWay) {
  start({.max_connections = 3, .descriptor_share = 1});
  Client a(port), b(port), c(port);
  // Once `c` is busy, all three are known to the server.
  c.send("hold\n");
  ASSERT_TRUE(busy.reaches(1));
  Client d(port);
  d.send("hold\n");
  ASSERT_TRUE(busy.reaches(2));
  // `a` waited longest for its first line; the busy `c` is left alone.
  EXPECT_EQ(a.read_to_close(), "");
  EXPECT_TRUE(a.closed());
  EXPECT_FALSE(b.closed_now());
  c.send("go\n");
  d.send("go\n");
  EXPECT_EQ(c.read_to_close(), "ok\n");
  EXPECT_EQ(d.read_to_close(), "ok\n");
}

TEST_F(TcpServerTest, AtTheCapWithEveryConnectionBusyANewOneIsRefused) {
  for (std::string busy_reply : {"voll\n", ""}) {
    busy.count = 0;
    start({.max_connections = 2, .descriptor_share = 1, .busy_reply = busy_reply});
    Client a(port), b(port);
    a.send("hold\n");
    b.send("hold\n");
    ASSERT_TRUE(busy.reaches(2));
    Client refused(port);
    EXPECT_EQ(refused.read_to_close(), busy_reply);
    EXPECT_TRUE(refused.closed());
    a.send("go\n");
    EXPECT_EQ(a.read_to_close(), "ok\n");
    // A freed place takes the next connection on.
    Client next(port);
    next.send("x\n");
    EXPECT_EQ(next.read_to_close(), "ok\n");
    b.send("go\n");
    EXPECT_EQ(b.read_to_close(), "ok\n");
    server.reset();
  }
}

TEST_F(TcpServerTest, StopEndsBusyAndWaitingConnections) {
  start({.max_connections = 4});
  Client waiting(port), held(port);
  held.send("hold\n");
  ASSERT_TRUE(busy.reaches(1));
  server->stop();
  EXPECT_EQ(waiting.read_to_close(), "");
  EXPECT_TRUE(waiting.closed());
  EXPECT_EQ(held.read_to_close(), "");
  EXPECT_TRUE(held.closed());
  EXPECT_FALSE(Client(port).connected());
}

// The cap leaves the rest of the descriptors to the program.
TEST(TcpServerCap, IsAShareOfTheDescriptorLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct Row {
    std::size_t max;
    std::size_t share;
    std::size_t cap;  // with a limit of 1,024 descriptors
  } rows[] = {{256, 4, 256}, {100, 4, 100}, {512, 2, 512}, {2048, 4, 256}, {2048, 1, 1024}};
  rlimit lowered{1024, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (const Row& row : rows) {
    auto [fd, port] = listener();
    auto server =
        TcpServer::start(std::move(fd), {.max_connections = row.max, .descriptor_share = row.share},
                         [](TcpConnection&) {});
    ASSERT_TRUE(server);
    EXPECT_EQ((*server)->max_connections(), row.cap) << row.max << " / " << row.share;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// Threads are limited per user, and not for root: the server runs in a child
// that becomes the user `nobody`, and dies early with a status that names the
// step that failed.
TEST(TcpServerThreads, AFailedThreadStartClosesOnlyThatConnectionAndFreesItsPlace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the server as a user with nothing else running";
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto [fd, port] = listener();
    if (!fd) ::_exit(3);
    // Two places: a failed start that kept its place would fill them.
    auto server = TcpServer::start(
        std::move(fd), {.max_connections = 2, .descriptor_share = 1, .busy_reply = "voll\n"},
        [](TcpConnection& c) { serve_lines(c, nullptr); });
    if (!server) ::_exit(4);
    // The process counts as one, the acceptor as another: room for exactly
    // one connection thread more, when the user runs nothing else.
    rlimit one_more{3, 3};
    if (::setrlimit(RLIMIT_NPROC, &one_more) != 0) ::_exit(5);
    if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(6);
    ::close(pipe_fds[1]);
    // Ends when the parent goes.
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  uint16_t port = 0;
  ASSERT_EQ(::read(pipe_fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(pipe_fds[0]);
  {
    Client held(port);
    held.send("hold\n");
    // Once the held connection has its thread, none is left for these two:
    // each is closed unanswered.
    for (int i = 0; i < 2; ++i) {
      Client refused(port);
      EXPECT_EQ(refused.read_to_close(), "") << i;
      EXPECT_TRUE(refused.closed()) << i;
    }
    held.send("go\n");
    EXPECT_EQ(held.read_to_close(), "ok\n");
  }
  // Once the held connection's thread has ended, the server serves again.
  std::string answer;
  for (int attempt = 0; attempt < 200 && answer != "ok\n"; ++attempt) {
    Client again(port);
    again.send("x\n");
    answer = again.read_to_close();
  }
  EXPECT_EQ(answer, "ok\n");
  ::kill(pid, SIGKILL);
  int exit_status = 0;
  ::waitpid(pid, &exit_status, 0);
  EXPECT_TRUE(WIFSIGNALED(exit_status) && WTERMSIG(exit_status) == SIGKILL)
      << "child ended early with status " << exit_status;
}

}  // namespace
}  // namespace velka::platform
