#include "sync/learning_resolve.hpp"

#include <optional>
#include <string>

#include "harness/harness_knowledge.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/parse.hpp"
#include "workspace/workspace.hpp"

namespace velka::sync {

namespace {

constexpr std::string_view kNotFound = "Wissenskonflikt nicht gefunden.";
constexpr std::string_view kDeleteKind = "velka.knowledge.delete";

// Whether the open conflicts of the project (and the personal ones) list the id.
Result<bool> conflict_listed(platform::SqliteConnection& db, std::string_view project_id,
                             int64_t id) {
  json::Value listed = VELKA_TRY(harness::list_learning_conflicts(db, project_id));
  for (const json::Value& conflict : listed.as_array()) {
    const json::Value* conflict_id = conflict.find("id");
    if (conflict_id != nullptr && conflict_id->get_i64() == id) return true;
  }
  return false;
}

// Writes this device's version over the server's as the item's next revision
// and queues it again on the server's version.
Result<void> keep_local(platform::SqliteConnection& db,
                        const harness::OpenLearningConflict& conflict,
                        const harness::OutboxKindPayload& local) {
  json::Value payload = VELKA_TRY(json::parse(local.payload));
  auto revision = VELKA_TRY(harness::read_knowledge_revision(db, conflict.entity_id));
  if (!revision) return fail(platform::kNoRowsText);
  const int64_t next = *revision + 1;
  // The server's version, applied when the conflict arose, stays readable.
  VELKA_TRY(db.execute(
      "INSERT OR IGNORE INTO velka_knowledge_versions(id,revision,slug,description,body,enabled,"
      "updated_at) SELECT id,revision,slug,description,body,enabled,updated_at FROM "
      "velka_knowledge WHERE id=?1",
      {conflict.entity_id}));
  if (local.kind == kDeleteKind) {
    VELKA_TRY(
        db.execute("UPDATE velka_knowledge SET deleted=1,revision=?1,server_version=?2 WHERE id=?3",
                   {next, conflict.remote_version, conflict.entity_id}));
  } else {
    const json::Value* kind = payload.find("kind");
    if (kind == nullptr || !kind->is_string()) return fail("Lokale Wissensart fehlt.");
    harness::KnowledgeFields fields =
        VELKA_TRY(harness::validate_knowledge(payload, kind->as_string()));
    VELKA_TRY(db.execute(
        "UPDATE velka_knowledge SET slug=?1,description=?2,body=?3,source_agent=?4,enabled=?5,"
        "deleted=0,revision=?6,server_version=?7,updated_at=?8 WHERE id=?9",
        {platform::SqlValue(fields.slug), platform::SqlValue(fields.description), fields.body,
         fields.source_agent, fields.enabled, next, conflict.remote_version, fields.updated_at,
         conflict.entity_id}));
  }
  return harness::enqueue_new_event(db, conflict.project_id, local.kind, conflict.entity_id,
                                    std::move(payload), conflict.remote_version);
}

Result<void> resolve_in_transaction(platform::SqliteConnection& db, int64_t id, bool local) {
  auto conflict = harness::query_learning_conflict(db, id);
  if (!conflict || !*conflict) return fail(std::string(kNotFound));
  auto recorded = harness::query_outbox_kind_payload(db, (*conflict)->local_event_id);
  if (!recorded || !*recorded) return fail("Lokale Konfliktfassung fehlt.");
  // The conflict names the item's oldest unsent change; a later edit or
  // delete on this device is what the user keeps as this device's version.
  std::optional<harness::OutboxKindPayload> newest;
  if (local)
    newest = VELKA_TRY(harness::newest_unsent_knowledge_change(db, (*conflict)->entity_id));

  // Marked as sent rather than deleted: they leave the upload queue.
  VELKA_TRY(db.execute(
      "UPDATE sync_outbox SET uploaded=1,conflict_version=NULL WHERE entity_id=?1 AND kind LIKE "
      "'velka.knowledge.%'",
      {(*conflict)->entity_id}));
  if (local) VELKA_TRY(keep_local(db, **conflict, newest ? *newest : **recorded));
  VELKA_TRY(db.execute("UPDATE velka_learning_conflicts SET resolved=1 WHERE entity_id=?1",
                       {(*conflict)->entity_id}));
  return {};
}

}  // namespace

Result<void> learning_resolve(shell::App& app, harness::HarnessService& service,
                              workspace::Workspace& workspace, std::string_view cwd, int64_t id,
                              std::string_view choice,
                              const std::function<Result<void>()>& rematerialize) {
  std::string folder = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  {
    auto db = VELKA_TRY(service.db->lock());
    std::string project_id = VELKA_TRY(harness::ensure_project_id(*db, folder));
    // An id of another project is unknown here, whatever the choice.
    if (!VELKA_TRY(conflict_listed(*db, project_id, id))) return fail(std::string(kNotFound));
    if (choice != "local" && choice != "remote") return fail("Ungültige Konfliktentscheidung.");
    const bool local = choice == "local";
    VELKA_TRY(db->transaction([&] { return resolve_in_transaction(*db, id, local); }));
  }
  // The knowledge bridge opens the file itself, so the lock is not held here.
  if (auto written = rematerialize(); !written) {
    (void)app.emit("velka://learning", json::Value(written.error()));
  }
  return {};
}

}  // namespace velka::sync
