/*
 * Applies knowledge changes that arrive through sync to the local database and answers queries
 * about the conflicts they raise. apply_remote_knowledge_event checks an event, skips what is
 * already known, records a conflict when a local change is still pending and then writes the row,
 * with validate_knowledge supplying the fields of an upsert. learning_conflicts takes the
 * connection lock and hands the connection to list_learning_conflicts; the other database
 * functions likewise work on a connection their caller provides.
 */
#include "harness/harness_knowledge.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "common/ids.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/unicode.hpp"
#include "workspace/workspace.hpp"

namespace velka::harness {

using platform::SqliteConnection;
using platform::SqliteStatement;
using platform::SqlValue;

namespace {

constexpr const char* kUpsertKind = "velka.knowledge.upsert";
constexpr const char* kDeleteKind = "velka.knowledge.delete";
// Skill bodies are measured in Unicode scalars, memory bodies in UTF-16 units. An emoji outside
// the basic plane counts 1 in the first and 2 in the second, so 1000 of them fill a memory.
constexpr size_t kMaxSkillBodyScalars = 32000;
constexpr size_t kMaxMemoryBodyUnits = 2000;

const std::string* string_member(const json::Value& payload, std::string_view key) {
  const json::Value* member = payload.find(key);
  return member != nullptr ? member->get_string() : nullptr;
}

bool is_slug(std::string_view slug) {
  // The length is tested first, so slug[0] is read only when it exists. a1-b passes; 1ab, A-b and
  // a single letter do not.
  if (slug.size() < 2 || slug.size() > 64 || slug[0] < 'a' || slug[0] > 'z') return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

int64_t now_or_zero() {
  return std::max<int64_t>(now_epoch_ms(), 0);
}

}  // namespace

// The checks run in a fixed order and the first failure decides the message. For a kind other than
// skill, slug and description are neither required nor read, and those fields keep their initial
// values.
Result<KnowledgeFields> validate_knowledge(const json::Value& payload, std::string_view kind) {
  KnowledgeFields fields;
  const std::string* body = string_member(payload, "body");
  if (body == nullptr) return fail("Wissensinhalt fehlt.");
  bool skill = kind == "skill";
  size_t length = skill ? platform::count_scalars(*body) : platform::count_utf16_units(*body);
  if (body->empty() || length > (skill ? kMaxSkillBodyScalars : kMaxMemoryBodyUnits)) {
    return fail("Wissensinhalt ist ungültig.");
  }
  fields.body = *body;

  const std::string* agent = string_member(payload, "sourceAgent");
  if (agent == nullptr) return fail("Wissensquelle fehlt.");
  constexpr std::array<std::string_view, 4> kAgents{"user", "codex", "claude", "harness"};
  if (std::find(kAgents.begin(), kAgents.end(), *agent) == kAgents.end()) {
    return fail("Wissensquelle ist ungültig.");
  }
  fields.source_agent = *agent;

  if (skill) {
    const std::string* slug = string_member(payload, "slug");
    if (slug == nullptr) return fail("Skill-Name fehlt.");
    const std::string* description = string_member(payload, "description");
    if (description == nullptr) return fail("Skill-Beschreibung fehlt.");
    if (!is_slug(*slug)) return fail("Ungültiger Skill-Name.");
    fields.slug = *slug;
    fields.description = *description;
  }

  const json::Value* enabled = payload.find("enabled");
  if (enabled == nullptr || !enabled->is_bool()) return fail("Skill-Status fehlt.");
  fields.enabled = enabled->as_bool() ? 1 : 0;
  const json::Value* updated = payload.find("updatedAt");
  auto updated_at = updated != nullptr ? updated->get_i64() : std::nullopt;
  if (!updated_at) return fail("Zeitstempel fehlt.");
  fields.updated_at = *updated_at;
  return fields;
}

// Success without a write means that nothing is left to do: the event is this device's own, or its
// version is already known. After a conflict has been recorded the function calls itself once, and
// the same checks run again with conflict_recorded set.
Result<void> apply_remote_knowledge_event(SqliteConnection& db, const records::SyncEvent& event,
                                          bool conflict_recorded) {
  const std::string& id = event.entity_id;
  if (!is_uuid_form(id)) return fail("Ungültige Wissens-ID im Sync.");
  bool is_delete = event.kind == kDeleteKind;
  if (!is_delete && event.kind != kUpsertKind) return fail("Unbekannte Wissensart im Sync.");
  // This device's own change coming back.
  if (VELKA_TRY(outbox_has_event(db, event.event_id))) return {};
  if (!event.base_version) return fail("Wissen ohne Vorgängerversion.");
  int64_t base = *event.base_version;
  // The largest value is refused because base + 1 would overflow, which is undefined for signed
  // integers. A base of 0 is allowed and gives version 1.
  if (base < 0 || base == std::numeric_limits<int64_t>::max()) {
    return fail("Ungültige Wissensversion.");
  }
  int64_t version = base + 1;
  const std::string* kind = string_member(event.payload, "kind");
  if (kind == nullptr) return fail("Wissensart fehlt.");
  const std::string* scope = string_member(event.payload, "scope");
  if (scope == nullptr) return fail("Wissensbereich fehlt.");
  bool personal_project = event.project_id == PERSONAL_PROJECT_ID;
  // Scope and project must agree: personal goes with PERSONAL_PROJECT_ID, project with any other
  // id. A memory of scope personal in an ordinary project is refused.
  if ((*kind != "skill" && *kind != "memory") ||
      !((*scope == "personal" && personal_project) || (*scope == "project" && !personal_project))) {
    return fail("Ungültiges Wissen im Sync.");
  }
  auto state = VELKA_TRY(read_knowledge_state(db, id));
  if (state) {
    if (state->project_id != event.project_id) return fail("Wissen gehört zu anderem Projekt.");
    // With base 4 the event brings version 5: a row at 5 or above is left alone, a row at 4 or
    // below goes on to the update. The versions need not be consecutive.
    if (state->server_version >= version) return {};  // known already
  }

  if (!conflict_recorded) {
    auto pending = VELKA_TRY(pending_knowledge_event(db, id));
    if (pending) {
      // Closes earlier conflicts of the entry before the new one is added, so the entry is left
      // with one open conflict, the one for the latest download.
      VELKA_TRY(db.execute(
          "UPDATE velka_learning_conflicts SET resolved=1 WHERE entity_id=?1 AND resolved=0",
          {id}));
      // The remote payload is kept as text next to the id of the pending local event, which
      // list_learning_conflicts joins to the outbox. The call that follows passes true and so
      // skips this block; otherwise it would find the same pending event again and never end.
      VELKA_TRY(db.execute(
          "INSERT INTO velka_learning_conflicts(entity_id,project_id,remote_version,remote_kind,"
          "remote_payload,local_event_id) VALUES(?1,?2,?3,?4,?5,?6)",
          {id, event.project_id, version, event.kind, json::to_text(event.payload), *pending}));
      // The download still applies; the local change waits for the user.
      return apply_remote_knowledge_event(db, event, true);
    }
  }

  if (!state) {
    KnowledgeFields fields;
    int64_t deleted = 0;
    // A delete for an unknown entry still creates a row, marked as deleted. The row holds the
    // server version, so an older upsert that arrives later is stopped by the version test.
    if (is_delete) {
      // A skill row needs a name.
      if (*kind == "skill") fields.slug = "deleted-" + id.substr(0, 8);
      fields.source_agent = "user";
      fields.updated_at = now_or_zero();
      deleted = 1;
    } else {
      fields = VELKA_TRY(validate_knowledge(event.payload, *kind));
    }
    // revision starts at 1 and is counted locally, while server_version comes from the event. ?12
    // is used twice, so a new row has the same created_at and updated_at.
    VELKA_TRY(db.execute(
        "INSERT INTO velka_knowledge(id,kind,project_id,scope,slug,description,body,source_agent,"
        "revision,server_version,enabled,deleted,created_at,updated_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,1,?9,?10,?11,?12,?12)",
        {id, *kind, event.project_id, *scope, SqlValue(fields.slug), SqlValue(fields.description),
         fields.body, fields.source_agent, version, fields.enabled, deleted, fields.updated_at}));
    return {};
  }

  // Copies the row as it stands, under its present revision, before one of the updates below
  // overwrites it. OR IGNORE turns a clash with a copy already stored into a no-op instead of an
  // error.
  VELKA_TRY(db.execute(
      "INSERT OR IGNORE INTO velka_knowledge_versions(id,revision,slug,description,body,enabled,"
      "updated_at) SELECT id,revision,slug,description,body,enabled,updated_at FROM "
      "velka_knowledge WHERE id=?1",
      {id}));
  int64_t revision = state->revision + 1;
  if (is_delete) {
    // The entry's name and text stay in the row; a delete changes the marker, the two version
    // numbers and the time.
    VELKA_TRY(db.execute(
        "UPDATE velka_knowledge SET deleted=1,revision=?1,server_version=?2,updated_at=?3 "
        "WHERE id=?4",
        {revision, version, now_or_zero(), id}));
    return {};
  }
  KnowledgeFields fields = VELKA_TRY(validate_knowledge(event.payload, *kind));
  // Setting deleted to 0 lets an upsert revive an entry that was deleted earlier. Kind, scope and
  // project keep their stored values.
  VELKA_TRY(db.execute(
      "UPDATE velka_knowledge SET slug=?1,description=?2,body=?3,source_agent=?4,"
      "source_chat_local=NULL,enabled=?5,deleted=0,revision=?6,server_version=?7,updated_at=?8 "
      "WHERE id=?9",
      {SqlValue(fields.slug), SqlValue(fields.description), fields.body, fields.source_agent,
       fields.enabled, revision, version, fields.updated_at, id}));
  return {};
}

Result<json::Value> list_learning_conflicts(SqliteConnection& db, std::string_view project_id) {
  // The left join keeps a conflict whose outbox row is gone; its local kind and payload are then
  // NULL and become empty optionals below. Conflicts of the personal project are listed along with
  // those of the given one.
  auto rows = VELKA_TRY(db.prepare(
      "SELECT c.id,c.entity_id,c.project_id,c.remote_version,c.remote_kind,c.remote_payload,"
      "o.kind,o.payload\n"
      "        FROM velka_learning_conflicts c LEFT JOIN sync_outbox o ON "
      "o.event_id=c.local_event_id\n"
      "        WHERE c.resolved=0 AND (c.project_id=?1 OR c.project_id=?2) ORDER BY c.id",
      {project_id, PERSONAL_PROJECT_ID}));
  json::Array conflicts;
  while (VELKA_TRY(rows.step())) {
    int64_t id = VELKA_TRY(rows.column_i64(0));
    std::string entity_id = VELKA_TRY(rows.column_text(1));
    std::string conflict_project = VELKA_TRY(rows.column_text(2));
    int64_t remote_version = VELKA_TRY(rows.column_i64(3));
    std::string remote_kind = VELKA_TRY(rows.column_text(4));
    std::string remote_payload = VELKA_TRY(rows.column_text(5));
    auto local_kind = VELKA_TRY(rows.column_optional_text(6));
    auto local_payload = VELKA_TRY(rows.column_optional_text(7));

    // Stored text that does not parse becomes null in the answer instead of failing the whole
    // list.
    auto remote = json::parse(remote_payload);
    std::optional<json::Value> local_value;
    if (local_payload) {
      if (auto parsed = json::parse(*local_payload)) local_value = std::move(*parsed);
    }
    // An empty local_kind compares unequal to kDeleteKind and gives false. The loop below writes
    // null for a key the payload lacks, so the object has the same five members in each case.
    json::Value local = json::Value::object({{"deleted", local_kind == kDeleteKind}});
    for (const char* key : {"body", "description", "kind", "slug"}) {
      const json::Value* member = local_value ? local_value->find(key) : nullptr;
      local[key] = member != nullptr ? *member : json::Value(nullptr);
    }
    conflicts.push_back(json::Value::object({
        {"id", id},
        {"knowledgeId", std::move(entity_id)},
        {"local", std::move(local)},
        {"projectId", std::move(conflict_project)},
        {"remote", remote ? std::move(*remote) : json::Value(nullptr)},
        {"remoteDeleted", remote_kind == kDeleteKind},
        {"remoteVersion", remote_version},
    }));
  }
  return json::Value(std::move(conflicts));
}

Result<bool> outbox_has_event(SqliteConnection& db, std::string_view event_id) {
  auto found =
      VELKA_TRY(db.query_optional("SELECT 1 FROM sync_outbox WHERE event_id=?1", {event_id},
                                  [](const SqliteStatement& row) { return row.column_i64(0); }));
  return found.has_value();
}

// Rows marked as deleted are found too, so an upsert that follows a delete takes the update path
// and not the insert.
Result<std::optional<KnowledgeState>> read_knowledge_state(SqliteConnection& db,
                                                           std::string_view entity_id) {
  return db.query_optional(
      "SELECT project_id,server_version,revision FROM velka_knowledge WHERE id=?1", {entity_id},
      [](const SqliteStatement& row) -> Result<KnowledgeState> {
        return KnowledgeState{VELKA_TRY(row.column_text(0)), VELKA_TRY(row.column_i64(1)),
                              VELKA_TRY(row.column_i64(2))};
      });
}

// A conflict that is already resolved answers none, the same as an unknown id.
Result<std::optional<OpenLearningConflict>> query_learning_conflict(SqliteConnection& db,
                                                                    int64_t conflict_id) {
  return db.query_optional(
      "SELECT entity_id,project_id,remote_version,local_event_id FROM velka_learning_conflicts "
      "WHERE id=?1 AND resolved=0",
      {conflict_id}, [](const SqliteStatement& row) -> Result<OpenLearningConflict> {
        return OpenLearningConflict{VELKA_TRY(row.column_text(0)), VELKA_TRY(row.column_text(1)),
                                    VELKA_TRY(row.column_i64(2)), VELKA_TRY(row.column_text(3))};
      });
}

Result<std::optional<OutboxKindPayload>> query_outbox_kind_payload(SqliteConnection& db,
                                                                   std::string_view event_id) {
  return db.query_optional(
      "SELECT kind,payload FROM sync_outbox WHERE event_id=?1", {event_id},
      [](const SqliteStatement& row) -> Result<OutboxKindPayload> {
        return OutboxKindPayload{VELKA_TRY(row.column_text(0)), VELKA_TRY(row.column_text(1))};
      });
}

// The pattern covers upserts and deletes alike. With two unsent changes of one entry, the one with
// the higher rowid is returned.
Result<std::optional<OutboxKindPayload>> newest_unsent_knowledge_change(
    SqliteConnection& db, std::string_view entity_id) {
  return db.query_optional(
      "SELECT kind,payload FROM sync_outbox WHERE entity_id=?1 AND kind LIKE 'velka.knowledge.%' "
      "AND uploaded=0 ORDER BY rowid DESC LIMIT 1",
      {entity_id}, [](const SqliteStatement& row) -> Result<OutboxKindPayload> {
        return OutboxKindPayload{VELKA_TRY(row.column_text(0)), VELKA_TRY(row.column_text(1))};
      });
}

Result<std::optional<int64_t>> read_knowledge_revision(SqliteConnection& db,
                                                       std::string_view entity_id) {
  return db.query_optional("SELECT revision FROM velka_knowledge WHERE id=?1", {entity_id},
                           [](const SqliteStatement& row) { return row.column_i64(0); });
}

Result<json::Value> learning_conflicts(HarnessService& service, workspace::Workspace& workspace,
                                       std::string_view cwd) {
  std::string folder = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  // The lock is held until the function returns, so it covers both finding the project id and
  // listing the conflicts. list_learning_conflicts gets the locked connection and takes no lock of
  // its own.
  auto db = VELKA_TRY(service.db->lock());
  std::string project_id = VELKA_TRY(ensure_project_id(*db, folder));
  return list_learning_conflicts(*db, project_id);
}

}  // namespace velka::harness
