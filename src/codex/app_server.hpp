#pragma once
// The link to one `codex app-server` child process: JSON-RPC 2.0 over its
// standard input and output, one compact JSON value per line. Requests wait
// for their reply by id; everything the app server sends goes to the message
// handler on the output reader thread. A connection is shared by reference
// between the service slot, its reader thread and every request in flight.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "shell/shell.hpp"

namespace velka::codex {

struct ResetJournal;

// Running Codex turns: thread id -> turn id, or none until the app server
// names the turn. The service and all its connections share one map.
using RunningMap = std::map<std::string, std::optional<std::string>, std::less<>>;
using SharedRunning = std::shared_ptr<PoisonMutex<RunningMap>>;

// The waits of the protocol. The program always uses the defaults; tests
// shorten them to keep the suite quick. The reply to `initialize` has a wait
// of its own: it includes the app server's start, which a test that lets its
// requests run out early still gives the usual time.
struct CodexTimings {
  std::chrono::milliseconds reply_wait{30000};
  std::chrono::milliseconds start_wait{30000};
  std::chrono::milliseconds reset_poll_interval{500};
  int reset_poll_reads = 60;
};

// A thread object exactly as the app server returned it, and whether it was
// created by thread/start on this connection and has not had a turn yet.
struct CachedThread {
  json::Value thread;
  bool fresh = false;
};

// An approval request of the app server waiting for the user's decision.
struct PendingApproval {
  std::string thread_id;
  std::string turn_id;
  std::string method;
  json::Value request_id;  // as sent: number or text
};

// The value of a reply, or its error text.
using CodexReply = Result<json::Value>;

// One-shot reply channel of a waiting request.
class ReplyChannel {
 public:
  // Hands the reply over; a second one is dropped. Never blocks for long.
  void send(CodexReply reply);
  // The reply, or nullopt when none came before the deadline.
  std::optional<CodexReply> wait_until(std::chrono::steady_clock::time_point deadline);
  std::optional<CodexReply> take();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<CodexReply> reply_;
};

struct CodexConnection {
  CodexConnection(shell::App& app, SharedRunning running, std::shared_ptr<ResetJournal> journal,
                  CodexTimings timings);
  CodexConnection(const CodexConnection&) = delete;
  CodexConnection& operator=(const CodexConnection&) = delete;

  shell::App& app;
  SharedRunning running;
  std::shared_ptr<ResetJournal> journal;
  CodexTimings timings;

  // The process, only to end it; empty once it has been reaped by the reader.
  PoisonMutex<std::optional<platform::Child>> child;
  // The writer lock: held for one whole outgoing line.
  PoisonMutex<platform::UniqueFd> stdin_pipe;
  PoisonMutex<std::map<uint64_t, std::shared_ptr<ReplyChannel>>> pending;
  // Keyed by the compact JSON text of the request id ("7", "\"r-9\"").
  PoisonMutex<std::map<std::string, PendingApproval, std::less<>>> approvals;
  PoisonMutex<std::map<std::string, CachedThread, std::less<>>> threads;
  PoisonMutex<std::set<std::string, std::less<>>> resetting;
  std::atomic<uint64_t> next_id{1};
  std::atomic<bool> alive{true};

  // Threads that may still emit through `app` (the output reader and reset
  // threads), so that the shutdown can let them finish before the shell goes.
  void worker_started();
  void worker_ended();
  bool wait_for_workers(std::chrono::milliseconds limit);

 private:
  std::mutex workers_mutex_;
  std::condition_variable workers_done_;
  int workers_ = 0;
};

// Starts `codex app-server`, its two reader threads and the initialize
// handshake. Fails with "Codex ist nicht installiert.", the profile home's
// text, "Codex App Server konnte nicht gestartet werden: …", or the text of
// a failed handshake (the process is then killed).
Result<std::shared_ptr<CodexConnection>> start_codex_app_server(
    shell::App& app, SharedRunning running, std::shared_ptr<ResetJournal> journal,
    CodexTimings timings = {});

// Sends one request and waits for its reply (at most `timings.reply_wait`,
// or `wait` when given).
Result<json::Value> codex_request(CodexConnection& connection, std::string_view method,
                                  json::Value params,
                                  std::optional<std::chrono::milliseconds> wait = std::nullopt);

// Writes one value as one compact line under the writer lock.
Result<void> write_codex_line(CodexConnection& connection, const json::Value& value);

// Marks the connection dead and kills the app server with its process group.
void stop_codex_connection(CodexConnection& connection);

// The thread cache.
Result<void> cache_thread(CodexConnection& connection, const json::Value& thread, bool fresh);
Result<std::optional<CachedThread>> cached_thread(CodexConnection& connection,
                                                  std::string_view thread_id);
void clear_thread_fresh(CodexConnection& connection, std::string_view thread_id);

// Hands a reply to the request waiting for its id; a reply nobody waits for
// is dropped. `message` must be an object whose `id` is a non-negative
// integer.
void deliver_codex_reply(CodexConnection& connection, const json::Value& message);

// The reader bodies: every line parsed and handed to the message handler;
// every error line copied to the program's error stream.
void codex_stdout_loop(std::shared_ptr<CodexConnection> connection, platform::UniqueFd out);
void codex_stderr_loop(platform::UniqueFd err);

}  // namespace velka::codex
