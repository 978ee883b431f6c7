#pragma once
// The store side of knowledge sync: downloaded knowledge changes applied to
// `velka_knowledge` (the replaced revision kept in `velka_knowledge_versions`),
// the rules of a knowledge payload, and the learning conflicts recorded when a
// download meets an unsent local change of the same entry.
//
// The store operations take the open connection and expect the caller to hold
// the `db` lock of HarnessService; the command takes it itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/sqlite.hpp"
#include "records/sync.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::harness {

struct HarnessService;

// The checked content of a knowledge payload.
struct KnowledgeFields {
  std::string body;
  std::string source_agent;
  std::optional<std::string> slug;         // skills only
  std::optional<std::string> description;  // skills only
  int64_t enabled = 0;                     // 0 or 1
  int64_t updated_at = 0;
};

// The payload's content by the rules of `kind` ("skill", or a memory for any
// other kind), or the first broken rule's message.
Result<KnowledgeFields> validate_knowledge(const json::Value& payload, std::string_view kind);

// Applies one downloaded knowledge event. The checks only read; the writes
// join the caller's transaction. A change that meets an unsent local change
// of the entry is recorded as an open conflict (older open ones of the entry
// resolved) and then applied all the same, by a second pass with
// `conflict_recorded` set.
Result<void> apply_remote_knowledge_event(platform::SqliteConnection& db,
                                          const records::SyncEvent& event,
                                          bool conflict_recorded = false);

// The open conflicts of the project and the personal ones, oldest first, as
// the `learning_conflicts` reply lists them.
Result<json::Value> list_learning_conflicts(platform::SqliteConnection& db,
                                            std::string_view project_id);

// Whether this device's outbox holds the event.
Result<bool> outbox_has_event(platform::SqliteConnection& db, std::string_view event_id);

struct KnowledgeState {
  std::string project_id;
  int64_t server_version = 0;
  int64_t revision = 0;
};
// The entry's project and versions; none without a row.
Result<std::optional<KnowledgeState>> read_knowledge_state(platform::SqliteConnection& db,
                                                           std::string_view entity_id);

// The reads of the conflict resolution; each answers none for a missing row.
struct OpenLearningConflict {
  std::string entity_id;
  std::string project_id;
  int64_t remote_version = 0;
  std::string local_event_id;
};
Result<std::optional<OpenLearningConflict>> query_learning_conflict(platform::SqliteConnection& db,
                                                                    int64_t conflict_id);
struct OutboxKindPayload {
  std::string kind;
  std::string payload;
};
Result<std::optional<OutboxKindPayload>> query_outbox_kind_payload(platform::SqliteConnection& db,
                                                                   std::string_view event_id);
// The item's newest unsent knowledge change (pending or in conflict).
Result<std::optional<OutboxKindPayload>> newest_unsent_knowledge_change(
    platform::SqliteConnection& db, std::string_view entity_id);
Result<std::optional<int64_t>> read_knowledge_revision(platform::SqliteConnection& db,
                                                       std::string_view entity_id);

// Command `learning_conflicts`: the open conflicts of the folder's project
// (whose row is added when missing) and the personal ones.
Result<json::Value> learning_conflicts(HarnessService& service, workspace::Workspace& workspace,
                                       std::string_view cwd);

}  // namespace velka::harness
