#pragma once
// The Codex agent's long-lived state: the running turns (shared with the
// app-server connection) and the connection slot. The connection itself
// arrives with the app-server client.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/poison_mutex.hpp"

namespace velka::codex {

class AppServerConnection;

struct CodexService {
  // Running turns: thread id -> turn id ("" until the app server names it).
  std::shared_ptr<PoisonMutex<std::map<std::string, std::string>>> running =
      std::make_shared<PoisonMutex<std::map<std::string, std::string>>>();
  // The live app-server connection, if one was started.
  PoisonMutex<std::shared_ptr<AppServerConnection>> connection;
};

}  // namespace velka::codex
