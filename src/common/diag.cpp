#include "common/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace velka {

namespace {

std::mutex& stream_mutex() {
  static std::mutex m;
  return m;
}

void write_line(int fd, std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::lock_guard lock(stream_mutex());
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed stream loses the line; the program goes on
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void write_stdout_line(std::string_view line) {
  write_line(STDOUT_FILENO, line);
}
void write_stderr_line(std::string_view line) {
  write_line(STDERR_FILENO, line);
}

}  // namespace velka
