#include "platform/http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>

#include "support/raw_http.hpp"

namespace velka::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Client = testing::RawClient;

// A server whose handler answers "<path>|<body>", counts its calls and, for
// "/hold", waits until released. Its admission refuses a request carrying
// `x-deny` and allows "/small" eight bytes of body.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}) {
    auto handler = [this](const HttpRequest& r) {
      ++calls;
      if (r.path == "/hold") {
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }
      HttpReply reply;
      reply.response = HttpResponse::text(200, r.path + "|" + r.body);
      return reply;
    };
    auto admit = [this](const HttpRequest& r) {
      if (!r.body.empty()) ++admitted_with_body;
      HttpAdmission a;
      if (r.header("x-deny")) a.refusal = HttpResponse::text(403, "nein");
      a.max_body_bytes = r.path == "/small" ? 8 : 1024 * 1024;
      return a;
    };
    auto started = HttpServer::start(std::move(options), handler, admit);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  void TearDown() override {
    release();
    if (server) server->stop();
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void wait_holding(int n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding >= n; }));
  }

  std::unique_ptr<HttpServer> server;
  std::atomic<int> calls{0};
  std::atomic<int> admitted_with_body{0};
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool released = false;
};

TEST_F(HttpServerTest, MalformedHeadsGetOneRefusalAndTheConnectionCloses) {
  start();
  struct Row {
    std::string request;
    int status;
  } rows[] = {
      {"GET / HTTP/1.1\nHost: a\n\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400},
      // Read leniently, the body would become a second request.
      {"POST / HTTP/1.1\r\nContent-Length : 18\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1x\r\n\r\n", 400},
      {"GET / http/1.1\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET example HTTP/1.1\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n: empty\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
  };
  for (const auto& row : rows) {
    Client c(server->port());
    c.send(row.request);
    EXPECT_EQ(c.read_status(), row.status) << row.request;
    EXPECT_EQ(c.read_to_close(), "") << row.request;
    EXPECT_TRUE(c.closed()) << row.request;
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpServerTest, WellFormedHeadsAreServed) {
  start();
  Client c(server->port());
  // A blank line before a request line is skipped; values lose their spaces.
  c.send("\r\nPOST /a?b HTTP/1.1\r\nX-Mixed:  v \r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(c.read_status(), 200);
  EXPECT_EQ(c.last_body(), "/a|hi");
  c.send("GET /b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read_status(), 200);
  EXPECT_EQ(c.read_to_close(), "");
  EXPECT_TRUE(c.closed());
}

TEST_F(HttpServerTest, TheHeadLimitHoldsHoweverTheHeadArrives) {
  start({.max_header_bytes = 1024});
  const std::string filler = "X-Fill: " + std::string(1200, 'a') + "\r\n";
  // At once, in pieces, and with the end of the head only past the limit
  // in the same chunk as its body.
  {
    Client c(server->port());
    c.send("GET / HTTP/1.1\r\n" + filler + "\r\n");
    EXPECT_EQ(c.read_status(), 431);
  }
  {
    Client c(server->port());
    std::string request = "GET / HTTP/1.1\r\n" + filler + filler + "\r\n";
    for (size_t i = 0; i < request.size(); i += 100) c.send(request.substr(i, 100));
    EXPECT_EQ(c.read_status(), 431);
  }
  {
    Client c(server->port());
    c.send("GET / HTTP/1.1\r\n" + std::string(900, 'a').insert(0, "X: ") + "\r\n");
    c.send(filler + "\r\n");
    EXPECT_EQ(c.read_status(), 431);
  }
  Client fits(server->port());
  fits.send("GET /fits HTTP/1.1\r\nX: " + std::string(900, 'a') + "\r\n\r\n");
  EXPECT_EQ(fits.read_status(), 200);
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpServerTest, SlowHeadsAndBodiesTimeOut) {
  start({.head_timeout = 300ms, .body_timeout = 300ms, .idle_timeout = 600ms});
  struct Row {
    const char* sent;
    const char* answer;  // before the close
  } rows[] = {
      {"", ""},
      {"GET / HTTP/1.1\r\nHo", "HTTP/1.1 408"},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 408"},
  };
  for (const auto& row : rows) {
    // The server's clock may start at the connection, so this one starts first.
    auto t0 = Clock::now();
    Client c(server->port());
    c.send(row.sent);
    std::string got = c.read_to_close();
    EXPECT_TRUE(c.closed()) << row.sent;
    EXPECT_GE(Clock::now() - t0, 300ms) << row.sent;
    EXPECT_EQ(got.substr(0, std::string_view(row.answer).size()), row.answer) << row.sent;
  }
  // A kept connection may idle longer, then it is closed without a word. Its
  // idle time starts when the answer leaves the server, which is after this
  // request was sent.
  Client kept(server->port());
  auto t0 = Clock::now();
  kept.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(kept.read_status(), 200);
  EXPECT_EQ(kept.read_to_close(), "");
  EXPECT_TRUE(kept.closed());
  EXPECT_GE(Clock::now() - t0, 600ms);
}

TEST_F(HttpServerTest, RefusalsComeFromTheHeadBeforeAnyBody) {
  // The body time-out is long: a server that waited for the body would not
  // answer within the client's ten seconds.
  start({.body_timeout = 60s});
  Client denied(server->port());
  denied.send("POST / HTTP/1.1\r\nX-Deny: 1\r\nContent-Length: 1000000\r\n\r\n");
  EXPECT_EQ(denied.read_status(), 403);
  EXPECT_EQ(denied.last_body(), "nein");
  // Its body was never read, so the connection cannot go on.
  EXPECT_EQ(denied.read_to_close(), "");
  EXPECT_TRUE(denied.closed());

  Client too_big(server->port());
  too_big.send("POST /small HTTP/1.1\r\nContent-Length: 9\r\n\r\n");
  EXPECT_EQ(too_big.read_status(), 413);

  // Without a body the connection stays usable.
  Client kept(server->port());
  kept.send("GET / HTTP/1.1\r\nX-Deny: 1\r\n\r\n");
  EXPECT_EQ(kept.read_status(), 403);
  kept.send("POST /small HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678");
  EXPECT_EQ(kept.read_status(), 200);
  EXPECT_EQ(kept.last_body(), "/small|12345678");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(admitted_with_body, 0);
}

TEST_F(HttpServerTest, AtTheCapTheLongestIdleConnectionMakesWay) {
  start({.max_connections = 3});
  Client a(server->port()), b(server->port()), c(server->port());
  // Once `c` has been served, all three are known to the server.
  c.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(c.read_status(), 200);
  Client d(server->port());
  d.send("GET /d HTTP/1.1\r\n\r\n");
  EXPECT_EQ(d.read_status(), 200);
  EXPECT_EQ(a.read_to_close(), "");
  EXPECT_TRUE(a.closed());
  EXPECT_FALSE(b.closed_now());
  EXPECT_FALSE(c.closed_now());
}

TEST_F(HttpServerTest, AtTheCapWithEveryConnectionBusyANewOneGets503) {
  start({.max_connections = 2});
  Client a(server->port()), b(server->port());
  a.send("GET /hold HTTP/1.1\r\n\r\n");
  b.send("GET /hold HTTP/1.1\r\n\r\n");
  wait_holding(2);
  Client c(server->port());
  EXPECT_EQ(c.read_status(), 503);
  release();
  EXPECT_EQ(a.read_status(), 200);
  EXPECT_EQ(b.read_status(), 200);
}

// Threads are limited per user, and not for root: the server runs in a child
// that becomes the user `nobody`, and dies early with a status that names the
// step that failed.
TEST(HttpServerThreads, AFailedThreadStartDropsOneConnectionAndServingGoesOn) {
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
    auto server = HttpServer::start({}, [](const HttpRequest&) {
      HttpReply reply;
      reply.response = HttpResponse::text(200, "ok");
      return reply;
    });
    if (!server) ::_exit(3);
    // The process counts as one, the acceptor as another: room for exactly
    // one connection thread more, when the user runs nothing else.
    rlimit one_more{3, 3};
    if (::setrlimit(RLIMIT_NPROC, &one_more) != 0) ::_exit(4);
    uint16_t port = (*server)->port();
    if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(5);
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
    Client first(port);
    first.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(first.read_status(), 200);
    // No thread left for this one: it is closed unanswered.
    Client second(port);
    EXPECT_EQ(second.read_to_close(), "");
    EXPECT_TRUE(second.closed());
  }
  // Once the first connection's thread has ended, the server serves again.
  int status = 0;
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    Client again(port);
    again.send("GET / HTTP/1.1\r\n\r\n");
    status = again.read_status();
  }
  EXPECT_EQ(status, 200);
  ::kill(pid, SIGKILL);
  int exit_status = 0;
  ::waitpid(pid, &exit_status, 0);
  EXPECT_TRUE(WIFSIGNALED(exit_status) && WTERMSIG(exit_status) == SIGKILL)
      << "child ended early with status " << exit_status;
}

}  // namespace
}  // namespace velka::platform
