/*
 * Turns each message from the Codex app server into an answer, a change of shared state or an
 * event for the pages. An approval request is either answered at once or stored in the
 * connection's approvals, from where answer_codex_approval later takes it. Turn notifications keep
 * the map of running turns, and a completed turn may start a permission reset from the journal.
 * The approvals and running turns sit behind locks that are released before anything is written or
 * emitted.
 */
#include "codex/codex_messages.hpp"

#include <algorithm>

#include "codex/app_server.hpp"
#include "codex/auto_run.hpp"
#include "codex/permission_reset.hpp"
#include "harness/harness_service.hpp"
#include "harness/usage.hpp"
#include "json/write.hpp"
#include "tools/computer_use.hpp"

namespace velka::codex {

namespace {

constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";
constexpr std::string_view kFileChangeApproval = "item/fileChange/requestApproval";
constexpr std::string_view kElicitation = "mcpServer/elicitation/request";
constexpr const char* kEvent = "velka://codex";

bool is_approval_method(std::string_view method) {
  return method == kCommandApproval || method == kFileChangeApproval || method == kElicitation;
}

bool is_decision(std::string_view decision) {
  return decision == "accept" || decision == "decline" || decision == "cancel";
}

// Accepts nullptr so that results of find and value_at can be passed without a check.
bool text_is(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// The returned pointer refers into `object` and must not outlive it.
const std::string* non_empty_text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return nullptr;
  return &value->as_string();
}

// The answer shape of an approval method for a decision.
json::Value answer_shape(std::string_view method, std::string_view decision) {
  // Elicitations take an action with `_meta` and `content`, the other approvals just a decision.
  // Accepting sends an empty object as content; declining gives
  // {"_meta":null,"action":"decline","content":null}.
  if (method == kElicitation) {
    json::Object shape;
    shape["_meta"] = json::Value();
    shape["action"] = std::string(decision);
    shape["content"] = json::Value();
    if (decision == "accept") shape["content"] = json::Object{};
    return shape;
  }
  return json::Value::object({{"decision", std::string(decision)}});
}

// The write's outcome is dropped, so this suits answers that leave no entry to restore;
// answer_codex_approval writes its own line because it has to react to a failure.
void write_result(CodexConnection& connection, const json::Value& id, json::Value result) {
  (void)write_codex_line(
      connection,
      json::Value::object({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}));
}

void handle_server_request(const std::shared_ptr<CodexConnection>& connection,
                           const std::string& method, const json::Value& message) {
  // The dereference relies on handle_codex_message, which comes here only when the message has an
  // id.
  const json::Value& id = *message.find("id");
  const json::Value* given_params = message.find("params");
  json::Value params = given_params != nullptr ? *given_params : json::Value();

  // A request with an id expects a response, so an unknown method is answered with JSON-RPC's
  // "method not found" code, and the pages are told which method it was.
  if (!is_approval_method(method)) {
    (void)write_codex_line(
        *connection,
        json::Value::object(
            {{"error",
              json::Value::object(
                  {{"code", -32601},
                   {"message", "Diese Freigabeart wird von Velka noch nicht unterstützt."}})},
             {"id", id},
             {"jsonrpc", "2.0"}}));
    (void)connection->app.emit(
        kEvent, json::Value::object(
                    {{"kind", "unsupportedRequest"}, {"method", method}, {"params", params}}));
    return;
  }

  if (method == kElicitation) {
    // Just forms that ask about an MCP tool call go on to the user. Other elicitations are
    // declined here, without a stored entry or an event.
    bool acceptable = text_is(params.find("mode"), "form") &&
                      text_is(value_at(params, "/_meta/codex_approval_kind"), "mcp_tool_call");
    if (!acceptable) {
      write_result(*connection, id, answer_shape(method, "decline"));
      return;
    }
  }

  const std::string* thread_id = non_empty_text(params, "threadId");
  const std::string* turn_id = non_empty_text(params, "turnId");
  // Both ids are required: answer_codex_approval compares the thread id with the caller's chat,
  // and the turn id goes into the event that closes the approval.
  if (thread_id == nullptr || turn_id == nullptr) {
    write_result(*connection, id, answer_shape(method, "decline"));
    return;
  }

  // Comes after the id check, so even an automatically accepted request must name its thread and
  // turn. Accepting here stores nothing and shows the pages no approval.
  if (computer_use_auto_approve(connection->app, method, params)) {
    write_result(*connection, id, answer_shape(method, "accept"));
    return;
  }

  // The key is the JSON text of the id, so the number 7 and the string "7" stay apart. The entry
  // is stored before the event goes out, so that a page answering at once finds it.
  if (auto approvals = connection->approvals.lock()) {
    (**approvals)[json::to_text(id)] = PendingApproval{*thread_id, *turn_id, method, id};
  }
  (void)connection->app.emit(kEvent, json::Value::object({{"kind", "approval"},
                                                          {"method", method},
                                                          {"params", params},
                                                          {"requestId", id},
                                                          {"threadId", *thread_id},
                                                          {"turnId", *turn_id}}));
}

void turn_completed(const std::shared_ptr<CodexConnection>& connection,
                    const std::string& thread_id) {
  // The turn leaves the running map before the journal is consulted, so it is already gone when a
  // reset starts.
  if (auto running = connection->running->lock()) (*running)->erase(thread_id);
  auto entries = reset_journal_entries(*connection->journal);
  if (!entries) return;
  auto entry = std::find_if(entries->begin(), entries->end(),
                            [&](const JournalEntry& e) { return e.thread_id == thread_id; });
  // A thread without a journal entry needs no reset. For the others the reset is merely started
  // here; this function does not remove the entry.
  if (entry == entries->end()) return;
  start_codex_reset_thread(connection, entry->thread_id, entry->cwd);
}

void record_token_usage(CodexConnection& connection, const json::Value& params) {
  const json::Value* thread_id = params.find("threadId");
  const json::Value* turn_id = params.find("turnId");
  if (thread_id == nullptr || !thread_id->is_string() || turn_id == nullptr ||
      !turn_id->is_string()) {
    return;
  }
  // `last` supplies the usage that is recorded, while the running total below serves only to build
  // the record's id. If either is missing, nothing is recorded.
  const json::Value* last = value_at(params, "/tokenUsage/last");
  if (last == nullptr) return;
  auto usage = harness::parse_codex_usage(*last);
  if (!usage) return;
  const json::Value* total_value = value_at(params, "/tokenUsage/total/totalTokens");
  if (total_value == nullptr) return;
  auto total = total_value->get_i64();
  if (!total) return;

  auto service = connection.app.state<harness::HarnessService>();
  if (!service || !service->db) return;
  auto db = service->db->lock();
  if (!db) return;
  // Thread t1, turn u2 and a total of 1500 give "codex:t1:u2:1500". Updates within one turn get
  // separate ids as the total grows, and a repeated update with the same total gets the same id.
  std::string id =
      "codex:" + thread_id->as_string() + ":" + turn_id->as_string() + ":" + std::to_string(*total);
  (void)harness::record_model_usage(**db, id, "codex", "Codex", *usage);
}

void handle_notification(const std::shared_ptr<CodexConnection>& connection,
                         const std::string& method, const json::Value& message) {
  if (method == "turn/started") {
    const json::Value* thread_id = value_at(message, "/params/threadId");
    const json::Value* turn_id = value_at(message, "/params/turn/id");
    if (thread_id != nullptr && thread_id->is_string() && turn_id != nullptr &&
        turn_id->is_string()) {
      // Keyed by thread, so a newer turn replaces the thread's earlier one.
      if (auto running = connection->running->lock()) {
        (**running)[thread_id->as_string()] = turn_id->as_string();
      }
    }
  } else if (method == "turn/completed") {
    const json::Value* thread_id = value_at(message, "/params/threadId");
    if (thread_id != nullptr && thread_id->is_string()) {
      turn_completed(connection, thread_id->as_string());
    }
  } else if (method == "thread/tokenUsage/updated") {
    const json::Value* params = message.find("params");
    record_token_usage(*connection, params != nullptr ? *params : json::Value());
  }
  // Runs for handled, unknown and malformed notifications alike, after the state above was
  // updated.
  const json::Value* params = message.find("params");
  (void)connection->app.emit(
      kEvent, json::Value::object({{"kind", "notification"},
                                   {"method", method},
                                   {"params", params != nullptr ? *params : json::Value()}}));
}

}  // namespace

const json::Value* value_at(const json::Value& value, std::string_view pointer) {
  // The empty pointer names the whole value; any other must start with a slash.
  if (pointer.empty()) return &value;
  if (pointer.front() != '/') return nullptr;
  const json::Value* current = &value;
  // `at` is the start of the current token. For "/params/turn/id" it is 1, then 8, then 13, where
  // no further slash is found and the loop ends after "id".
  std::size_t at = 1;
  while (current != nullptr) {
    std::size_t end = pointer.find('/', at);
    std::string_view raw = pointer.substr(at, end == std::string_view::npos ? end : end - at);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are decoded in one pass, so "~01" becomes "~1" and not a slash. A tilde
      // before any other character stays as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (current->is_object()) {
      current = current->find(token);
    } else if (current->is_array()) {
      const auto& items = current->as_array();
      bool digits = !token.empty() && std::all_of(token.begin(), token.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
      // An array index is "0" or digits without a leading zero, so "01" and "-" give nullptr. The
      // limit of 18 digits keeps std::stoull from overflowing and throwing.
      if (!digits || (token.size() > 1 && token[0] == '0') || token.size() > 18) return nullptr;
      std::size_t index = std::stoull(token);
      current = index < items.size() ? &items[index] : nullptr;
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return current;
}

void handle_codex_message(const std::shared_ptr<CodexConnection>& connection,
                          const json::Value& message) {
  if (!message.is_object()) return;
  const json::Value* method = message.find("method");
  const json::Value* id = message.find("id");
  const bool has_method = method != nullptr && method->is_string();
  // Tested first because a server request carries both a method and an id, and its id may be a
  // number just like that of a reply. A message without a text method whose id is not an unsigned
  // integer is dropped.
  if (has_method && id != nullptr) {
    handle_server_request(connection, method->as_string(), message);
  } else if (id != nullptr && id->get_u64()) {
    deliver_codex_reply(*connection, message);
  } else if (has_method) {
    handle_notification(connection, method->as_string(), message);
  }
}

Result<void> answer_codex_approval(CodexConnection& connection, const json::Value& request_id,
                                   std::string_view thread_id, std::string_view decision) {
  // Checked before the entry is touched, so an invalid word leaves the approval open.
  if (!is_decision(decision)) return fail("Ungültige Freigabeentscheidung.");
  const std::string key = json::to_text(request_id);
  PendingApproval entry;
  {
    // The lock covers just the lookup and removal. Holding it through the write would make the
    // reader thread wait whenever it has a new approval to store.
    auto approvals = VELKA_TRY(connection.approvals.lock());
    auto it = approvals->find(key);
    if (it == approvals->end()) return fail(std::string(kApprovalNotOpenText));
    // Tested before the erase, so an answer from the wrong chat leaves the approval open for the
    // right one.
    if (it->second.thread_id != thread_id) return fail("Freigabe gehört zu einem anderen Chat.");
    // Moved out before the erase, which destroys the stored entry; the id and method are still
    // needed for the answer.
    entry = std::move(it->second);
    approvals->erase(it);
  }
  auto written = write_codex_line(
      connection, json::Value::object({{"id", entry.request_id},
                                       {"jsonrpc", "2.0"},
                                       {"result", answer_shape(entry.method, decision)}}));
  // Putting the entry back with emplace does not overwrite one that a new request stored under the
  // same key in the meantime.
  if (!written) {
    // The answer did not go out: the approval stays open for another try.
    if (auto approvals = connection.approvals.lock()) (*approvals)->emplace(key, std::move(entry));
    return fail(written.error());
  }
  (void)connection.app.emit(kEvent, json::Value::object({{"kind", "approvalResolved"},
                                                         {"requestId", request_id},
                                                         {"threadId", std::string(thread_id)},
                                                         {"turnId", entry.turn_id}}));
  // The answer counts as given once it is written, even if the event could not be sent.
  return {};
}

bool computer_use_auto_approve(shell::App& app, std::string_view method,
                               const json::Value& params) {
  // Checks form and kind itself although handle_server_request already did, so the result also
  // holds for other callers.
  if (method != kElicitation || !text_is(params.find("serverName"), "velka-computer") ||
      !text_is(params.find("mode"), "form") ||
      !text_is(value_at(params, "/_meta/codex_approval_kind"), "mcp_tool_call")) {
    return false;
  }
  // The settings are loaded for each request rather than kept. If their path or content cannot be
  // had, the answer is false and the user is asked.
  auto settings = tools::computer_use_config_path(app);
  if (!settings) return false;
  auto config = tools::load_computer_use_settings(*settings);
  return config && config->enabled && !config->command.empty();
}

}  // namespace velka::codex
