#pragma once
// Writing to a connected socket without the process-wide SIGPIPE: a peer that
// has gone away makes the write fail instead of ending the program.

#include <string_view>

namespace velka::platform {

// Sends every byte, going on after signals and short writes; false on the
// first failure (a write time-out included).
bool send_all(int fd, std::string_view bytes);

}  // namespace velka::platform
