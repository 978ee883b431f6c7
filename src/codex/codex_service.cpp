/*
 * Hands out one shared app-server connection and replaces it once it has died. codex_connection
 * checks, stops, starts and replays under the slot's lock, so concurrent callers wait and then
 * find the finished connection. shutdown_codex_service empties the same slot, while is_busy looks
 * only at the running map.
 */
#include "codex/codex_service.hpp"

#include <cstdlib>

#include "codex/auto_run.hpp"
#include "codex/codex_messages.hpp"
#include "codex/permission_reset.hpp"
#include "common/diag.hpp"

namespace velka::codex {

namespace {

void replay_journal(CodexConnection& connection) {
  auto entries = reset_journal_entries(*connection.journal);
  // An unreadable journal skips the replay without failing the start.
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (auto reset = reset_codex_thread(connection, entry.thread_id, entry.cwd); !reset) {
      write_stderr_line("Velka: Codex-Rücksetzung für " + entry.thread_id +
                        " fehlgeschlagen: " + reset.error());
    }
  }
}

}  // namespace

Result<std::shared_ptr<CodexConnection>> codex_connection(CodexService& service, shell::App& app) {
  auto slot = VELKA_TRY(service.connection.lock());
  if (*slot && (*slot)->alive.load()) return *slot;
  if (*slot) {
    // The slot is emptied first, so a start that fails below leaves no dead connection in it and
    // the next call tries again.
    std::shared_ptr<CodexConnection> dead = std::move(*slot);
    *slot = nullptr;
    stop_codex_connection(*dead);
  }
  auto journal = app.state<ResetJournal>();
  if (!journal) {
    write_stderr_line("Velka: state ResetJournal is not managed");
    std::abort();
  }
  auto connection =
      VELKA_TRY(start_codex_app_server(app, service.running, std::move(journal), service.timings));
  // Runs before the connection enters the slot, so no other caller gets it from there with resets
  // still untried.
  replay_journal(*connection);
  *slot = connection;
  return connection;
}

bool is_busy(CodexService& service) {
  auto running = service.running->lock();
  return !running || !(*running)->empty();
}

void shutdown_codex_service(CodexService& service) {
  std::shared_ptr<CodexConnection> connection;
  {
    auto slot = service.connection.lock();
    if (!slot) return;
    connection = std::move(**slot);
    **slot = nullptr;
    if (connection) stop_codex_connection(*connection);
  }
  // The wait comes after the slot's lock is released and is bounded at two seconds.
  if (connection) (void)connection->wait_for_workers(std::chrono::seconds(2));
}

Result<void> codex_approval_reply(CodexService& service, shell::App& app,
                                  std::string_view thread_id, const json::Value& request_id,
                                  std::string_view decision) {
  auto connection = VELKA_TRY(codex_connection(service, app));
  return answer_codex_approval(*connection, request_id, thread_id, decision);
}

}  // namespace velka::codex
