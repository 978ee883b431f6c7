#pragma once
// The Codex agent's long-lived state: the running turns, shared with every
// app-server connection, and the slot of the live connection. The app server
// is started on first use and again after it died; right after each start
// the reset journal is replayed on it.

#include <memory>
#include <string_view>

#include "codex/app_server.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::codex {

struct CodexService {
  SharedRunning running = std::make_shared<PoisonMutex<RunningMap>>();
  // The slot: its lock is held through a whole start, handshake and replay,
  // so that there is only ever one start at a time.
  PoisonMutex<std::shared_ptr<CodexConnection>> connection;
  CodexTimings timings;
};

// The live connection; starts the app server and replays the reset journal
// when there is none or the last one died. Each failed journal entry is
// reported on the error stream and does not change the result.
Result<std::shared_ptr<CodexConnection>> codex_connection(CodexService& service, shell::App& app);

// Whether a Codex turn is running; a poisoned lock counts as busy.
bool is_busy(CodexService& service);

// Takes the connection out of its slot and stops it; nothing when the slot is
// empty or its lock poisoned. Lets the connection's threads finish their last
// events for a moment, so that none outlives the shell.
void shutdown_codex_service(CodexService& service);

// Command `codex_approval_reply`: gets the connection like every Codex
// command, so that an app server that has died is started again and the
// journal replayed before the approval is looked up; its approvals went with
// the old process. A failed start answers with the start's text.
Result<void> codex_approval_reply(CodexService& service, shell::App& app,
                                  std::string_view thread_id, const json::Value& request_id,
                                  std::string_view decision);

}  // namespace velka::codex
