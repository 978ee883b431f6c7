#pragma once
// The Codex agent's long-lived state: the running turns (shared with the
// app-server connection) and the slot of the app-server connection.

#include <map>
#include <memory>
#include <string>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "platform/process.hpp"
#include "shell/shell.hpp"

namespace velka::codex {

// The running app server (`codex app-server`) and the protocol spoken with it.
class AppServerConnection {
 public:
  explicit AppServerConnection(platform::Child child) : child_(std::move(child)) {}
  // Ends the app server with its whole process group and reaps it.
  void stop() { child_.kill_group(); }
  pid_t pid() const { return child_.pid(); }

 private:
  platform::Child child_;
};

struct CodexService {
  // Running turns: thread id -> turn id ("" until the app server names it).
  std::shared_ptr<PoisonMutex<std::map<std::string, std::string>>> running =
      std::make_shared<PoisonMutex<std::map<std::string, std::string>>>();
  PoisonMutex<std::shared_ptr<AppServerConnection>> connection;
};

// The live connection, starting the app server when none runs.
Result<std::shared_ptr<AppServerConnection>> codex_connection(CodexService& service,
                                                              shell::App& app);

// Takes the connection out of its slot and stops it; nothing when the slot is
// empty or its lock poisoned.
void shutdown_codex_service(CodexService& service);

}  // namespace velka::codex
