#pragma once
// Taking auto-run rights away from a Codex thread again: resume it with
// approvals on request and a workspace-write sandbox, run one empty turn under
// those settings, wait until it completed, confirm the settings with a second
// resume, and only then drop the thread from the reset journal.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"

namespace velka::codex {

struct CodexConnection;

// The parameters of turn/start: approvals "never" with full access for an
// auto-run turn, "on-request" with a workspace-write sandbox otherwise.
json::Value turn_start_params(std::string_view thread_id, json::Array input, bool auto_run);

// The request sequence of one reset.
Result<void> run_codex_reset_turn(CodexConnection& connection, std::string_view thread_id,
                                  std::string_view cwd);

// Resets one thread on the connection, removes its journal entry on success
// and reports `velka://auto-run-reset`. Fails at once with "Codex-Rücksetzung
// läuft bereits." while a reset of the thread runs on the connection.
Result<void> reset_codex_thread(CodexConnection& connection, std::string_view thread_id,
                                std::string_view cwd);

// Starts the reset of a thread whose turn completed on a thread of its own,
// unless one is under way on the connection already. The thread is marked as
// being reset before the new thread starts, so that a second completion that
// follows quickly starts none. A failed reset is reported as a
// `velka://codex` error.
void start_codex_reset_thread(const std::shared_ptr<CodexConnection>& connection,
                              const std::string& thread_id, const std::string& cwd);

}  // namespace velka::codex
