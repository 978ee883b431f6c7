#pragma once
// The sync status that the chat dock and the settings show: whether sync is
// configured, what waits for upload, open conflicts, projects that came
// through sync without a local folder, and the last run's outcome.

#include <optional>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/sqlite.hpp"
#include "records/sync.hpp"

namespace velka::shell {
class App;
}
namespace velka::harness {
struct HarnessService;
}

namespace velka::sync {

// Built from harness.sqlite; the caller holds the connection's lock. The
// object's members: configured, conflicts, cursor, lastError, lastSuccess,
// pending, serverUrl, unmappedProjects.
Result<json::Value> sync_status(platform::SqliteConnection& db, bool configured,
                                const std::optional<records::harness_sync::Config>& config);

// Command `harness_sync_status`: the sync status as JSON text.
Result<std::string> harness_sync_status(shell::App& app, harness::HarnessService& service);

}  // namespace velka::sync
