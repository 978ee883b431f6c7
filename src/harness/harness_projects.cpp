/*
 * Ties folders to project ids and records chats and their messages under them. A folder gets a
 * random id on first use; chats store that id, and messages take it from their chat. Chat and
 * message writes queue their sync event in the same transaction. Mapping points a synced project
 * and its chats at a folder on this device, then lets the caller's callback run once the lock is
 * released.
 */
#include "harness/harness_projects.hpp"

#include <cstdlib>

#include "common/diag.hpp"
#include "common/ids.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "records/text_helpers.hpp"
#include "workspace/workspace.hpp"

namespace velka::harness {

using platform::SqliteConnection;
using platform::SqliteStatement;

namespace {

// The limit for the project name that `project_display_name` puts into a payload; the stored name
// is not cut.
constexpr size_t kProjectNameChars = 128;

Result<std::string> read_text(const SqliteStatement& row) {
  return row.column_text(0);
}

}  // namespace

Result<std::string> ensure_project_id(SqliteConnection& db, std::string_view folder) {
  // Look-up and insert are two statements, so the caller must hold the `db` lock across both;
  // otherwise two threads could each find no row for the same folder and both try to add one.
  auto existing = VELKA_TRY(db.query_optional(
      "SELECT project_id FROM harness_projects WHERE cwd=?1", {folder}, read_text));
  if (existing) return std::move(*existing);
  std::string id = uuid_v4();
  VELKA_TRY(db.execute("INSERT INTO harness_projects(project_id,cwd,display_name) VALUES(?1,?2,?3)",
                       {id, folder, folder_display_name(folder)}));
  return id;
}

Result<std::string> harness_project_id(shell::App& app, std::string_view folder) {
  auto service = app.state<HarnessService>();
  if (!service || !service->db) {
    // Registered at start before any caller runs; a missing one is a bug.
    write_stderr_line("Velka: state HarnessService is not managed");
    std::abort();
  }
  // Takes the lock itself, for callers that have only the app. Code that already holds the
  // connection calls `ensure_project_id` directly.
  auto db = VELKA_TRY(service->db->lock());
  return ensure_project_id(*db, folder);
}

Result<std::optional<std::string>> project_id_for_cwd(SqliteConnection& db,
                                                      const std::optional<std::string>& folder) {
  // Unlike `ensure_project_id` this never adds a row: no folder and an unknown folder both give
  // none.
  if (!folder) return std::optional<std::string>();
  return db.query_optional("SELECT project_id FROM harness_projects WHERE cwd=?1", {*folder},
                           read_text);
}

Result<json::Value> project_display_name(SqliteConnection& db, std::string_view project_id,
                                         json::Value payload) {
  // Personal entries belong to no folder, so their payload goes back unchanged, without a
  // "projectName". Any other id must have a row, or the read below fails and the caller's change
  // with it.
  if (project_id == PERSONAL_PROJECT_ID) return payload;
  std::string name = VELKA_TRY(db.query_row(
      "SELECT display_name FROM harness_projects WHERE project_id=?1", {project_id}, read_text));
  // Cut to the limit by characters: of a name with 130, the first 128 are sent.
  payload["projectName"] = json::Value(records::take_chars(name, kProjectNameChars));
  return payload;
}

Result<void> create_harness_chat(SqliteConnection& db, std::string_view chat_id,
                                 std::string_view folder, std::string_view provider,
                                 std::string_view model, std::string_view title, int64_t time) {
  return db.transaction([&]() -> Result<void> {
    // Runs inside the transaction, so a project row added for a new folder is stored together with
    // its first chat.
    std::string project_id = VELKA_TRY(ensure_project_id(db, folder));
    // ?7 fills both time columns, so a new chat starts with equal creation and update times, as
    // the payload below repeats.
    VELKA_TRY(db.execute(
        "INSERT INTO harness_chats(id,cwd,project_id,provider,model,title,created_at,updated_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?7)",
        {chat_id, folder, project_id, provider, model, title, time}));
    // The name comes from this folder, not from the project row, which may
    // carry a name received from another device.
    json::Value payload = json::Value::object({{"createdAt", time},
                                               {"model", model},
                                               {"projectName", folder_display_name(folder)},
                                               {"provider", provider},
                                               {"title", title},
                                               {"updatedAt", time}});
    return enqueue_new_event(db, std::move(project_id), "harness.chat", std::string(chat_id),
                             std::move(payload));
  });
}

Result<void> append_harness_message(SqliteConnection& db, std::string_view chat_id,
                                    std::string_view role, std::string_view text, int64_t time) {
  return db.transaction([&]() -> Result<void> {
    // The project comes from the chat's row, not from a folder, so a message stays with its chat's
    // project. An unknown chat id fails here, before anything is inserted.
    std::string project_id = VELKA_TRY(
        db.query_row("SELECT project_id FROM harness_chats WHERE id=?1", {chat_id}, read_text));
    // The message's id for sync, stored in the row and used as the event's entity id. The
    // payload's "chatId" is what links the message to its chat on the other side.
    std::string sync_id = uuid_v4();
    VELKA_TRY(
        db.execute("INSERT INTO harness_messages(chat_id,sync_id,role,text,created_at) "
                   "VALUES(?1,?2,?3,?4,?5)",
                   {chat_id, sync_id, role, text, time}));
    // Moves the chat's update time to that of the message, in step with the insert above.
    VELKA_TRY(db.execute("UPDATE harness_chats SET updated_at=?2 WHERE id=?1", {chat_id, time}));
    json::Value payload = json::Value::object(
        {{"chatId", chat_id}, {"createdAt", time}, {"role", role}, {"text", text}});
    return enqueue_new_event(db, std::move(project_id), "harness.message", std::move(sync_id),
                             std::move(payload));
  });
}

Result<void> harness_sync_map_project(shell::App& app, HarnessService& service,
                                      workspace::Workspace& workspace, std::string_view project_id,
                                      std::string_view cwd,
                                      const std::function<Result<void>()>& rematerialize) {
  // Resolved before the lock is taken, so a folder that is refused leaves the database untouched.
  std::string folder = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  {
    auto db = VELKA_TRY(service.db->lock());
    // Any standard form passes; only the stored lower-case form finds a row.
    if (!is_uuid_form(project_id)) return fail("Ungültige Projekt-ID.");
    auto move_project = [&]() -> Result<void> {
      // SQLite counts matched rows even when the value stays the same, so mapping a project again
      // to its current folder succeeds and 0 means that no row has this id.
      int64_t changed = VELKA_TRY(db->execute(
          "UPDATE harness_projects SET cwd=?1 WHERE project_id=?2", {folder, project_id}));
      if (changed == 0) return fail("Synchronisiertes Projekt nicht gefunden.");
      // Chats keep their own copy of the folder, which must follow the project's; both updates
      // share one transaction so that they cannot disagree.
      VELKA_TRY(
          db->execute("UPDATE harness_chats SET cwd=?1 WHERE project_id=?2", {folder, project_id}));
      return {};
    };
    // A failed move returns before the callback runs, so nothing is rebuilt for a mapping that was
    // not stored.
    if (auto moved = db->transaction(move_project); !moved) return moved;
  }
  // The knowledge bridge opens the file itself, so the lock is not held here.
  if (auto written = rematerialize(); !written) {
    (void)app.emit("velka://learning", json::Value(written.error()));
  }
  // Success even when the callback failed: the mapping is already stored by then, and the error
  // goes out only as the event above.
  return {};
}

}  // namespace velka::harness
