#pragma once
// The synced preferences: one VelkaSyncSettings record in the single row of
// `velka_settings`, stored together with its "velka.settings" sync event, and
// the rules every record must pass, here and when one is downloaded.

#include <optional>

#include "common/result.hpp"
#include "platform/sqlite.hpp"
#include "records/velka_sync_settings.hpp"

namespace velka::harness {

struct HarnessService;

// The entity id of the settings' sync events.
inline constexpr const char* SETTINGS_ENTITY_ID = "00000000-0000-4000-8000-000000000001";

// The stored record, none without a row; a value that is no record answers
// the JSON reader's message. The caller holds the connection lock.
Result<std::optional<records::VelkaSyncSettings>> read_sync_settings(
    platform::SqliteConnection& db);

// Nothing when the record keeps every rule, else the first rule's message.
Result<void> validate_sync_settings(const records::VelkaSyncSettings& settings);

// Command `velka_sync_settings_get`.
Result<std::optional<records::VelkaSyncSettings>> velka_sync_settings_get(HarnessService& service);

// Command `velka_sync_settings_save`: false when the record equals the stored
// one and nothing was done; true when it was stored and its event queued,
// both in one transaction.
Result<bool> velka_sync_settings_save(HarnessService& service,
                                      const records::VelkaSyncSettings& settings);

}  // namespace velka::harness
