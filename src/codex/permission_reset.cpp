#include "codex/permission_reset.hpp"

#include <system_error>
#include <thread>

#include "codex/app_server.hpp"
#include "codex/auto_run.hpp"
#include "codex/codex_messages.hpp"

namespace velka::codex {

namespace {

enum class Claim { kClaimed, kBusy, kPoisoned };

Claim claim_reset(CodexConnection& connection, std::string_view thread_id) {
  auto resetting = connection.resetting.lock();
  if (!resetting) return Claim::kPoisoned;
  return (*resetting)->emplace(thread_id).second ? Claim::kClaimed : Claim::kBusy;
}

void release_reset(CodexConnection& connection, std::string_view thread_id) {
  if (auto resetting = connection.resetting.lock()) {
    if (auto it = (*resetting)->find(thread_id); it != (*resetting)->end()) (*resetting)->erase(it);
  }
}

json::Value reset_params(std::string_view thread_id, std::string_view cwd) {
  return json::Value::object(
      {{"approvalPolicy", "on-request"},
       {"config", json::Value::object(
                      {{"approval_policy", "on-request"}, {"sandbox_mode", "workspace-write"}})},
       {"cwd", std::string(cwd)},
       {"sandbox", "workspace-write"},
       {"threadId", std::string(thread_id)}});
}

// The reset of a thread that this caller has marked as being reset: runs it,
// drops the journal entry, takes the mark away and reports the outcome.
Result<void> reset_claimed_thread(CodexConnection& connection, std::string_view thread_id,
                                  std::string_view cwd) {
  Result<void> outcome = run_codex_reset_turn(connection, thread_id, cwd);
  if (outcome) outcome = reset_journal_remove(*connection.journal, thread_id);
  release_reset(connection, thread_id);
  (void)connection.app.emit(
      "velka://auto-run-reset",
      json::Value::object({{"cwd", std::string(cwd)}, {"success", outcome.has_value()}}));
  return outcome;
}

void reset_thread_body(std::shared_ptr<CodexConnection> connection, std::string thread_id,
                       std::string cwd, bool claimed) {
  Result<void> outcome = claimed ? reset_claimed_thread(*connection, thread_id, cwd)
                                 : reset_codex_thread(*connection, thread_id, cwd);
  if (!outcome) {
    (void)connection->app.emit(
        "velka://codex",
        json::Value::object(
            {{"kind", "error"},
             {"message", "Codex Auto-Run konnte nicht zurückgesetzt werden: " + outcome.error()}}));
  }
  connection->worker_ended();
}

}  // namespace

json::Value turn_start_params(std::string_view thread_id, json::Array input, bool auto_run) {
  return json::Value::object(
      {{"approvalPolicy", auto_run ? "never" : "on-request"},
       {"input", std::move(input)},
       {"sandboxPolicy",
        json::Value::object({{"type", auto_run ? "dangerFullAccess" : "workspaceWrite"}})},
       {"threadId", std::string(thread_id)}});
}

Result<void> run_codex_reset_turn(CodexConnection& connection, std::string_view thread_id,
                                  std::string_view cwd) {
  VELKA_TRY(codex_request(connection, "thread/resume", reset_params(thread_id, cwd)));
  json::Value started =
      VELKA_TRY(codex_request(connection, "turn/start", turn_start_params(thread_id, {}, false)));
  const json::Value* turn_id = value_at(started, "/turn/id");
  if (turn_id == nullptr || !turn_id->is_string()) {
    return fail("Codex hat keine Rücksetz-Turn-ID gemeldet.");
  }

  bool completed = false;
  for (int read = 0; read < connection.timings.reset_poll_reads && !completed; ++read) {
    json::Value thread = VELKA_TRY(codex_request(
        connection, "thread/read",
        json::Value::object({{"includeTurns", true}, {"threadId", std::string(thread_id)}})));
    const json::Value* turns = value_at(thread, "/thread/turns");
    const json::Value* status = nullptr;
    if (turns != nullptr && turns->is_array()) {
      for (const auto& turn : turns->as_array()) {
        const json::Value* id = turn.find("id");
        if (id != nullptr && *id == *turn_id) {
          status = turn.find("status");
          break;
        }
      }
    }
    if (status != nullptr && status->is_string()) {
      const std::string& text = status->as_string();
      if (text == "completed") {
        completed = true;
        break;
      }
      if (text == "interrupted" || text == "failed") {
        return fail("Codex-Rücksetzung endete mit " + text + ".");
      }
    }
    std::this_thread::sleep_for(connection.timings.reset_poll_interval);
  }
  if (!completed) return fail("Codex-Rücksetzung wurde nicht bestätigt.");

  json::Value resumed =
      VELKA_TRY(codex_request(connection, "thread/resume", reset_params(thread_id, cwd)));
  const json::Value* policy = resumed.find("approvalPolicy");
  const json::Value* sandbox_type = value_at(resumed, "/sandbox/type");
  bool confirmed = policy != nullptr && policy->is_string() &&
                   policy->as_string() == "on-request" && sandbox_type != nullptr &&
                   sandbox_type->is_string() && sandbox_type->as_string() == "workspaceWrite";
  if (!confirmed) return fail("Codex meldet weiterhin uneingeschränkte Rechte.");
  return {};
}

Result<void> reset_codex_thread(CodexConnection& connection, std::string_view thread_id,
                                std::string_view cwd) {
  switch (claim_reset(connection, thread_id)) {
    case Claim::kPoisoned:
      return fail(kPoisonedLockText);
    case Claim::kBusy:
      return fail("Codex-Rücksetzung läuft bereits.");
    case Claim::kClaimed:
      break;
  }
  return reset_claimed_thread(connection, thread_id, cwd);
}

void start_codex_reset_thread(const std::shared_ptr<CodexConnection>& connection,
                              const std::string& thread_id, const std::string& cwd) {
  Claim claim = claim_reset(*connection, thread_id);
  if (claim == Claim::kBusy) return;
  // A poisoned mark set lets the reset thread meet the lock itself, which
  // reports the failure.
  const bool claimed = claim == Claim::kClaimed;
  connection->worker_started();
  try {
    std::thread(reset_thread_body, connection, thread_id, cwd, claimed).detach();
  } catch (const std::system_error&) {
    connection->worker_ended();
    if (claimed) release_reset(*connection, thread_id);
  }
}

}  // namespace velka::codex
