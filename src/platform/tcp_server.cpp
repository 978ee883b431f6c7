#include "platform/tcp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace velka::platform {

namespace {

using Clock = std::chrono::steady_clock;

void name_thread(std::thread& thread, const std::string& name) {
  if (!name.empty()) ::pthread_setname_np(thread.native_handle(), name.c_str());
}

}  // namespace

void TcpConnection::set_waiting(bool waiting) {
  server_.set_waiting(fd_, waiting);
}

bool TcpConnection::stopping() const {
  return server_.stopping_;
}

Result<std::unique_ptr<TcpServer>> TcpServer::start(UniqueFd listener, TcpServerOptions options,
                                                    TcpServe serve) {
  init_process_globals();
  // The share of the descriptors that stays for the rest of the program
  // (files, pipes, databases, the other servers).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    options.max_connections =
        std::clamp<std::size_t>(files.rlim_cur / std::max<std::size_t>(options.descriptor_share, 1),
                                1, std::max<std::size_t>(options.max_connections, 1));
  }
  std::unique_ptr<TcpServer> server(new TcpServer());
  server->options_ = std::move(options);
  server->serve_ = std::move(serve);
  server->listener_ = std::move(listener);
  try {
    server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }
  name_thread(server->acceptor_, server->options_.accept_thread_name);
  return server;
}

TcpServer::~TcpServer() {
  stop();
}

void TcpServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_.get(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  listener_.reset();
  {
    std::lock_guard lock(mutex_);
    for (auto& [fd, entry] : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Each thread leaves the map by itself; the ones still in it are waited for.
  for (;;) {
    std::thread next;
    {
      std::lock_guard lock(mutex_);
      if (connections_.empty()) break;
      auto it = connections_.begin();
      if (!it->second.thread.joinable()) break;
      next = std::move(it->second.thread);
    }
    next.join();
  }
  join_finished();
}

void TcpServer::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (auto& thread : done) {
    if (thread.joinable()) thread.join();
  }
}

void TcpServer::accept_loop() {
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      // A listener that is no listener any more accepts nothing again.
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK || errno == EOPNOTSUPP) break;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: a connection that only waits makes
        // way, else the connection threads get a moment to free some.
        bool freed;
        {
          std::lock_guard lock(mutex_);
          freed = displace_oldest_waiting();
        }
        if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Any other failure concerns the one connection that was to come.
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    join_finished();
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    admit(fd, text);
  }
}

void TcpServer::admit(int fd, std::string peer) {
  if (live_ >= options_.max_connections && !displace_oldest_waiting()) {
    if (!options_.busy_reply.empty()) {
      ::send(fd, options_.busy_reply.data(), options_.busy_reply.size(),
             MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(fd);
    return;
  }
  auto it = connections_.emplace(fd, Entry{.waiting_since = Clock::now()}).first;
  try {
    it->second.thread = std::thread([this, fd, p = std::move(peer)] { run(fd, p); });
  } catch (const std::system_error&) {
    // No thread to spare: only this connection is dropped.
    connections_.erase(it);
    ::close(fd);
    return;
  }
  name_thread(it->second.thread, options_.connection_thread_name);
  ++live_;
}

bool TcpServer::displace_oldest_waiting() {
  auto oldest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Entry& entry = it->second;
    if (!entry.waiting || entry.displaced) continue;
    if (oldest == connections_.end() || entry.waiting_since < oldest->second.waiting_since) {
      oldest = it;
    }
  }
  if (oldest == connections_.end()) return false;
  oldest->second.displaced = true;
  --live_;
  // Its thread wakes from its read, ends and closes the descriptor.
  ::shutdown(oldest->first, SHUT_RDWR);
  return true;
}

void TcpServer::set_waiting(int fd, bool waiting) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  it->second.waiting = waiting;
  if (waiting) it->second.waiting_since = Clock::now();
}

void TcpServer::run(int fd, std::string peer) {
  TcpConnection connection(*this, fd, std::move(peer));
  try {
    serve_(connection);
  } catch (const std::exception&) {
    // A failure ends this one connection, never the server.
  }
  {
    // Leave the map before the descriptor is closed: once closed, its number
    // may be handed to the next connection.
    std::lock_guard lock(mutex_);
    auto it = connections_.find(fd);
    if (it != connections_.end()) {
      if (!it->second.displaced) --live_;
      finished_.push_back(std::move(it->second.thread));
      connections_.erase(it);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace velka::platform
