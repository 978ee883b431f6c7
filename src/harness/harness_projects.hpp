#pragma once
// Harness projects: the id under which a folder's chats, memories and
// knowledge are kept in harness.sqlite and synchronised, the same on every
// device. A folder gets its id the first time it is used. Beside them the
// writers of chats and messages, each storing its row and its sync event in
// one transaction, and the command that gives a project from another device
// its folder here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/sqlite.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::harness {

struct HarnessService;

// The project id of items that belong to no project (personal memories and
// knowledge, the synced preferences). It never has a row in harness_projects
// and its events carry no project name.
inline constexpr const char* PERSONAL_PROJECT_ID = "00000000-0000-4000-8000-000000000000";

// The project id of the folder text (compared byte for byte), creating the
// project row with a new id and the folder's display name when there is none.
// Starts no transaction of its own; the caller holds the connection lock.
Result<std::string> ensure_project_id(platform::SqliteConnection& db, std::string_view folder);

// ensure_project_id under the connection lock of the managed HarnessService,
// for callers outside the store.
Result<std::string> harness_project_id(shell::App& app, std::string_view folder);

// The project id stored for the folder; none without a folder or a row.
// Creates nothing.
Result<std::optional<std::string>> project_id_for_cwd(platform::SqliteConnection& db,
                                                      const std::optional<std::string>& folder);

// The payload with `projectName` set to the project's display name (at most
// 128 characters); for PERSONAL_PROJECT_ID the payload unchanged, without a
// query. An unknown project answers "Query returned no rows".
Result<json::Value> project_display_name(platform::SqliteConnection& db,
                                         std::string_view project_id, json::Value payload);

// Stores a new chat (the id chosen by the caller) in the folder's project and
// queues its "harness.chat" event, in one transaction; `time` is both its
// creation and its last change.
Result<void> create_harness_chat(platform::SqliteConnection& db, std::string_view chat_id,
                                 std::string_view folder, std::string_view provider,
                                 std::string_view model, std::string_view title, int64_t time);

// Appends a message ("user" or "assistant") to a chat, sets the chat's last
// change to `time` (also an earlier one) and queues its "harness.message"
// event, in one transaction.
Result<void> append_harness_message(platform::SqliteConnection& db, std::string_view chat_id,
                                    std::string_view role, std::string_view text, int64_t time);

// Command `harness_sync_map_project`: moves the project and all its chats to
// the registered folder `cwd`. After the connection lock is released it runs
// `rematerialize` (the skill files are written again from the knowledge),
// whose failure is sent as a `velka://learning` event and fails nothing.
Result<void> harness_sync_map_project(shell::App& app, HarnessService& service,
                                      workspace::Workspace& workspace, std::string_view project_id,
                                      std::string_view cwd,
                                      const std::function<Result<void>()>& rematerialize);

}  // namespace velka::harness
