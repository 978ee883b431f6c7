#pragma once
// Shared sync's local side: the database shared-sync.sqlite in the active data
// folder (per shared document the baseline last agreed with the server, the
// conflicts waiting for the user, and the MCP templates), the payload
// equality every comparison of documents uses, the MCP templates with their
// checks, and the two document operations through which shared sync reads and
// writes local storage.
//
// Artifact documents belong to the artifact store and MCP servers to the MCP
// registry, both above or beside this layer: src/app hands their functions
// in (SharedSyncPeers).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/sqlite.hpp"
#include "records/mcp_server.hpp"

namespace velka::sync {

// Held for a whole shared sync run, a whole conflict resolution and a whole
// publication of an MCP template; the document operations run under it.
extern PoisonMutex<std::monostate> SHARED_SYNC_LOCK;

// Documents compared as JSON values: integers equal by value whether read as
// signed or unsigned, an integer never equal to a float, texts byte for byte,
// arrays in order, objects by their key sets whatever the order.
bool payloads_equal(const json::Value& a, const json::Value& b);
// The same over documents that may be absent: both absent, or both present
// and equal.
bool documents_equal(const std::optional<json::Value>& a, const std::optional<json::Value>& b);

// ---------------------------------------------------------------------------
// The store

inline constexpr const char* kSharedSyncFile = "shared-sync.sqlite";

// Opens (creating when missing) shared-sync.sqlite in the data folder with a
// busy time-out of 5 s and makes sure of its three tables. Each operation
// opens its own connection and drops it when done.
Result<platform::SqliteConnection> open_shared_sync_db(const std::filesystem::path& data_dir);

// A stored version with its payload text as written.
struct StoredDocument {
  uint64_t version = 0;
  std::string payload;
};

// Writes the baseline row of the document (version and compact payload).
Result<void> upsert_baseline(platform::SqliteConnection& db, std::string_view kind,
                             std::string_view id, uint64_t version, const json::Value& payload);
// Writes the conflict row from the server's document: its `version` when that
// is a non-negative integer, else 0; its `payload`, null when missing.
Result<void> upsert_conflict(platform::SqliteConnection& db, std::string_view kind,
                             std::string_view id, const json::Value& document);
// The baseline, or none when the document has no row.
Result<std::optional<StoredDocument>> query_baseline(platform::SqliteConnection& db,
                                                     std::string_view kind, std::string_view id);
Result<bool> shared_conflict_exists(platform::SqliteConnection& db, std::string_view kind,
                                    std::string_view id);
// The conflict; a missing row fails with the database layer's no-rows text.
Result<StoredDocument> query_shared_conflict(platform::SqliteConnection& db, std::string_view kind,
                                             std::string_view id);
Result<void> delete_shared_conflict(platform::SqliteConnection& db, std::string_view kind,
                                    std::string_view id);
// The id of every template row, in stored order.
Result<std::vector<std::string>> shared_template_ids(platform::SqliteConnection& db);
// For the status: per conflict row {kind, id, version, remote}, `remote` the
// payload parsed, or null when it does not parse.
Result<json::Array> shared_conflict_entries(platform::SqliteConnection& db);
// For the status: per template row {id, config}, `config` as `remote` above.
Result<json::Array> shared_template_entries(platform::SqliteConnection& db);
// The payload text of the template row, or none.
Result<std::optional<std::string>> query_shared_template(platform::SqliteConnection& db,
                                                         std::string_view id);
// Writes the template row with the payload as compact JSON text.
Result<void> upsert_shared_template(platform::SqliteConnection& db, std::string_view id,
                                    const json::Value& payload);

// ---------------------------------------------------------------------------
// Templates and documents

// What shared sync takes from above its layer.
struct SharedSyncPeers {
  // The MCP servers of the active profile, as `mcp_server_list` answers.
  std::function<Result<std::vector<records::McpServer>>()> mcp_servers;
  // The rules of a saved MCP server.
  std::function<Result<void>(const records::McpServer&)> validate_mcp_server;
  // The active profile's data folder.
  std::function<Result<std::filesystem::path>()> data_dir;
  // The local document of kind "artifact" or "artifact-state" (none when the
  // artifact has no record here), and the apply of a remote one: true when
  // written, false when the local document is not the expected one.
  std::function<Result<std::optional<json::Value>>(const std::filesystem::path& data_dir,
                                                   std::string_view kind, std::string_view id)>
      local_artifact_document;
  std::function<Result<bool>(const std::filesystem::path& data_dir, std::string_view kind,
                             std::string_view id, const json::Value& remote,
                             const std::optional<json::Value>& expected)>
      apply_artifact_document;
  // The ids of the data folder's artifacts of scope "global"; an artifact
  // that cannot be read is left out.
  std::function<std::vector<std::string>(const std::filesystem::path& data_dir)>
      global_artifact_ids;
};

// Nothing when the value is a shareable MCP template (an object of at most
// `name`, `transport`, `command`, `args` and `url`, without credentials in
// its address or arguments, that passes the server rules), else the message.
Result<void> shared_mcp_template(
    const json::Value& value,
    const std::function<Result<void>(const records::McpServer&)>& validate_mcp_server);

// Command `shared_mcp_publish`: stores the five connection fields of the
// active profile's server `id` as its template, under SHARED_SYNC_LOCK. A
// refused publication writes nothing.
Result<void> shared_mcp_publish(const SharedSyncPeers& peers, std::string_view id);

// The local payload of a document ("mcp": the template row's payload), or
// none when it does not exist here.
Result<std::optional<json::Value>> local_shared_document(const SharedSyncPeers& peers,
                                                         const std::filesystem::path& data_dir,
                                                         std::string_view kind,
                                                         std::string_view id);
// Writes the remote payload while the local document is still `expected`:
// true when written, false (nothing written) when it is not.
Result<bool> apply_shared_document(const SharedSyncPeers& peers,
                                   const std::filesystem::path& data_dir, std::string_view kind,
                                   std::string_view id, const json::Value& remote,
                                   const std::optional<json::Value>& expected);

// ---------------------------------------------------------------------------
// The run, its status and the resolution of conflicts

// Each request of a run, from connecting until its body is read.
inline constexpr std::chrono::milliseconds kSharedRequestLimit{30000};

// Whether the features name "velka-shared-v1"; elements that are not texts
// never match.
bool has_shared_feature(const json::Array& features);

struct SharedRunOptions {
  // The active profile, for the profile header and the profile gate.
  std::string profile_id = "default";
  std::chrono::milliseconds request_limit = kSharedRequestLimit;
  // Called right before a fetched document is applied (a test changes the
  // local document there).
  std::function<void()> before_apply;
};

// One pass over every shared document of the server and of the data folder,
// under SHARED_SYNC_LOCK: local changes go up, newer server documents come
// down, and what cannot be merged becomes a conflict row. Rows written before
// a failure stay.
Result<void> run_shared_sync(const SharedSyncPeers& peers, const std::filesystem::path& data_dir,
                             std::string_view server_url, std::string_view device_code,
                             const SharedRunOptions& options = {});

// The name of plugin sync's status file in the data folder.
inline constexpr const char* kPluginSyncStatusFile = "plugin-sync-status.json";

// Command `shared_sync_status`: {conflicts, templates, plugins}, `plugins` the
// plugin status file's JSON or null when it is missing or damaged. Takes no
// lock.
Result<json::Value> shared_sync_status(const std::filesystem::path& data_dir);

// Command `shared_sync_resolve`: settles the conflict of the document with
// "local" (the server's document becomes the baseline, the local one stays
// and goes up with the next run) or "remote" (the server's document is
// written here first). `before_apply` runs between the read of the local
// document and the apply (a test seam).
Result<void> shared_sync_resolve(const SharedSyncPeers& peers, std::string_view kind,
                                 std::string_view id, std::string_view choice,
                                 const std::function<void()>& before_apply = {});

}  // namespace velka::sync
