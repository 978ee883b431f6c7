#pragma once
// The sync status that the chat dock and the settings show: whether sync is
// configured, what waits for upload, open conflicts, projects that came
// through sync without a local folder, and the last run's outcome.

#include <optional>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/sqlite.hpp"
#include "records/sync.hpp"

namespace velka::sync {

// Built from harness.sqlite; the caller holds the connection's lock. The
// object's members: configured, conflicts, cursor, lastError, lastSuccess,
// pending, serverUrl, unmappedProjects.
Result<json::Value> sync_status(platform::SqliteConnection& db, bool configured,
                                const std::optional<records::harness_sync::Config>& config);

}  // namespace velka::sync
