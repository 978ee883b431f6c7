#pragma once
// The web backend: the core serves its windows' pages to a browser on
// 127.0.0.1. Each page address carries a secret token bound to one web-view
// label; the command bridge and the event stream accept only a valid token and
// take the label from it. Events reach the pages as server-sent events.

#include <cstdint>
#include <memory>

#include "shell/shell.hpp"

namespace velka::shell {

struct WebBackendOptions {
  uint16_t port = 0;  // 0: any free port
};

std::unique_ptr<Backend> make_web_backend(WebBackendOptions options);

}  // namespace velka::shell
