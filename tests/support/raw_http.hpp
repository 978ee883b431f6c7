#pragma once
// Loopback clients that send bytes exactly as given, for servers whose
// byte-level behaviour is tested.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velka::testing {

// A raw client on 127.0.0.1. Reads give up after ten seconds, so that a
// server that never answers fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Ends the sending side: the server reads the end of the stream.
  void end_sending() { ::shutdown(fd_, SHUT_WR); }

  // Everything up to the server's close; `closed` tells whether it closed.
  std::string read_to_close() {
    while (fill()) {
    }
    return std::exchange(buffer_, "");
  }
  bool closed() const { return closed_; }

  // The status of the next response (0 when none came), its body consumed.
  int read_status() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string head = buffer_.substr(0, end);
    size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (buffer_.size() < end + 4 + length) {
      if (!fill()) return 0;
    }
    last_body_ = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return std::stoi(head.substr(9, 3));
  }
  const std::string& last_body() const { return last_body_; }

  // Whether the server has sent something or closed by now, without waiting.
  bool answered_now() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Whether the server has closed this connection by now, without waiting.
  bool closed_now() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) closed_ = true;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
  std::string last_body_;
};

struct RawReply {
  std::string bytes;  // everything the server sent
  // The status code of the status line, 0 when there was none.
  int status() const {
    return bytes.size() >= 12 && bytes.starts_with("HTTP/1.1 ") ? std::stoi(bytes.substr(9, 3)) : 0;
  }
  std::string head() const { return bytes.substr(0, bytes.find("\r\n\r\n") + 4); }
  std::string body() const {
    auto end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : bytes.substr(end + 4);
  }
};

enum class AfterSending { kEndStream, kStayOpen };

// Sends `request` on a new connection, ends the sending side unless told to
// stay open, and gives all the server sent until it closed.
inline RawReply raw_exchange(uint16_t port, std::string_view request,
                             AfterSending after = AfterSending::kEndStream) {
  RawClient client(port);
  client.send(request);
  if (after == AfterSending::kEndStream) client.end_sending();
  return RawReply{client.read_to_close()};
}

}  // namespace velka::testing
