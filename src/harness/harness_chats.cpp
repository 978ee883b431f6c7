/*
 * Lists, reads, creates and extends chats stored in SQLite, each bound to a project folder. The
 * thread commands first resolve cwd to the registered folder and work with that.
 * resolve_harness_chat picks or creates the chat of a turn, and append_turn_user_message adds the
 * user's text to a chat. New chats and messages are written by create_harness_chat and
 * append_harness_message while the connection lock is held.
 */
#include "harness/harness_chats.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "platform/unicode.hpp"
#include "workspace/workspace.hpp"

namespace velka::harness {

using platform::SqliteStatement;

namespace {

constexpr std::size_t kMaxTitleChars = 120;
constexpr const char* kForeignChatText = "Harness-Chat gehört nicht zu diesem Projekt.";

// chat_summary_from_row reads these columns by position, so the order here and there must match.
// The text ends in a space because the callers append WHERE directly.
constexpr const char* kSummaryColumns =
    "SELECT id, title, provider, model, updated_at, created_at FROM harness_chats ";

// The time of a new chat or message; a clock before 1970 counts as 0.
int64_t chat_time() {
  return std::max<int64_t>(0, now_epoch_ms());
}

// Expects provider in column 0 and model in column 1, the order in which resolve_harness_chat
// selects them.
Result<std::pair<std::string, std::string>> read_provider_model(const SqliteStatement& row) {
  std::string provider = VELKA_TRY(row.column_text(0));
  std::string model = VELKA_TRY(row.column_text(1));
  return std::pair(std::move(provider), std::move(model));
}

}  // namespace

// The title column goes out under the key name. The first column that cannot be read ends the
// function, so a partly filled summary is not returned.
Result<json::Value> chat_summary_from_row(const SqliteStatement& row) {
  std::string id = VELKA_TRY(row.column_text(0));
  std::string title = VELKA_TRY(row.column_text(1));
  std::string provider = VELKA_TRY(row.column_text(2));
  std::string model = VELKA_TRY(row.column_text(3));
  int64_t updated_at = VELKA_TRY(row.column_i64(4));
  int64_t created_at = VELKA_TRY(row.column_i64(5));
  return json::Value::object({{"createdAt", created_at},
                              {"id", std::move(id)},
                              {"model", std::move(model)},
                              {"name", std::move(title)},
                              {"provider", std::move(provider)},
                              {"updatedAt", updated_at}});
}

Result<json::Value> chat_message_from_row(const SqliteStatement& row) {
  HistoryMessage message = VELKA_TRY(history_message_from_row(row));
  return json::Value::object(
      {{"role", std::move(message.role)}, {"text", std::move(message.text)}});
}

Result<HistoryMessage> history_message_from_row(const SqliteStatement& row) {
  std::string role = VELKA_TRY(row.column_text(0));
  std::string text = VELKA_TRY(row.column_text(1));
  return HistoryMessage{std::move(role), std::move(text)};
}

Result<json::Value> harness_thread_list(HarnessService& service, workspace::Workspace& workspace,
                                        std::string_view cwd) {
  std::string folder = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  auto db = VELKA_TRY(service.db->lock());
  auto rows = VELKA_TRY(db->prepare(
      std::string(kSummaryColumns) + "WHERE cwd = ?1 ORDER BY updated_at DESC LIMIT 100",
      {folder}));
  json::Array chats;
  while (VELKA_TRY(rows.step())) chats.push_back(VELKA_TRY(chat_summary_from_row(rows)));
  return json::Value::object({{"data", std::move(chats)}});
}

Result<json::Value> harness_thread_read(HarnessService& service, workspace::Workspace& workspace,
                                        std::string_view cwd, std::string_view thread_id) {
  std::string folder = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  auto db = VELKA_TRY(service.db->lock());
  // Asking for id and folder together makes a chat of another folder look the same as one that
  // does not exist. The message query below can then go by the chat id alone.
  auto chat = VELKA_TRY(db->prepare(std::string(kSummaryColumns) + "WHERE id = ?1 AND cwd = ?2",
                                    {thread_id, folder}));
  if (!VELKA_TRY(chat.step())) return fail(kForeignChatText);
  json::Value summary = VELKA_TRY(chat_summary_from_row(chat));
  // server_seq IS NULL is 0 for rows with a sequence and 1 for the others, which puts the latter
  // last. Rows with 7, NULL and 3 come out as 3, 7, NULL; among several NULL rows the id decides.
  auto rows =
      VELKA_TRY(db->prepare("SELECT role, text FROM harness_messages WHERE chat_id = ?1 "
                            "ORDER BY server_seq IS NULL, server_seq, id",
                            {thread_id}));
  json::Array messages;
  while (VELKA_TRY(rows.step())) messages.push_back(VELKA_TRY(chat_message_from_row(rows)));
  return json::Value::object({{"messages", std::move(messages)}, {"thread", std::move(summary)}});
}

Result<json::Value> harness_thread_create(HarnessService& service, workspace::Workspace& workspace,
                                          std::string_view cwd, std::string_view title) {
  std::string folder = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  // The length counts Unicode scalars, not bytes: 120 times the letter ü takes 240 bytes in UTF-8
  // and is still accepted. Trimming serves the blank test alone; the title is passed on with its
  // outer spaces.
  if (platform::trim_white_space(title).empty() || count_scalars(title) > kMaxTitleChars) {
    return fail("Ungültiger Chatname");
  }
  // No lock is held at this point, because resolve_harness_chat takes it itself. Without a chat id
  // it goes straight to creating a chat.
  std::string id = VELKA_TRY(resolve_harness_chat(service, folder, std::nullopt,
                                                  kDefaultChatProvider, kDefaultChatModel, title));
  return json::Value::object({{"id", std::move(id)}, {"name", title}});
}

Result<std::string> resolve_harness_chat(HarnessService& service, std::string_view folder,
                                         const std::optional<std::string>& chat_id,
                                         std::string_view provider, std::string_view model,
                                         std::string_view title) {
  auto db = VELKA_TRY(service.db->lock());
  if (chat_id) {
    auto stored = VELKA_TRY(
        db->query_optional("SELECT provider, model FROM harness_chats WHERE id = ?1 AND cwd = ?2",
                           {*chat_id, folder}, read_provider_model));
    if (!stored) return fail(kForeignChatText);
    // A chat keeps its provider and model for its whole life.
    if (stored->first != provider || stored->second != model) {
      return fail("Modellwechsel erfordert einen neuen Harness-Chat.");
    }
    return *chat_id;
  }
  std::string id = uuid_v4();
  // The lock taken at the top is still held for this write. The id is returned after the write has
  // succeeded, since an error leaves the function here.
  VELKA_TRY(create_harness_chat(*db, id, folder, provider, model, title, chat_time()));
  return id;
}

Result<void> append_turn_user_message(HarnessService& service, std::string_view chat_id,
                                      std::string_view text) {
  auto db = VELKA_TRY(service.db->lock());
  return append_harness_message(*db, chat_id, "user", text, chat_time());
}

}  // namespace velka::harness
