#pragma once
// Lines of a pipe, read through a fixed buffer of 8192 bytes; a line may be
// longer than the buffer. The line end (LF or CR LF) is removed. A last line
// without a line feed still counts. Ends at the end of the stream or a read
// error.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "platform/unique_fd.hpp"

namespace velka::platform {

class LineReader {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = pending_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = pending_.size();
      if (ended_) break;
      char buffer[8192];
      ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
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

  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace velka::platform
