#pragma once
// The connection handling of the program's loopback servers: one thread
// accepts, one thread per connection runs the server's own function. The
// number of open connections is capped, so that a crowd of clients cannot
// take the descriptors the rest of the program needs: at the cap a new
// connection displaces the one that has waited longest for a request head,
// or is refused when every connection is busy with a request.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace velka::platform {

class TcpServer;

// One accepted connection as its thread sees it. The server closes the
// descriptor once the function returns.
class TcpConnection {
 public:
  int fd() const { return fd_; }
  // The client's address as text.
  const std::string& peer() const { return peer_; }
  // Whether the connection waits for a request head (only such a connection
  // makes way at the cap). A new connection starts waiting.
  void set_waiting(bool waiting);
  bool stopping() const;

 private:
  friend class TcpServer;
  TcpConnection(TcpServer& server, int fd, std::string peer)
      : server_(server), fd_(fd), peer_(std::move(peer)) {}
  TcpServer& server_;
  int fd_;
  std::string peer_;
};

struct TcpServerOptions {
  // The cap on open connections, lowered to the process's descriptor limit
  // divided by `descriptor_share` when that is smaller.
  std::size_t max_connections = 512;
  std::size_t descriptor_share = 2;
  // Sent, without waiting, to a connection refused at the cap; when empty it
  // is closed without a word.
  std::string busy_reply;
  // Names of the accepting thread and of each connection's thread (at most 15
  // characters); empty: the threads keep the process's name.
  std::string accept_thread_name;
  std::string connection_thread_name;
};

using TcpServe = std::function<void(TcpConnection&)>;

class TcpServer {
 public:
  // Takes over a bound, listening socket and starts accepting. Fails with the
  // system's text when the accepting thread cannot be started.
  static Result<std::unique_ptr<TcpServer>> start(UniqueFd listener, TcpServerOptions options,
                                                  TcpServe serve);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The cap after the descriptor limit was applied.
  std::size_t max_connections() const { return options_.max_connections; }
  // Stops accepting and shuts every connection down; waits for the threads.
  void stop();

 private:
  friend class TcpConnection;
  struct Entry {
    std::thread thread;
    bool waiting = true;
    bool displaced = false;
    std::chrono::steady_clock::time_point waiting_since;
  };

  TcpServer() = default;
  void accept_loop();
  // Takes a new connection on, or refuses it; `mutex_` held.
  void admit(int fd, std::string peer);
  // Shuts down the connection that has waited longest for a head; `mutex_`
  // held. False when every connection is busy.
  bool displace_oldest_waiting();
  void set_waiting(int fd, bool waiting);
  void run(int fd, std::string peer);
  void join_finished();

  TcpServerOptions options_;
  TcpServe serve_;
  UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::map<int, Entry> connections_;
  std::size_t live_ = 0;  // connections not displaced
  std::vector<std::thread> finished_;
};

}  // namespace velka::platform
