#pragma once
// A loopback client that sends bytes exactly as given and reads the reply
// until the server closes, for servers whose byte-level behaviour is tested.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velka::testing {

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

// Sends `request` to 127.0.0.1:`port`, ends the sending side unless told to
// stay open, and reads until the end of the stream (at most 20 s without a
// byte).
inline RawReply raw_exchange(uint16_t port, std::string_view request,
                             AfterSending after = AfterSending::kEndStream) {
  RawReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    while (!request.empty()) {
      ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      request.remove_prefix(static_cast<size_t>(n));
    }
    if (after == AfterSending::kEndStream) ::shutdown(fd, SHUT_WR);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace velka::testing
