#pragma once
// The versioned layout of harness.sqlite with its migrations and backup
// copies, and the store side of device sync: the outbox of local changes
// waiting for upload and the download cursor.
//
// Every function takes the open connection and expects the caller to hold the
// `db` lock of HarnessService; only the command bodies take it themselves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/sqlite.hpp"
#include "records/sync.hpp"

namespace velka::harness {

// The layout version this program writes (PRAGMA user_version).
inline constexpr int64_t kHarnessSchemaVersion = 2;

// Brings the file to the current version; refuses a newer one with
// "Harness-Datenbank hat unbekannte Version {v}.". Before it changes a file
// that existed before this start it keeps copies beside it (each only when
// absent): harness.pre-learning.bak below version 2, harness.sqlite.bak at
// version 0 and for the version-1 repair. The caller runs it inside one
// "BEGIN IMMEDIATE" transaction, so that a second program starting on the same
// file waits for the lock and then finds the version already raised.
Result<void> migrate_harness_db(platform::SqliteConnection& db, const std::filesystem::path& path,
                                bool existed_before);
// The steps from version 0 or 1 to 1 (and the memory tables).
Result<void> migrate_harness_db_v1(platform::SqliteConnection& db,
                                   const std::filesystem::path& path, bool existed_before);
Result<void> ensure_memory_tables(platform::SqliteConnection& db);
// One more copy, harness.pre-sync.bak, before the sync applies downloaded
// events for the first time; nothing when it exists or the database has no file.
Result<void> pre_sync_backup(platform::SqliteConnection& db);

// The name a folder's project gets: its last path component, "Projekt" for a
// root, an empty text or a name that is no valid text; at most 128 characters.
std::string folder_display_name(std::string_view cwd);

// Queues one event; joins the caller's transaction, if any.
Result<void> enqueue_outbox_event(platform::SqliteConnection& db, const records::SyncEvent& event);
// Queues a new event of this device (schema version 1, a fresh event id).
Result<void> enqueue_new_event(platform::SqliteConnection& db, std::string project_id,
                               std::string kind, std::string entity_id, json::Value payload,
                               std::optional<int64_t> base_version = std::nullopt);
// The oldest pending events (neither uploaded nor in conflict), at most 100,
// in queue order. A payload that is not JSON fails the read.
Result<std::vector<records::SyncEvent>> read_outbox_batch(platform::SqliteConnection& db);
// Settles an event the server accepted, in a transaction of its own. An
// accepted knowledge change raises the entry's server version and the base
// version of its later unsent changes. An unknown id changes nothing.
Result<void> mark_event_uploaded(platform::SqliteConnection& db, std::string_view event_id);
// The download cursor; 0 when none is stored or its text is no number.
Result<int64_t> read_sync_cursor(platform::SqliteConnection& db);
// The oldest unsent (pending or in conflict) knowledge event of an entry.
Result<std::optional<std::string>> pending_knowledge_event(platform::SqliteConnection& db,
                                                           std::string_view entity_id);

// Applies one downloaded event with the server's sequence number `seq`: its
// data, its mark in `sync_seen` and the cursor in one transaction of its own,
// so that a refused event leaves the database as it was. An event seen before
// only moves the cursor. The caller holds the lock and has no transaction open.
Result<void> apply_remote_events(platform::SqliteConnection& db, int64_t seq,
                                 const records::SyncEvent& event);
// Applies one downloaded memory event inside the caller's transaction. This
// device's own event changes nothing; one that meets an unsent local change of
// the memory is recorded as an open conflict and leaves the memory alone.
Result<void> apply_remote_memory_event(platform::SqliteConnection& db,
                                       const records::SyncEvent& event);

// A number as sync_state keeps it (the cursor, the last success): a signed
// 64-bit decimal with an optional sign; none for any other text.
std::optional<int64_t> parse_stored_i64(std::string_view text);

}  // namespace velka::harness
