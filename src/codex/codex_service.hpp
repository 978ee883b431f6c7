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
  // A copy of the slot's connection behind a lock held only for a look, for
  // callers that must never wait for a start (the event-loop thread).
  PoisonMutex<std::shared_ptr<CodexConnection>> live;
  CodexTimings timings;
};

// The live connection; starts the app server and replays the reset journal
// when there is none or the last one died. Each failed journal entry is
// reported on the error stream and does not change the result.
Result<std::shared_ptr<CodexConnection>> codex_connection(CodexService& service, shell::App& app);

// Takes the connection out of its slot and stops it; nothing when the slot is
// empty or its lock poisoned. Lets the connection's threads finish their last
// events for a moment, so that none outlives the shell.
void shutdown_codex_service(CodexService& service);

// Command `codex_approval_reply`: answers an open approval of the live
// connection. Never starts the app server and never waits for a start: the
// decision is checked first; without a live connection the approval is no
// longer open.
Result<void> codex_approval_reply(CodexService& service, std::string_view thread_id,
                                  const json::Value& request_id, std::string_view decision);

}  // namespace velka::codex
