#pragma once
// Lines of a pipe, read through a fixed buffer of 8192 bytes; a line may be
// longer than the buffer. The line end (LF or CR LF) is removed. A last line
// without a line feed still counts. Ends at the end of the stream or a read
// error.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"

namespace velka::platform {

class LineReader {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

  std::optional<std::string> next();
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace velka::platform
