/*
 * Collects bytes from the descriptor in pending_ until a line feed appears, then hands out one
 * line per call and keeps the rest for the next.
 */
#include "platform/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

namespace velka::platform {

namespace {
constexpr std::size_t kReadBuffer = 8192;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (auto nl = pending_.find('\n', scanned_); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // No line feed so far, so the next search covers just the new bytes.
    scanned_ = pending_.size();
    if (ended_) break;
    char buffer[kReadBuffer];
    ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Errors end the stream too; what is pending becomes the last line.
      ended_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  if (pending_.empty()) return std::nullopt;
  std::string line = std::move(pending_);
  pending_.clear();
  scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace velka::platform
