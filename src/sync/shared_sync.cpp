#include "sync/shared_sync.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/ascii.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/url.hpp"

namespace velka::sync {

namespace fs = std::filesystem;
using platform::SqliteConnection;
using platform::SqliteStatement;

PoisonMutex<std::monostate> SHARED_SYNC_LOCK;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS baseline(kind TEXT,id TEXT,version INTEGER,payload "
    "TEXT,PRIMARY KEY(kind,id));"
    "CREATE TABLE IF NOT EXISTS conflicts(kind TEXT,id TEXT,version INTEGER,payload "
    "TEXT,PRIMARY KEY(kind,id));"
    "CREATE TABLE IF NOT EXISTS mcp_templates(id TEXT PRIMARY KEY,payload TEXT);";

constexpr const char* kUpsertTemplate =
    "INSERT INTO mcp_templates VALUES(?,?) ON CONFLICT(id) DO UPDATE SET "
    "payload=excluded.payload";

constexpr std::string_view kTemplateKeys[] = {"name", "transport", "command", "args", "url"};
constexpr std::string_view kCredentialMarkers[] = {"--token",        "--api-key", "--password",
                                                   "authorization:", "bearer ",   "sk-"};

// A version as SQLite keeps it: the same 64 bits, read back unchanged.
int64_t stored_version(uint64_t version) {
  return static_cast<int64_t>(version);
}

Result<StoredDocument> read_document(const SqliteStatement& row) {
  const int64_t version = VELKA_TRY(row.column_i64(0));
  std::string payload = VELKA_TRY(row.column_text(1));
  return StoredDocument{static_cast<uint64_t>(version), std::move(payload)};
}

// A stored payload for the status lists: null when it does not parse.
json::Value parsed_or_null(std::string_view text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value();
}

// The template row's payload, parsed; none without a row.
Result<std::optional<json::Value>> local_template(SqliteConnection& db, std::string_view id) {
  auto text = VELKA_TRY(query_shared_template(db, id));
  if (!text) return std::optional<json::Value>();
  return std::optional<json::Value>(VELKA_TRY(json::parse(*text)));
}

Result<bool> apply_template(const SharedSyncPeers& peers, const fs::path& data_dir,
                            std::string_view id, const json::Value& remote,
                            const std::optional<json::Value>& expected) {
  VELKA_TRY(shared_mcp_template(remote, peers.validate_mcp_server));
  auto db = VELKA_TRY(open_shared_sync_db(data_dir));
  auto local = VELKA_TRY(local_template(db, id));
  if (!documents_equal(local, expected)) return false;
  VELKA_TRY(upsert_shared_template(db, id, remote));
  return true;
}

}  // namespace

// The JSON value keeps integers normalised (every non-negative integer is
// held unsigned) apart from floats, and objects ordered by key, so value
// equality is payload equality.
bool payloads_equal(const json::Value& a, const json::Value& b) {
  return a == b;
}

bool documents_equal(const std::optional<json::Value>& a, const std::optional<json::Value>& b) {
  if (!a || !b) return !a && !b;
  return payloads_equal(*a, *b);
}

// ---------------------------------------------------------------------------
// The store

Result<SqliteConnection> open_shared_sync_db(const fs::path& data_dir) {
  auto db = VELKA_TRY(SqliteConnection::open(data_dir / kSharedSyncFile,
                                             platform::SqliteOpen::kReadWriteCreateUriNoMutex));
  VELKA_TRY(db.set_busy_timeout(std::chrono::seconds(5)));
  VELKA_TRY(db.execute_batch(kSchema));
  return db;
}

Result<void> upsert_baseline(SqliteConnection& db, std::string_view kind, std::string_view id,
                             uint64_t version, const json::Value& payload) {
  VELKA_TRY(
      db.execute("INSERT INTO baseline VALUES(?,?,?,?) ON CONFLICT(kind,id) DO UPDATE SET "
                 "version=excluded.version,payload=excluded.payload",
                 {kind, id, stored_version(version), json::to_text(payload)}));
  return {};
}

Result<void> upsert_conflict(SqliteConnection& db, std::string_view kind, std::string_view id,
                             const json::Value& document) {
  const json::Value* version = document.find("version");
  const uint64_t number = version ? version->get_u64().value_or(0) : 0;
  const json::Value* payload = document.find("payload");
  VELKA_TRY(db.execute(
      "INSERT INTO conflicts VALUES(?,?,?,?) ON CONFLICT(kind,id) DO UPDATE SET "
      "version=excluded.version,payload=excluded.payload",
      {kind, id, stored_version(number), json::to_text(payload ? *payload : json::Value())}));
  return {};
}

Result<std::optional<StoredDocument>> query_baseline(SqliteConnection& db, std::string_view kind,
                                                     std::string_view id) {
  return db.query_optional("SELECT version,payload FROM baseline WHERE kind=? AND id=?", {kind, id},
                           read_document);
}

Result<bool> shared_conflict_exists(SqliteConnection& db, std::string_view kind,
                                    std::string_view id) {
  return db.query_row(
      "SELECT EXISTS(SELECT 1 FROM conflicts WHERE kind=? AND id=?)", {kind, id},
      [](const SqliteStatement& row) -> Result<bool> { return VELKA_TRY(row.column_i64(0)) != 0; });
}

Result<StoredDocument> query_shared_conflict(SqliteConnection& db, std::string_view kind,
                                             std::string_view id) {
  return db.query_row("SELECT version,payload FROM conflicts WHERE kind=? AND id=?", {kind, id},
                      read_document);
}

Result<void> delete_shared_conflict(SqliteConnection& db, std::string_view kind,
                                    std::string_view id) {
  VELKA_TRY(db.execute("DELETE FROM conflicts WHERE kind=? AND id=?", {kind, id}));
  return {};
}

Result<std::vector<std::string>> shared_template_ids(SqliteConnection& db) {
  auto statement = VELKA_TRY(db.prepare("SELECT id FROM mcp_templates"));
  std::vector<std::string> ids;
  while (VELKA_TRY(statement.step())) ids.push_back(VELKA_TRY(statement.column_text(0)));
  return ids;
}

Result<json::Array> shared_conflict_entries(SqliteConnection& db) {
  auto statement = VELKA_TRY(db.prepare("SELECT kind,id,version,payload FROM conflicts"));
  json::Array entries;
  while (VELKA_TRY(statement.step())) {
    std::string kind = VELKA_TRY(statement.column_text(0));
    std::string id = VELKA_TRY(statement.column_text(1));
    const int64_t version = VELKA_TRY(statement.column_i64(2));
    std::string payload = VELKA_TRY(statement.column_text(3));
    entries.push_back(json::Value::object({{"kind", std::move(kind)},
                                           {"id", std::move(id)},
                                           {"version", static_cast<uint64_t>(version)},
                                           {"remote", parsed_or_null(payload)}}));
  }
  return entries;
}

Result<json::Array> shared_template_entries(SqliteConnection& db) {
  auto statement = VELKA_TRY(db.prepare("SELECT id,payload FROM mcp_templates"));
  json::Array entries;
  while (VELKA_TRY(statement.step())) {
    std::string id = VELKA_TRY(statement.column_text(0));
    std::string payload = VELKA_TRY(statement.column_text(1));
    entries.push_back(
        json::Value::object({{"id", std::move(id)}, {"config", parsed_or_null(payload)}}));
  }
  return entries;
}

Result<std::optional<std::string>> query_shared_template(SqliteConnection& db,
                                                         std::string_view id) {
  return db.query_optional("SELECT payload FROM mcp_templates WHERE id=?", {id},
                           [](const SqliteStatement& row) { return row.column_text(0); });
}

Result<void> upsert_shared_template(SqliteConnection& db, std::string_view id,
                                    const json::Value& payload) {
  VELKA_TRY(db.execute(kUpsertTemplate, {id, json::to_text(payload)}));
  return {};
}

// ---------------------------------------------------------------------------
// Templates and documents

Result<void> shared_mcp_template(
    const json::Value& value,
    const std::function<Result<void>(const records::McpServer&)>& validate_mcp_server) {
  if (!value.is_object()) return fail("Ungültige MCP-Vorlage.");
  for (const auto& [key, member] : value.as_object()) {
    if (std::ranges::find(kTemplateKeys, key) == std::end(kTemplateKeys)) {
      return fail("Ungültige MCP-Vorlage.");
    }
  }
  const json::Value* url_value = value.find("url");
  if (const std::string* url = url_value ? url_value->get_string() : nullptr;
      url && !url->empty()) {
    auto parsed = platform::parse_url(*url);
    if (!parsed) return fail("Ungültige MCP-Adresse.");
    if (parsed->query || parsed->fragment) {
      return fail(
          "Geteilte MCP-Adressen dürfen keine Parameter oder Fragmente mit Zugangsdaten "
          "enthalten.");
    }
  }
  if (const json::Value* args = value.find("args"); args && args->is_array()) {
    for (const json::Value& arg : args->as_array()) {
      if (!arg.is_string()) continue;
      const std::string lower = ascii_lower(arg.as_string());
      for (std::string_view marker : kCredentialMarkers) {
        if (lower.find(marker) != std::string::npos) {
          return fail("Zugangsdaten in MCP-Argumenten dürfen nicht geteilt werden.");
        }
      }
    }
  }
  // Read as a server of its own: no id, one stand-in project and agent.
  json::Value copy = value;
  copy["id"] = "";
  copy["projects"] = json::Array{"sync-template"};
  copy["agents"] = json::Array{"codex"};
  auto server = VELKA_TRY(records::mcp_server_from_value(std::move(copy)));
  server.id.clear();
  return validate_mcp_server(server);
}

Result<void> shared_mcp_publish(const SharedSyncPeers& peers, std::string_view id) {
  auto lock = VELKA_TRY(SHARED_SYNC_LOCK.lock());
  const auto servers = VELKA_TRY(peers.mcp_servers());
  auto server = std::ranges::find(servers, id, &records::McpServer::id);
  if (server == servers.end()) return fail("MCP-Server fehlt.");
  json::Array args(server->args.begin(), server->args.end());
  const json::Value payload = json::Value::object({{"name", server->name},
                                                   {"transport", server->transport},
                                                   {"command", server->command},
                                                   {"args", std::move(args)},
                                                   {"url", server->url}});
  VELKA_TRY(shared_mcp_template(payload, peers.validate_mcp_server));
  const fs::path data_dir = VELKA_TRY(peers.data_dir());
  auto db = VELKA_TRY(open_shared_sync_db(data_dir));
  VELKA_TRY(upsert_shared_template(db, id, payload));
  return {};
}

Result<std::optional<json::Value>> local_shared_document(const SharedSyncPeers& peers,
                                                         const fs::path& data_dir,
                                                         std::string_view kind,
                                                         std::string_view id) {
  if (kind == "mcp") {
    auto db = VELKA_TRY(open_shared_sync_db(data_dir));
    return local_template(db, id);
  }
  return peers.local_artifact_document(data_dir, kind, id);
}

Result<bool> apply_shared_document(const SharedSyncPeers& peers, const fs::path& data_dir,
                                   std::string_view kind, std::string_view id,
                                   const json::Value& remote,
                                   const std::optional<json::Value>& expected) {
  if (kind == "mcp") return apply_template(peers, data_dir, id, remote, expected);
  return peers.apply_artifact_document(data_dir, kind, id, remote, expected);
}

}  // namespace velka::sync
