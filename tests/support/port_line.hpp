#pragma once
// The port a fake service in tests/fakes prints as {"port": N} on its first
// output line once it listens.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "json/parse.hpp"
#include "platform/unique_fd.hpp"

namespace velka::testing {

inline std::optional<int> read_port(const platform::UniqueFd& out) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto value = json::parse(text.substr(0, text.find('\n')));
  if (!value || !value->find("port")) return std::nullopt;
  return static_cast<int>(*value->find("port")->get_i64());
}

}  // namespace velka::testing
