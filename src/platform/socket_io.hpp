#pragma once
// Reading from and writing to a connected socket. Writes go without the
// process-wide SIGPIPE: a peer that has gone away makes the write fail
// instead of ending the program. Reads wait until a deadline at most, so a
// client that trickles its bytes cannot stretch a request beyond it.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velka::platform {

// Sends every byte, going on after signals and short writes; false on the
// first failure (a write time-out included).
bool send_all(int fd, std::string_view bytes);

enum class SocketRead { kData, kClosed, kTimedOut };

// Appends what the peer sends next, at most `max_bytes`, waiting until
// `deadline` at the latest. kClosed: the peer ended the stream or the
// connection failed.
SocketRead read_some(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                     std::size_t max_bytes = 16384);

}  // namespace velka::platform
