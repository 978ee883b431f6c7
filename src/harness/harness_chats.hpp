#pragma once
// Harness chats: the conversations of the harness agent, kept in
// harness.sqlite so that they can be listed, reopened, handed to a new bridge
// process as history and synchronised. Rows are written only through the
// writers of harness_projects, which also queue the sync events.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/sqlite.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::harness {

struct HarnessService;

// The defaults of a chat made by harness_thread_create.
inline constexpr const char* kDefaultChatProvider = "orx";
inline constexpr const char* kDefaultChatModel = "chat-noreasoning";

// The row readers. Each maps one row of a prepared query and fails with the
// database layer's message when a column does not hold its type (NULL in a
// text column included).
// Columns id, title, provider, model, updated_at, created_at of harness_chats:
// {"createdAt","id","model","name","provider","updatedAt"}.
Result<json::Value> chat_summary_from_row(const platform::SqliteStatement& row);
// Columns role, text of harness_messages: {"role","text"}.
Result<json::Value> chat_message_from_row(const platform::SqliteStatement& row);
// Columns role, text of harness_messages, for the history of a prompt.
struct HistoryMessage {
  std::string role;
  std::string text;
};
Result<HistoryMessage> history_message_from_row(const platform::SqliteStatement& row);

// Command `harness_thread_list`: {"data": the chats of the registered folder,
// the most recently updated first, at most 100}.
Result<json::Value> harness_thread_list(HarnessService& service, workspace::Workspace& workspace,
                                        std::string_view cwd);

// Command `harness_thread_read`: {"messages": all messages of the chat,
// synced ones first by their server sequence, then the others in the order
// they were stored, "thread": its summary}.
Result<json::Value> harness_thread_read(HarnessService& service, workspace::Workspace& workspace,
                                        std::string_view cwd, std::string_view thread_id);

// Command `harness_thread_create`: a new empty chat with the default provider
// and model and the title as given (1 to 120 characters, not blank):
// {"id","name"}.
Result<json::Value> harness_thread_create(HarnessService& service, workspace::Workspace& workspace,
                                          std::string_view cwd, std::string_view title);

// The chat of a turn in the resolved folder: with an id, that chat when it
// belongs to the folder and has the provider and model; without one, a new
// chat with its sync event. Takes the connection lock.
Result<std::string> resolve_harness_chat(HarnessService& service, std::string_view folder,
                                         const std::optional<std::string>& chat_id,
                                         std::string_view provider, std::string_view model,
                                         std::string_view title);

// Stores the order of a turn as the chat's newest "user" message, with its
// sync event. Takes the connection lock.
Result<void> append_turn_user_message(HarnessService& service, std::string_view chat_id,
                                      std::string_view text);

}  // namespace velka::harness
