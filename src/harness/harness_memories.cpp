/*
 * Keeps short texts for the harness agent in `harness_memories` and queues each local change for
 * sync. The commands resolve the folder, take the `db` lock and pass the open connection on: add
 * writes its row itself, edit and delete share `update_harness_memory`, and the list command uses
 * the same query as the prompt block. A write stores the memory's new version and hands
 * `enqueue_new_event` the version it builds on, in one transaction, so that row and event cannot
 * drift apart.
 */
#include "harness/harness_memories.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/ids.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "platform/unicode.hpp"
#include "workspace/workspace.hpp"

namespace velka::harness {

using platform::SqliteConnection;
using platform::SqliteStatement;
using platform::SqlValue;
using records::SyncedMemory;

namespace {

// Counted in Unicode scalars, not bytes. The error message in `validate_memory_text` repeats the
// number as text, so both change together.
constexpr size_t kMaxTextChars = 2000;
constexpr const char* kBlockHeader = "[DeepSeek-Gedächtnis]\n";
constexpr const char* kBlockFooter = "[/DeepSeek-Gedächtnis]";
// Two more than the closing marker's 22 characters.
constexpr size_t kBlockReserve = 24;

// Reads by position: the SELECT in `list_harness_memories` must keep the order id, project_id,
// scope, text, source, version.
Result<SyncedMemory> memory_from_row(const SqliteStatement& row) {
  SyncedMemory memory;
  memory.id = VELKA_TRY(row.column_text(0));
  memory.project_id = VELKA_TRY(row.column_text(1));
  memory.scope = VELKA_TRY(row.column_text(2));
  memory.text = VELKA_TRY(row.column_text(3));
  memory.source = VELKA_TRY(row.column_text(4));
  memory.version = VELKA_TRY(row.column_i64(5));
  return memory;
}

// What a change needs from the stored row: project and scope for the ownership check, the source
// to repeat in the event, and the version to count on from.
struct LiveMemory {
  std::string project_id, scope, source;
  int64_t version = 0;
};

Result<LiveMemory> live_memory_from_row(const SqliteStatement& row) {
  return LiveMemory{VELKA_TRY(row.column_text(0)), VELKA_TRY(row.column_text(1)),
                    VELKA_TRY(row.column_text(2)), VELKA_TRY(row.column_i64(3))};
}

// The project id of the folder's row for edit, delete and list, which never
// create one.
template <class F>
auto with_stored_project(HarnessService& service, workspace::Workspace& workspace,
                         const std::optional<std::string>& cwd, F&& body)
    -> std::invoke_result_t<F&, SqliteConnection&, const std::optional<std::string>&> {
  // The folder is resolved before the lock is taken, and the lock is then held until `body` has
  // returned. `body` gets no project id both when no folder is open and when the folder has no row
  // yet; either way only personal memories are in reach.
  auto folder = VELKA_TRY(workspace::resolve_optional_project(workspace, cwd));
  auto db = VELKA_TRY(service.db->lock());
  auto project_id = VELKA_TRY(project_id_for_cwd(*db, folder));
  return body(*db, project_id);
}

}  // namespace

Result<std::string> validate_memory_text(std::string_view text) {
  // Trimming comes first, so surrounding white space does not count: 2000 letters with a space on
  // each side pass, while a text of spaces alone is empty and fails. 2000 times "ä" passes too,
  // although it takes 4000 bytes in UTF-8.
  std::string_view trimmed = platform::trim_white_space(text);
  if (trimmed.empty() || platform::count_scalars(trimmed) > kMaxTextChars) {
    return fail("Erinnerung muss 1–2000 Zeichen lang sein.");
  }
  return std::string(trimmed);
}

Result<std::vector<SyncedMemory>> list_harness_memories(
    SqliteConnection& db, const std::optional<std::string>& project_id) {
  // Without a project, ?1 is bound as NULL, and `project_id=NULL` is not true for any row in SQL,
  // which leaves just the personal memories. Ordering by rowid means that an edit does not move a
  // memory to the front.
  auto rows =
      VELKA_TRY(db.prepare("SELECT id,project_id,scope,text,source,version FROM harness_memories "
                           "WHERE deleted=0 AND (scope='personal' OR project_id=?1) "
                           "ORDER BY rowid DESC LIMIT 200",
                           {SqlValue(project_id)}));
  std::vector<SyncedMemory> memories;
  while (VELKA_TRY(rows.step())) memories.push_back(VELKA_TRY(memory_from_row(rows)));
  return memories;
}

Result<void> update_harness_memory(SqliteConnection& db, std::string_view id,
                                   const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& text) {
  std::optional<std::string> trimmed;
  // Checked before the transaction opens, so a bad text touches no row. `trimmed` stays empty for
  // a delete and picks the branch below.
  if (text) trimmed = VELKA_TRY(validate_memory_text(*text));
  return db.transaction([&]() -> Result<void> {
    auto row = db.query_row(
        "SELECT project_id,scope,source,version FROM harness_memories WHERE id=?1 AND deleted=0",
        {id}, live_memory_from_row);
    if (!row) return fail("Erinnerung nicht gefunden.");
    // A personal memory may be changed from any folder or from none. A project memory needs the id
    // of its own project, so a folder without a stored project is refused as well.
    if (row->scope == "project" && (!project_id || *project_id != row->project_id)) {
      return fail("Erinnerung gehört zu einem anderen Projekt.");
    }
    // Only a download can store the largest version; one more would overflow.
    if (row->version == std::numeric_limits<int64_t>::max()) {
      return fail("Ungültige Erinnerungsversion.");
    }
    // The row moves to the next version while the event names the old one as its base: a memory at
    // version 3 is stored as 4 and queued with base version 3.
    int64_t version = row->version + 1;
    json::Value payload = json::Value::object({{"scope", row->scope}});
    std::string kind;
    if (trimmed) {
      VELKA_TRY(db.execute("UPDATE harness_memories SET text=?1,version=?2 WHERE id=?3",
                           {*trimmed, version, id}));
      // The stored source is sent on unchanged, so editing a memory that came from elsewhere does
      // not relabel it.
      payload["source"] = json::Value(row->source);
      payload["text"] = json::Value(*trimmed);
      kind = "harness.memory.upsert";
    } else {
      // The row stays behind as a marker with its own version; the reads here filter on
      // `deleted=0`. The event for a delete carries the scope but neither text nor source.
      VELKA_TRY(db.execute("UPDATE harness_memories SET deleted=1,version=?1 WHERE id=?2",
                           {version, id}));
      kind = "harness.memory.delete";
    }
    payload = VELKA_TRY(project_display_name(db, row->project_id, std::move(payload)));
    return enqueue_new_event(db, row->project_id, std::move(kind), std::string(id),
                             std::move(payload), row->version);
  });
}

Result<std::optional<std::string>> harness_memory_block(
    SqliteConnection& db, const std::optional<std::string>& project_id, size_t budget) {
  // Newest first, so recent memories get the budget before older ones.
  auto memories = VELKA_TRY(list_harness_memories(db, project_id));
  std::string block = kBlockHeader;
  size_t block_chars = platform::count_scalars(block);
  bool any = false;
  for (const SyncedMemory& memory : memories) {
    // The marker and the line break cost three characters per memory. With a budget of 60, the
    // header's 22 and the reserve of 24 leave 14, so a text of 11 characters just fits and one of
    // 12 is skipped.
    std::string line = "- " + memory.text + "\n";
    size_t line_chars = platform::count_scalars(line);
    // A memory that does not fit is skipped; a later, shorter one may.
    if (block_chars + line_chars + kBlockReserve > budget) continue;
    block += line;
    block_chars += line_chars;
    any = true;
  }
  if (!any) return std::optional<std::string>();
  block += kBlockFooter;
  return std::optional<std::string>(std::move(block));
}

Result<void> harness_memory_add(HarnessService& service, workspace::Workspace& workspace,
                                const std::optional<std::string>& cwd, std::string_view scope,
                                std::string_view text) {
  auto folder = VELKA_TRY(workspace::resolve_optional_project(workspace, cwd));
  auto db = VELKA_TRY(service.db->lock());
  std::string trimmed = VELKA_TRY(validate_memory_text(text));
  // A personal memory is accepted with or without an open folder, a project memory only with one;
  // any other scope string fails here, before anything is written.
  bool personal = scope == "personal";
  if (!personal && !(scope == "project" && folder)) {
    return fail("Geltungsbereich und Projekt passen nicht zusammen.");
  }
  return db->transaction([&]() -> Result<void> {
    // A personal memory goes under the fixed personal id even when a folder is open. For a project
    // memory the folder's row may be created here, inside the transaction that also adds the
    // memory.
    std::string project_id = PERSONAL_PROJECT_ID;
    if (!personal) project_id = VELKA_TRY(ensure_project_id(*db, *folder));
    std::string id = uuid_v4();
    // The source is spelled out in the SQL, while the event below takes it from
    // `kMemorySourceUser`; the two must stay equal, or row and event would name different sources.
    // The row starts at version 1, which matches the base version 0 of the event.
    VELKA_TRY(
        db->execute("INSERT INTO harness_memories(id,project_id,scope,text,source,version) "
                    "VALUES(?1,?2,?3,?4,'Nutzer in Velka',1)",
                    {id, project_id, scope, trimmed}));
    json::Value payload =
        json::Value::object({{"scope", scope}, {"source", kMemorySourceUser}, {"text", trimmed}});
    payload = VELKA_TRY(project_display_name(*db, project_id, std::move(payload)));
    return enqueue_new_event(*db, std::move(project_id), "harness.memory.upsert", std::move(id),
                             std::move(payload), 0);
  });
}

Result<void> harness_memory_edit(HarnessService& service, workspace::Workspace& workspace,
                                 const std::optional<std::string>& cwd, std::string_view id,
                                 std::string_view text) {
  return with_stored_project(service, workspace, cwd,
                             [&](SqliteConnection& db, const std::optional<std::string>& project) {
                               // Wrapping the text in a string keeps the optional set even for an
                               // empty text, which then fails validation instead of being taken
                               // for a delete.
                               return update_harness_memory(db, id, project, std::string(text));
                             });
}

Result<void> harness_memory_delete(HarnessService& service, workspace::Workspace& workspace,
                                   const std::optional<std::string>& cwd, std::string_view id) {
  return with_stored_project(service, workspace, cwd,
                             [&](SqliteConnection& db, const std::optional<std::string>& project) {
                               // No text is what selects the delete branch.
                               return update_harness_memory(db, id, project, std::nullopt);
                             });
}

Result<std::vector<SyncedMemory>> harness_memory_list(HarnessService& service,
                                                      workspace::Workspace& workspace,
                                                      const std::optional<std::string>& cwd) {
  return with_stored_project(service, workspace, cwd,
                             [&](SqliteConnection& db, const std::optional<std::string>& project) {
                               return list_harness_memories(db, project);
                             });
}

}  // namespace velka::harness
