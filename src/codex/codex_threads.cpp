/*
 * Lists, creates, reads, resumes and compacts app-server threads, tying each one to a project
 * folder. The four commands at the end first check that the folder is registered, then fetch the
 * live connection and send their requests inside blocking_value. The helpers above them work on a
 * given connection and compare the thread's own `cwd` with the requested folder. Compaction shares
 * the service's running map with turns, so a chat is entered there before the work starts and
 * leaves it again when the start definitely failed.
 */
#include "codex/codex_threads.hpp"

#include "codex/app_server.hpp"
#include "codex/codex_service.hpp"
#include "codex/codex_turn_prep.hpp"
#include "common/blocking.hpp"
#include "records/agent_status.hpp"
#include "workspace/workspace.hpp"

namespace velka::codex {

namespace {

// Bounds the paging loop: when the folder filter drops nearly everything, the listing still ends
// after 20 requests and hands the caller a cursor to go on with.
constexpr int kMaxListRequests = 20;
// Serves twice: as the page size asked for and as the number of kept threads at which paging
// stops.
constexpr std::size_t kListLimit = 50;
constexpr const char* kBusyText = "In diesem Chat läuft bereits ein Auftrag.";

// The `thread` of a result.
Result<json::Value> thread_of(const json::Value& result) {
  const json::Value* thread = result.find("thread");
  if (thread == nullptr) return fail("Chat nicht gefunden.");
  // Returns a copy, so the thread stays valid after the reply it came from is gone.
  return *thread;
}

Result<json::Value> read_thread(CodexConnection& connection, std::string_view thread_id,
                                bool include_turns) {
  return codex_request(
      connection, "thread/read",
      json::Value::object({{"includeTurns", include_turns}, {"threadId", std::string(thread_id)}}));
}

// Reads and resumes the thread, checking its folder after each step; answers
// the resumed thread.
Result<json::Value> read_and_resume(CodexConnection& connection, std::string_view thread_id,
                                    std::string_view cwd, const json::Value& config) {
  // Reads without turns, because only the folder is needed here. The check has to come before
  // thread/resume, which sends this project's folder and configuration; a thread of another
  // project must not be resumed with them.
  json::Value read = VELKA_TRY(read_thread(connection, thread_id, false));
  json::Value current = VELKA_TRY(thread_of(read));
  VELKA_TRY(check_thread_project(current, cwd));
  json::Value resumed = VELKA_TRY(codex_request(
      connection, "thread/resume",
      json::Value::object(
          {{"config", config}, {"cwd", std::string(cwd)}, {"threadId", std::string(thread_id)}})));
  json::Value thread = VELKA_TRY(thread_of(resumed));
  // The resumed thread is what callers go on to use, so its folder is checked too instead of
  // relying on the earlier read.
  VELKA_TRY(check_thread_project(thread, cwd));
  return thread;
}

}  // namespace

Result<void> check_thread_project(const json::Value& thread, std::string_view cwd) {
  const json::Value* folder = thread.find("cwd");
  if (folder == nullptr || !folder->is_string()) return fail("Chat hat keinen Projektpfad.");
  if (!workspace::same_path(folder->as_string(), cwd)) {
    return fail("Dieser Chat gehört zu einem anderen Projekt.");
  }
  return {};
}

void retain_threads_in_cwd(json::Array& threads, std::string_view cwd) {
  std::erase_if(threads, [&](const json::Value& entry) {
    // Entries that are no objects have no folder to compare and are dropped like those with a
    // missing or non-text `cwd`.
    const json::Value* folder = entry.is_object() ? entry.find("cwd") : nullptr;
    return folder == nullptr || !folder->is_string() ||
           !workspace::same_path(folder->as_string(), cwd);
  });
}

Result<json::Value> ensure_codex_thread(CodexConnection& connection,
                                        const std::optional<json::Value>& cached,
                                        std::string_view thread_id, std::string_view cwd,
                                        const json::Value& config) {
  // A given thread skips both requests, which matters for a thread without turns: the app server
  // cannot read it yet. Callers therefore pass a value only for a fresh cache entry; any other
  // thread has to be resumed.
  if (cached) {
    VELKA_TRY(check_thread_project(*cached, cwd));
    return *cached;
  }
  return read_and_resume(connection, thread_id, cwd, config);
}

Result<json::Value> list_codex_threads(std::string_view cwd, std::optional<std::string> cursor,
                                       CodexConnection& connection) {
  json::Array collected;
  // Each round asks for one page, filters it and decides whether to go on. For example, if page
  // one keeps 30 threads and page two keeps 40, the loop stops after the second request and
  // returns 70 threads with the cursor of page three.
  for (int request = 1;; ++request) {
    json::Value params =
        json::Value::object({{"cursor", cursor ? json::Value(*cursor) : json::Value()},
                             {"cwd", std::string(cwd)},
                             {"limit", static_cast<int>(kListLimit)},
                             {"sortDirection", "desc"},
                             {"sortKey", "updated_at"},
                             {"sourceKinds", json::Value::array({"cli", "vscode", "appServer"})}});
    json::Value result = VELKA_TRY(codex_request(connection, "thread/list", std::move(params)));
    if (result.is_object()) {
      auto data = result.as_object().find("data");
      if (data != result.as_object().end() && data->second.is_array()) {
        json::Array& page = data->second.as_array();
        // Filtered again on this side although `cwd` is part of the request, so the result holds
        // only threads whose folder passes same_path. The count that ends the paging is taken
        // after this filter.
        retain_threads_in_cwd(page, cwd);
        // Whole pages are kept, so the result may exceed the limit. Cutting it at 50 would lose
        // threads, since the returned cursor already points behind this page.
        for (json::Value& thread : page) collected.push_back(std::move(thread));
      }
    }
    const json::Value* next = result.is_object() ? result.find("nextCursor") : nullptr;
    // Stays at its default when there is no next page or the cursor repeats, so the caller gets no
    // cursor that leads nowhere.
    json::Value reply_cursor;
    bool stop = true;
    if (next != nullptr && next->is_string()) {
      const std::string& text = next->as_string();
      if (cursor && *cursor == text) {
        // The app server handed back the page just asked for: going on would
        // repeat it forever.
      } else if (collected.size() >= kListLimit || request == kMaxListRequests) {
        // Enough threads or the last permitted request: the unused cursor goes to the caller, who
        // can pass it back in to continue from this point.
        reply_cursor = text;
      } else {
        cursor = text;
        stop = false;
      }
    }
    if (stop) {
      return json::Value::object(
          {{"data", json::Value(std::move(collected))}, {"nextCursor", std::move(reply_cursor)}});
    }
  }
}

Result<json::Value> compact_codex_thread(CodexConnection& connection, std::string_view thread_id,
                                         std::string_view cwd, const json::Value& config) {
  // Only success counts here, the resumed thread itself is not needed. A failed folder check
  // returns before the compaction is requested.
  VELKA_TRY(read_and_resume(connection, thread_id, cwd, config));
  return codex_request(connection, "thread/compact/start",
                       json::Value::object({{"threadId", std::string(thread_id)}}));
}

Result<json::Value> codex_thread_list(shell::App& app, CodexService& service,
                                      workspace::Workspace& workspace, std::string_view cwd,
                                      std::optional<std::string> cursor) {
  VELKA_TRY(require_registered_project(workspace, cwd));
  auto connection = VELKA_TRY(codex_connection(service, app));
  return blocking_value([&] { return list_codex_threads(cwd, std::move(cursor), *connection); });
}

Result<json::Value> codex_thread_new(shell::App& app, CodexService& service,
                                     workspace::Workspace& workspace, std::string_view cwd) {
  VELKA_TRY(require_registered_project(workspace, cwd));
  // Built before the connection is fetched, so a missing bridge script is reported without
  // starting an app server. There is no source chat because the thread does not exist yet.
  json::Value config = VELKA_TRY(codex_bridge_config(app, cwd, std::nullopt));
  auto connection = VELKA_TRY(codex_connection(service, app));
  return blocking_value([&]() -> Result<json::Value> {
    json::Value result = VELKA_TRY(codex_request(
        *connection, "thread/start",
        json::Value::object({{"config", std::move(config)}, {"cwd", std::string(cwd)}})));
    json::Value thread = VELKA_TRY(thread_of(result));
    // Marked as fresh so that reading, compacting and the first turn know that this thread has no
    // turns yet and treat it specially. If caching fails, the command fails although the app
    // server has created the thread.
    VELKA_TRY(cache_thread(*connection, thread, true));
    return result;
  });
}

Result<json::Value> codex_thread_read(shell::App& app, CodexService& service,
                                      workspace::Workspace& workspace, std::string_view cwd,
                                      std::string_view thread_id) {
  VELKA_TRY(require_registered_project(workspace, cwd));
  auto connection = VELKA_TRY(codex_connection(service, app));
  return blocking_value([&]() -> Result<json::Value> {
    auto cached = VELKA_TRY(cached_thread(*connection, thread_id));
    if (cached && cached->fresh) {
      // A thread that has had no turn exists only in the app server's memory
      // and cannot be read there yet; it has no turns.
      VELKA_TRY(check_thread_project(cached->thread, cwd));
      // Works on a copy, so the empty turn list added for the reply does not depend on changing
      // the cached entry.
      json::Value thread = cached->thread;
      if (thread.is_object()) thread.as_object()["turns"] = json::Array{};
      return json::Value::object({{"thread", std::move(thread)}});
    }
    // Here the turns are included, because this reply is meant for display. The whole result is
    // returned, with the thread taken out only for the folder check.
    json::Value result = VELKA_TRY(read_thread(*connection, thread_id, true));
    json::Value thread = VELKA_TRY(thread_of(result));
    VELKA_TRY(check_thread_project(thread, cwd));
    return result;
  });
}

Result<json::Value> codex_thread_compact(shell::App& app, CodexService& service,
                                         workspace::Workspace& workspace, std::string_view cwd,
                                         std::string_view thread_id) {
  VELKA_TRY(require_registered_project(workspace, cwd));
  json::Value config = VELKA_TRY(codex_bridge_config(app, cwd, thread_id));
  auto connection = VELKA_TRY(codex_connection(service, app));
  {
    // Check and entry happen under one lock, otherwise two commands could both find the chat free.
    // The block ends before the requests, so the map is not locked while the app server works.
    auto running = VELKA_TRY(service.running->lock());
    if (running->contains(thread_id)) return fail(kBusyText);
    // The entry has no turn id, so until one is filled in, steering and interrupting find nothing
    // to address, while a second turn or compaction is refused as busy.
    running->emplace(std::string(thread_id), std::nullopt);
  }
  auto outcome = blocking_value([&]() -> Result<json::Value> {
    // From here on failures must end up in `outcome` instead of leaving the command, because the
    // chat's entry has to be removed below.
    auto cached = VELKA_TRY(cached_thread(*connection, thread_id));
    if (cached && cached->fresh) {
      return fail("Dieser Chat enthält noch keinen Kontext zum Verdichten.");
    }
    return compact_codex_thread(*connection, thread_id, cwd, config);
  });
  if (!outcome && !records::mentions_unclear_send_state(outcome.error())) {
    // The compaction did not start: the chat is free again. A compaction whose
    // start got no answer may be running, and its completion frees it.
    if (auto running = service.running->lock()) {
      // Looked up again, since the lock was released in between and the entry may already be gone.
      if (auto it = (*running)->find(thread_id); it != (*running)->end()) (*running)->erase(it);
    }
  }
  return outcome;
}

}  // namespace velka::codex
