/*
 * Lists the open conflicts of synced memories and settles one for the side the user picked. Both
 * outcomes first take the memory's queued events out of the upload; then either the local content
 * is queued anew on top of the server's version, or the stored remote change is run through
 * `apply_remote_memory_event`. Afterwards the memory's conflict rows are closed. These steps
 * depend on each other, so the resolve command runs them in one transaction under the `db` lock.
 */
#include "harness/harness_memory_conflicts.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/ids.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velka::harness {

using platform::SqliteConnection;
using platform::SqliteStatement;

namespace {

constexpr const char* kDeleteKind = "harness.memory.delete";
constexpr const char* kInvalidVersion = "Ungültige Erinnerungsversion.";

// The stored remote change of one unresolved conflict row; `remote_payload` is still JSON text
// here.
struct OpenConflict {
  std::string entity_id, project_id;
  int64_t remote_version = 0;
  std::string remote_kind, remote_payload;
};

// This device's side of the conflict. A deleted memory still has its row, so its scope can be read
// for the delete event.
struct LocalMemory {
  std::string scope, text, source;
  int64_t deleted = 0;
};

Result<LocalMemory> local_memory_from_row(const SqliteStatement& row) {
  return LocalMemory{VELKA_TRY(row.column_text(0)), VELKA_TRY(row.column_text(1)),
                     VELKA_TRY(row.column_text(2)), VELKA_TRY(row.column_i64(3))};
}

// Every queued event of the memory leaves the upload, the conflicting one too.
Result<void> settle_outbox(SqliteConnection& db, const std::string& entity_id) {
  // Marking the events as uploaded is what retires them, and clearing `conflict_version` drops the
  // conflict mark. A change queued for the memory after this call is not affected, which is why
  // `keep_local` settles first and enqueues last.
  VELKA_TRY(db.execute("UPDATE sync_outbox SET uploaded=1,conflict_version=NULL WHERE entity_id=?1",
                       {entity_id}));
  return {};
}

// This device's version wins: it is sent again on top of the server's.
Result<void> keep_local(SqliteConnection& db, const OpenConflict& conflict) {
  // Reads the row without filtering on `deleted`, since a local delete can be the side that wins.
  // A memory without a row ends the resolve here, before any write.
  LocalMemory local =
      VELKA_TRY(db.query_row("SELECT scope,text,source,deleted FROM harness_memories WHERE id=?1",
                             {conflict.entity_id}, local_memory_from_row));
  // The version after the server's would not fit.
  if (conflict.remote_version == std::numeric_limits<int64_t>::max()) return fail(kInvalidVersion);
  VELKA_TRY(settle_outbox(db, conflict.entity_id));
  // The local row jumps past the server's version whatever it was before: with a remote version of
  // 7 it becomes 8, and the new event is queued with base version 7.
  VELKA_TRY(db.execute("UPDATE harness_memories SET version=?1 WHERE id=?2",
                       {conflict.remote_version + 1, conflict.entity_id}));
  bool live = local.deleted == 0;
  // A live memory is sent in full, a deleted one with its scope alone, the same shapes that
  // `update_harness_memory` queues.
  json::Value payload = live ? json::Value::object({{"scope", std::move(local.scope)},
                                                    {"source", std::move(local.source)},
                                                    {"text", std::move(local.text)}})
                             : json::Value::object({{"scope", std::move(local.scope)}});
  return enqueue_new_event(db, conflict.project_id, live ? "harness.memory.upsert" : kDeleteKind,
                           conflict.entity_id, std::move(payload), conflict.remote_version);
}

// The server's version wins: its event is applied as if just downloaded.
Result<void> take_remote(SqliteConnection& db, const OpenConflict& conflict,
                         json::Value remote_payload) {
  // The version before the server's would not fit.
  if (conflict.remote_version == std::numeric_limits<int64_t>::min()) return fail(kInvalidVersion);
  // Rebuilds a sync event from the conflict row. The row's fields read here include no event id,
  // so a fresh one is made. The base is one below the remote version: 6 for a remote version of 7.
  records::SyncEvent event;
  event.schema_version = 1;
  event.event_id = uuid_v4();
  event.project_id = conflict.project_id;
  event.kind = conflict.remote_kind;
  event.entity_id = conflict.entity_id;
  event.base_version = conflict.remote_version - 1;
  event.payload = std::move(remote_payload);
  // Cleared first, so that the applier meets no unsent change and an older row.
  VELKA_TRY(settle_outbox(db, conflict.entity_id));
  VELKA_TRY(db.execute("UPDATE harness_memories SET version=0 WHERE id=?1", {conflict.entity_id}));
  return apply_remote_memory_event(db, event);
}

}  // namespace

Result<json::Value> list_memory_conflicts(SqliteConnection& db) {
  // The LEFT JOIN keeps a conflict in the list even when its memory has no row on this device;
  // both memory columns are then NULL.
  auto rows = VELKA_TRY(db.prepare(
      "SELECT c.id,c.entity_id,c.project_id,c.remote_version,c.remote_kind,c.remote_payload,"
      "m.text,m.deleted\n"
      "FROM harness_memory_conflicts c LEFT JOIN harness_memories m ON m.id=c.entity_id "
      "WHERE c.resolved=0 ORDER BY c.id"));
  json::Array conflicts;
  while (VELKA_TRY(rows.step())) {
    int64_t id = VELKA_TRY(rows.column_i64(0));
    std::string memory_id = VELKA_TRY(rows.column_text(1));
    std::string project_id = VELKA_TRY(rows.column_text(2));
    int64_t remote_version = VELKA_TRY(rows.column_i64(3));
    std::string remote_kind = VELKA_TRY(rows.column_text(4));
    std::string remote_payload = VELKA_TRY(rows.column_text(5));
    auto local_text = VELKA_TRY(rows.column_optional_text(6));
    auto local_deleted = VELKA_TRY(rows.column_optional_i64(7));

    // Keeps its default value when the payload does not parse or has no "text", as with a delete,
    // so one unreadable payload does not fail the whole list.
    json::Value remote_text;
    if (auto parsed = json::parse(remote_payload)) {
      if (const json::Value* text = parsed->find("text")) remote_text = *text;
    }
    // `localDeleted` is false only for a row with `deleted` 0. A missing row compares unequal too
    // and so counts as deleted, with a null `localText`; a row marked deleted still shows its last
    // text.
    conflicts.push_back(json::Value::object({
        {"id", id},
        {"memoryId", std::move(memory_id)},
        {"projectId", std::move(project_id)},
        {"remoteVersion", remote_version},
        {"remoteDeleted", remote_kind == kDeleteKind},
        {"remoteText", std::move(remote_text)},
        {"localText", local_text ? json::Value(std::move(*local_text)) : json::Value(nullptr)},
        {"localDeleted", local_deleted != std::optional<int64_t>(0)},
    }));
  }
  return json::Value(std::move(conflicts));
}

Result<void> resolve_memory_conflict(SqliteConnection& db, int64_t id, bool keep_local_side) {
  // Only an unresolved row matches, so resolving the same conflict twice fails the second time.
  auto conflict = db.query_row(
      "SELECT entity_id,project_id,remote_version,remote_kind,remote_payload FROM "
      "harness_memory_conflicts WHERE id=?1 AND resolved=0",
      {id}, [](const SqliteStatement& row) -> Result<OpenConflict> {
        return OpenConflict{VELKA_TRY(row.column_text(0)), VELKA_TRY(row.column_text(1)),
                            VELKA_TRY(row.column_i64(2)), VELKA_TRY(row.column_text(3)),
                            VELKA_TRY(row.column_text(4))};
      });
  if (!conflict) return fail("Konflikt nicht gefunden.");
  // Parsed before either branch writes, so a payload that is not valid JSON ends the resolve with
  // the conflict still open, whichever side was chosen.
  json::Value remote_payload = VELKA_TRY(json::parse(conflict->remote_payload));
  if (keep_local_side) {
    VELKA_TRY(keep_local(db, *conflict));
  } else {
    VELKA_TRY(take_remote(db, *conflict, std::move(remote_payload)));
  }
  // Closed by memory rather than by conflict id: the outbox was settled for the whole memory, so
  // its other conflict rows have no unsent change left to decide about.
  VELKA_TRY(db.execute("UPDATE harness_memory_conflicts SET resolved=1 WHERE entity_id=?1",
                       {conflict->entity_id}));
  return {};
}

Result<json::Value> harness_memory_conflicts(HarnessService& service) {
  auto db = VELKA_TRY(service.db->lock());
  return list_memory_conflicts(*db);
}

Result<void> harness_memory_resolve(HarnessService& service, int64_t id, std::string_view choice) {
  auto db = VELKA_TRY(service.db->lock());
  // Any other word is refused here; without this check it would count as "remote" in the call
  // below.
  if (choice != "local" && choice != "remote") return fail("Ungültige Konfliktentscheidung.");
  return db->transaction([&] { return resolve_memory_conflict(*db, id, choice == "local"); });
}

}  // namespace velka::harness
