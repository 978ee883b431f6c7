/*
 * Starts an app server process and carries requests and replies over its pipes. A request
 * registers a reply channel under its id, writes one line and sleeps on the channel; the output
 * reader thread parses each incoming line and passes it to the message handler, while
 * deliver_codex_reply matches a reply's id to its channel. When the output ends, the reader marks
 * the connection dead, fails the requests still waiting and reports the disconnect. The process,
 * the input pipe, the waiting requests and the thread cache each have a lock of their own, so a
 * long wait for a reply blocks no other request.
 */
#include "codex/app_server.hpp"

#include <system_error>
#include <thread>

#include "codex/codex_messages.hpp"
#include "common/diag.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/agent_discovery.hpp"
#include "platform/files.hpp"
#include "platform/line_reader.hpp"
#include "platform/os_error.hpp"
#include "platform/unicode.hpp"
#include "records/agent_status.hpp"
#include "workspace/profile_data.hpp"

namespace velka::codex {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kEndedText = "Codex-Verbindung wurde beendet.";

// Waits a little for the ended app server to become reapable, taking the
// process lock only for each look, so that a stop is never held up.
void reap_after_end(CodexConnection& connection) {
  // At most 200 looks 10 ms apart, about two seconds; after that the thread gives up and ends.
  for (int attempt = 0; attempt < 200; ++attempt) {
    {
      auto child = connection.child.lock();
      // Also stops when the lock is poisoned or no process is stored, since there is nothing to
      // wait for then.
      if (!child || !**child || (**child)->try_wait()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// --- ReplyChannel ----------------------------------------------------------

void ReplyChannel::send(CodexReply reply) {
  std::lock_guard lock(mutex_);
  // The first reply wins, for example when a real answer is followed by the error sent at the end
  // of the connection.
  if (reply_) return;
  reply_ = std::move(reply);
  arrived_.notify_all();
}

std::optional<CodexReply> ReplyChannel::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping, so a reply sent before the wait began is returned at
  // once.
  arrived_.wait_until(lock, deadline, [this] { return reply_.has_value(); });
  return std::exchange(reply_, std::nullopt);
}

std::optional<CodexReply> ReplyChannel::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(reply_, std::nullopt);
}

// --- CodexConnection -------------------------------------------------------

CodexConnection::CodexConnection(shell::App& app_handle, SharedRunning running_map,
                                 std::shared_ptr<ResetJournal> reset_journal, CodexTimings waits)
    : app(app_handle),
      running(std::move(running_map)),
      journal(std::move(reset_journal)),
      timings(waits) {}

void CodexConnection::worker_started() {
  std::lock_guard lock(workers_mutex_);
  ++workers_;
}

void CodexConnection::worker_ended() {
  std::lock_guard lock(workers_mutex_);
  // Notified under the lock, so the waiter cannot miss the count reaching zero between its check
  // and its sleep.
  if (--workers_ == 0) workers_done_.notify_all();
}

bool CodexConnection::wait_for_workers(std::chrono::milliseconds limit) {
  std::unique_lock lock(workers_mutex_);
  // True at once when no worker is running, false when the limit passes with one still counted.
  return workers_done_.wait_for(lock, limit, [this] { return workers_ == 0; });
}

// --- Start -----------------------------------------------------------------

Result<std::shared_ptr<CodexConnection>> start_codex_app_server(
    shell::App& app, SharedRunning running, std::shared_ptr<ResetJournal> journal,
    CodexTimings timings) {
  auto program = platform::find_agent_program("codex");
  if (!program) return fail("Codex ist nicht installiert.");
  auto home = VELKA_TRY(workspace::profile_agent_home(app, "codex"));

  platform::SpawnOptions options;
  std::string program_text = program->string();
  // A bare relative name would be looked up in PATH by the spawn.
  if (program_text.find('/') == std::string::npos) program_text = "./" + program_text;
  options.argv = {program_text, "app-server"};
  if (home) options.env["CODEX_HOME"] = home->string();
  auto child = platform::spawn(options);
  if (!child) return fail("Codex App Server konnte nicht gestartet werden: " + child.error());

  platform::UniqueFd in = child->take_stdin();
  if (!in) return fail("Codex-Eingabe fehlt");
  platform::UniqueFd out = child->take_stdout();
  if (!out) return fail("Codex-Ausgabe fehlt");
  platform::UniqueFd err = child->take_stderr();
  if (!err) return fail("Codex-Fehlerausgabe fehlt");

  auto connection =
      std::make_shared<CodexConnection>(app, std::move(running), std::move(journal), timings);
  // Stored before the reader starts, so that a failure further down can kill the process through
  // stop_codex_connection.
  connection->child.lock_ignoring_poison()->emplace(std::move(*child));
  *connection->stdin_pipe.lock_ignoring_poison() = std::move(in);

  // Counted before the thread exists; if the thread counted itself, wait_for_workers could see
  // zero and return while the reader was about to begin.
  connection->worker_started();
  try {
    // The detached thread holds its own reference to the connection, which therefore outlives the
    // last outside user until the loop ends.
    std::thread(codex_stdout_loop, connection, std::move(out)).detach();
  } catch (const std::system_error& e) {
    // No thread was created to undo the count, so it is taken back here.
    connection->worker_ended();
    stop_codex_connection(*connection);
    return fail("Codex App Server konnte nicht gestartet werden: " +
                platform::os_error_text(e.code().value()));
  }
  try {
    std::thread(codex_stderr_loop, std::move(err)).detach();
  } catch (const std::system_error&) {
    // Without its error reader the app server still works; its error lines
    // are lost once the pipe is full, which only matters for diagnostics.
  }

  // Needs the output reader running already, because only that thread delivers the reply.
  auto initialized = codex_request(
      *connection, "initialize",
      json::Value::object(
          {{"clientInfo", json::Value::object({{"name", "velka"}, {"version", "0.1.0"}})}}),
      connection->timings.start_wait);
  Result<void> handshake = initialized ? Result<void>() : fail(initialized.error());
  if (handshake) {
    // A notification without an id: nothing is registered as waiting and no reply is expected.
    handshake = write_codex_line(
        *connection, json::Value::object({{"jsonrpc", "2.0"}, {"method", "initialized"}}));
  }
  if (!handshake) {
    // Nobody keeps this connection: its reader is let finish its last event
    // before the caller goes on, as a shutdown does.
    stop_codex_connection(*connection);
    (void)connection->wait_for_workers(std::chrono::seconds(2));
    return fail(handshake.error());
  }
  return connection;
}

// --- Requests and lines ----------------------------------------------------

Result<json::Value> codex_request(CodexConnection& connection, std::string_view method,
                                  json::Value params,
                                  std::optional<std::chrono::milliseconds> wait) {
  const uint64_t id = connection.next_id.fetch_add(1);
  auto channel = std::make_shared<ReplyChannel>();
  {
    // Registered before the line is written; a fast reply would otherwise find no entry for its id
    // and be dropped.
    auto pending = VELKA_TRY(connection.pending.lock());
    (*pending)[id] = channel;
  }
  json::Value request = json::Value::object({{"id", id},
                                             {"jsonrpc", "2.0"},
                                             {"method", std::string(method)},
                                             {"params", std::move(params)}});
  // After a failed write no reply can be expected, so the entry is removed instead of staying in
  // the map.
  if (auto written = write_codex_line(connection, request); !written) {
    auto pending = VELKA_TRY(connection.pending.lock());
    pending->erase(id);
    return fail(written.error());
  }
  // The reply is itself a value or an error, so an error sent by the app server becomes the
  // failure of this request.
  if (auto reply =
          channel->wait_until(Clock::now() + wait.value_or(connection.timings.reply_wait))) {
    return std::move(*reply);
  }
  {
    auto pending = VELKA_TRY(connection.pending.lock());
    pending->erase(id);
  }
  // A reply that came between the end of the wait and the removal is kept
  // rather than lost.
  if (auto late = channel->take()) return std::move(*late);
  return fail(records::codex_no_reply_text(method));
}

Result<void> write_codex_line(CodexConnection& connection, const json::Value& value) {
  // Held through the write, so that lines from two threads cannot mix.
  auto writer = VELKA_TRY(connection.stdin_pipe.lock());
  std::string line = json::to_text(value);
  line.push_back('\n');
  // The newline goes out with the value, since the other side finds the end of a message by it.
  return platform::write_all(writer->get(), line);
}

void stop_codex_connection(CodexConnection& connection) {
  // Cleared before the kill, so the connection already counts as dead while the reader is still
  // working through its remaining output.
  connection.alive.store(false);
  auto child = connection.child.lock();
  if (!child) return;
  // The whole group goes: the npm launcher of the CLI runs the app server as
  // its own child.
  if (**child) (**child)->kill_group();
}

// --- Thread cache ----------------------------------------------------------

Result<void> cache_thread(CodexConnection& connection, const json::Value& thread, bool fresh) {
  const json::Value* id = thread.find("id");
  if (id == nullptr || !id->is_string()) return fail("Codex hat keine Chat-ID zurückgegeben.");
  auto threads = VELKA_TRY(connection.threads.lock());
  (*threads)[id->as_string()] = CachedThread{thread, fresh};
  return {};
}

Result<std::optional<CachedThread>> cached_thread(CodexConnection& connection,
                                                  std::string_view thread_id) {
  auto threads = VELKA_TRY(connection.threads.lock());
  auto it = threads->find(thread_id);
  if (it == threads->end()) return std::optional<CachedThread>();
  // A copy, which stays usable after the lock is released but does not follow later changes to the
  // cache.
  return std::optional<CachedThread>(it->second);
}

void clear_thread_fresh(CodexConnection& connection, std::string_view thread_id) {
  auto threads = connection.threads.lock();
  if (!threads) return;
  // An unknown thread is left alone rather than added.
  if (auto it = (*threads)->find(thread_id); it != (*threads)->end()) it->second.fresh = false;
}

// --- Replies ---------------------------------------------------------------

void deliver_codex_reply(CodexConnection& connection, const json::Value& message) {
  const json::Value* id_value = message.find("id");
  if (id_value == nullptr) return;
  auto id = id_value->get_u64();
  if (!id) return;
  auto pending = connection.pending.lock();
  if (!pending) return;
  auto it = (*pending)->find(*id);
  if (it == (*pending)->end()) return;
  // The channel is moved out first, because erasing the entry destroys what it holds.
  std::shared_ptr<ReplyChannel> channel = std::move(it->second);
  (*pending)->erase(it);
  CodexReply reply;
  // An error takes precedence over a result. One without a message text becomes "Codex-Fehler",
  // and a reply with neither field counts as a success with a null value.
  if (const json::Value* error = message.find("error")) {
    const json::Value* text = error->find("message");
    reply = fail(text != nullptr && text->is_string() ? text->as_string() : "Codex-Fehler");
  } else if (const json::Value* result = message.find("result")) {
    reply = *result;
  } else {
    reply = json::Value();
  }
  // Sent with the pending lock still held. A request whose wait ran out takes that lock before its
  // last look at the channel, so it either removes its entry first or finds the complete reply.
  channel->send(std::move(reply));
}

// --- Readers ---------------------------------------------------------------

void codex_stdout_loop(std::shared_ptr<CodexConnection> connection, platform::UniqueFd out) {
  platform::LineReader reader(std::move(out));
  while (auto line = reader.next()) {
    // Invalid UTF-8 ends the connection, whereas a line that is merely not valid JSON is reported
    // and skipped.
    if (!platform::is_valid_utf8(*line)) break;
    auto value = json::parse(*line);
    if (!value) {
      (void)connection->app.emit(
          "velka://codex",
          json::Value::object(
              {{"kind", "error"}, {"message", "Ungültige Codex-Antwort: " + value.error()}}));
      continue;
    }
    handle_codex_message(connection, *value);
  }
  reader.close();
  // Set before the waiting requests are woken, so that they already see a dead connection when
  // they go on.
  connection->alive.store(false);
  if (auto pending = connection->pending.lock()) {
    // Without this each waiting request would sleep until its own deadline, 30 seconds by default.
    for (auto& [id, channel] : **pending) channel->send(fail(kEndedText));
    (*pending)->clear();
  }
  if (auto running = connection->running->lock()) (*running)->clear();
  (void)connection->app.emit("velka://codex", json::Value::object({{"kind", "disconnected"}}));
  // Comes after the last event and before the reaping, which emits nothing; a shutdown need not
  // wait for the process to be reaped.
  connection->worker_ended();
  reap_after_end(*connection);
}

void codex_stderr_loop(platform::UniqueFd err) {
  platform::LineReader reader(std::move(err));
  while (auto line = reader.next()) {
    // Ends only the copying of error lines; requests and replies go on.
    if (!platform::is_valid_utf8(*line)) break;
    write_stderr_line("Codex App Server: " + *line);
  }
  reader.close();
}

}  // namespace velka::codex
