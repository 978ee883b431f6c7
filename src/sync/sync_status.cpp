/*
 * Builds the sync status as one JSON object from database queries and the loaded configuration.
 * harness_sync_status loads the configuration, locks the database and hands both to sync_status,
 * which runs its queries in turn; the first one that fails ends the call with its error, so no
 * partial status is returned.
 */
#include "sync/sync_status.hpp"

#include <string>

#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/write.hpp"
#include "sync/sync_config.hpp"

namespace velka::sync {

using platform::SqliteConnection;
using platform::SqliteStatement;

namespace {

// Reads the first column of the single row; a COUNT(*) query yields that row even for an empty
// table, with 0.
Result<int64_t> count(SqliteConnection& db, std::string_view sql) {
  return db.query_row(sql, {}, [](const SqliteStatement& row) { return row.column_i64(0); });
}

Result<std::optional<std::string>> state_value(SqliteConnection& db, std::string_view key) {
  return db.query_optional("SELECT value FROM sync_state WHERE key=?1", {key},
                           [](const SqliteStatement& row) { return row.column_text(0); });
}

}  // namespace

Result<json::Value> sync_status(SqliteConnection& db, bool configured,
                                const std::optional<records::harness_sync::Config>& config) {
  // An entry with a conflict version is not pending, even though it has not been uploaded.
  int64_t pending = VELKA_TRY(
      count(db, "SELECT COUNT(*) FROM sync_outbox WHERE uploaded=0 AND conflict_version IS NULL"));
  // Open conflicts of both tables are added up: two in the first and one in the second give 3.
  int64_t conflicts =
      VELKA_TRY(count(db, "SELECT COUNT(*) FROM harness_memory_conflicts WHERE resolved=0")) +
      VELKA_TRY(count(db, "SELECT COUNT(*) FROM velka_learning_conflicts WHERE resolved=0"));

  json::Array unmapped;
  {
    // The inner scope ends this statement before the next query runs on the connection.
    auto rows = VELKA_TRY(
        db.prepare("SELECT project_id,display_name FROM harness_projects WHERE cwd IS NULL "
                   "ORDER BY display_name"));
    while (VELKA_TRY(rows.step())) {
      unmapped.push_back(json::Value::object({{"projectId", VELKA_TRY(rows.column_text(0))},
                                              {"name", VELKA_TRY(rows.column_text(1))}}));
    }
  }
  int64_t cursor = VELKA_TRY(harness::read_sync_cursor(db));

  json::Value last_success;
  if (auto text = VELKA_TRY(state_value(db, "last_success"))) {
    // A stored text that is not an integer leaves the value unset, just as a missing row does.
    if (auto ms = harness::parse_stored_i64(*text)) last_success = *ms;
  }
  json::Value last_error;
  if (auto text = VELKA_TRY(state_value(db, "last_error"))) last_error = std::move(*text);

  json::Value server_url;
  if (config) server_url = config->server_url;

  return json::Value::object({
      {"configured", configured},
      {"serverUrl", std::move(server_url)},
      {"pending", pending},
      {"conflicts", conflicts},
      {"unmappedProjects", std::move(unmapped)},
      {"cursor", cursor},
      {"lastSuccess", std::move(last_success)},
      {"lastError", std::move(last_error)},
  });
}

Result<std::string> harness_sync_status(shell::App& app, harness::HarnessService& service) {
  auto config = VELKA_TRY(load_sync_config(app));
  // Taken after the configuration file has been read, so file access does not prolong the lock,
  // and held until the status is built.
  auto db = VELKA_TRY(service.db->lock());
  json::Value status = VELKA_TRY(sync_status(*db, config.has_value(), config));
  return json::to_text(status);
}

}  // namespace velka::sync
