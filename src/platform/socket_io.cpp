#include "platform/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace velka::platform {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

SocketRead read_some(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                     std::size_t max_bytes) {
  char chunk[16384];
  const std::size_t wanted = std::clamp<std::size_t>(max_bytes, 1, sizeof chunk);
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return SocketRead::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return SocketRead::kClosed;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, chunk, wanted, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return SocketRead::kClosed;
    buffer.append(chunk, static_cast<size_t>(n));
    return SocketRead::kData;
  }
}

}  // namespace velka::platform
