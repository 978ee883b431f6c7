#include "sync/shared_sync.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "common/ascii.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/url.hpp"
#include "sync/harness_sync.hpp"
#include "sync/sync_requests.hpp"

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

// ---------------------------------------------------------------------------
// The run, its status and the resolution of conflicts

namespace {

constexpr const char* kDocumentsPath = "/v1/sync/documents";
// A listing page of this many documents may be followed by another.
constexpr std::size_t kPageSize = 100;

using DocumentKey = std::pair<std::string, std::string>;

bool is_document_kind(std::string_view kind) {
  return kind == "mcp" || kind == "artifact" || kind == "artifact-state";
}

// The text as one query value: unreserved characters stay, every other byte
// is percent-encoded.
std::string query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// A version member: a non-negative integer, else none.
std::optional<uint64_t> version_of(const json::Value& value) {
  const json::Value* version = value.find("version");
  return version ? version->get_u64() : std::nullopt;
}

// Reads the listing into the run table, page by page.
Result<void> list_documents(const SyncRequests& requests, std::map<DocumentKey, uint64_t>& table) {
  std::string cursor;
  for (;;) {
    const std::string path = std::string(kDocumentsPath) + "?after=" + query_value(cursor);
    const json::Value page =
        VELKA_TRY(or_text(requests.get_json(path, StatusCheck::kRefuseErrors)));
    const json::Value* documents = page.find("documents");
    if (documents == nullptr || !documents->is_array()) return fail("Ungültige Server-Antwort.");
    const json::Array& items = documents->as_array();
    for (const json::Value& item : items) {
      const json::Value* kind = item.find("kind");
      if (kind == nullptr || !kind->is_string()) return fail("Art fehlt.");
      const json::Value* id = item.find("id");
      if (id == nullptr || !id->is_string()) return fail("ID fehlt.");
      if (!is_document_kind(kind->as_string())) return fail("Unbekannte Datenart.");
      const auto version = version_of(item);
      if (!version) return fail("Version fehlt.");
      table[{kind->as_string(), id->as_string()}] = *version;
    }
    if (items.size() < kPageSize) return {};
    const json::Value& last = items.back();
    std::string next = last.find("kind")->as_string() + "/" + last.find("id")->as_string();
    if (next <= cursor) return fail("Ungültiger Sync-Cursor.");
    cursor = std::move(next);
  }
}

// The baseline of a key: its version (0 without one) and its payload.
struct Baseline {
  uint64_t version = 0;
  std::optional<json::Value> payload;
};

Result<Baseline> read_baseline(SqliteConnection& db, std::string_view kind, std::string_view id) {
  auto row = VELKA_TRY(query_baseline(db, kind, id));
  if (!row) return Baseline{};
  return Baseline{row->version, VELKA_TRY(json::parse(row->payload))};
}

struct RunContext {
  const SharedSyncPeers& peers;
  const fs::path& data_dir;
  const SyncRequests& requests;
  const SharedRunOptions& options;
  SqliteConnection& db;
};

Result<void> upload(RunContext& run, const DocumentKey& key, uint64_t base,
                    const json::Value& local) {
  const auto& [kind, id] = key;
  const json::Value body =
      json::Value::object({{"kind", kind}, {"id", id}, {"baseVersion", base}, {"payload", local}});
  const json::Value reply = VELKA_TRY(or_text(
      run.requests.post_json(kDocumentsPath, json::to_text(body), StatusCheck::kRefuseErrors)));
  const json::Value* status = reply.find("status");
  const std::string* text = status ? status->get_string() : nullptr;
  if (text && (*text == "accepted" || *text == "unchanged")) {
    const auto version = version_of(reply);
    if (!version) return fail("Version fehlt.");
    return upsert_baseline(run.db, kind, id, *version, local);
  }
  if (text && *text == "conflict") {
    const json::Value* current = reply.find("current");
    return upsert_conflict(run.db, kind, id, current ? *current : json::Value(json::Object{}));
  }
  return fail("Ungültige Sync-Antwort.");
}

Result<void> download(RunContext& run, const DocumentKey& key,
                      const std::optional<json::Value>& local) {
  const auto& [kind, id] = key;
  const std::string path =
      std::string(kDocumentsPath) + "?kind=" + query_value(kind) + "&id=" + query_value(id);
  const json::Value reply =
      VELKA_TRY(or_text(run.requests.get_json(path, StatusCheck::kRefuseErrors)));
  const json::Value* member = reply.find("payload");
  const json::Value payload = member ? *member : json::Value();
  if (run.options.before_apply) run.options.before_apply();
  const bool written =
      VELKA_TRY(apply_shared_document(run.peers, run.data_dir, kind, id, payload, local));
  if (!written) return upsert_conflict(run.db, kind, id, reply);
  const auto version = version_of(reply);
  if (!version) return fail("Version fehlt.");
  return upsert_baseline(run.db, kind, id, *version, payload);
}

Result<void> sync_document(RunContext& run, const DocumentKey& key, uint64_t remote) {
  const auto& [kind, id] = key;
  const Baseline base = VELKA_TRY(read_baseline(run.db, kind, id));
  const auto local = VELKA_TRY(local_shared_document(run.peers, run.data_dir, kind, id));
  if (VELKA_TRY(shared_conflict_exists(run.db, kind, id))) return {};
  if (local && (!base.payload || !payloads_equal(*local, *base.payload))) {
    return upload(run, key, base.version, *local);
  }
  if (remote > base.version) return download(run, key, local);
  return {};
}

}  // namespace

bool has_shared_feature(const json::Array& features) {
  return std::ranges::any_of(features, [](const json::Value& item) {
    const std::string* text = item.get_string();
    return text != nullptr && *text == "velka-shared-v1";
  });
}

Result<void> run_shared_sync(const SharedSyncPeers& peers, const fs::path& data_dir,
                             std::string_view server_url, std::string_view device_code,
                             const SharedRunOptions& options) {
  auto lock = VELKA_TRY(SHARED_SYNC_LOCK.lock());
  platform::HttpClient client =
      VELKA_TRY(sync_http_client(options.profile_id, options.request_limit));
  SyncRequests requests(client, server_url, device_code);
  const json::Value health =
      VELKA_TRY(or_text(requests.get_json("/v1/health", StatusCheck::kRefuseErrors)));
  VELKA_TRY(check_profile_support(options.profile_id, health));
  const json::Value* features = health.find("features");
  if (features == nullptr || !features->is_array() || !has_shared_feature(features->as_array())) {
    return fail(
        "Sync-Server aktualisieren: gemeinsame Artifacts und MCP-Vorlagen werden noch nicht "
        "unterstützt.");
  }
  auto db = VELKA_TRY(open_shared_sync_db(data_dir));

  std::map<DocumentKey, uint64_t> table;
  VELKA_TRY(list_documents(requests, table));
  for (const std::string& id : peers.global_artifact_ids(data_dir)) {
    table.try_emplace({"artifact", id}, 0);
    table.try_emplace({"artifact-state", id}, 0);
  }
  for (std::string& id : VELKA_TRY(shared_template_ids(db))) {
    table.try_emplace({"mcp", std::move(id)}, 0);
  }

  RunContext run{peers, data_dir, requests, options, db};
  for (const auto& [key, remote] : table) VELKA_TRY(sync_document(run, key, remote));
  return {};
}

Result<json::Value> shared_sync_status(const fs::path& data_dir) {
  auto db = VELKA_TRY(open_shared_sync_db(data_dir));
  json::Array conflicts = VELKA_TRY(shared_conflict_entries(db));
  json::Array templates = VELKA_TRY(shared_template_entries(db));
  json::Value plugins;
  if (auto text = platform::read_file(data_dir / kPluginSyncStatusFile)) {
    plugins = parsed_or_null(*text);
  }
  return json::Value::object({{"conflicts", std::move(conflicts)},
                              {"templates", std::move(templates)},
                              {"plugins", std::move(plugins)}});
}

Result<void> shared_sync_resolve(const SharedSyncPeers& peers, std::string_view kind,
                                 std::string_view id, std::string_view choice,
                                 const std::function<void()>& before_apply) {
  auto lock = VELKA_TRY(SHARED_SYNC_LOCK.lock());
  if (choice != "local" && choice != "remote") return fail("Ungültige Auswahl.");
  const fs::path data_dir = VELKA_TRY(peers.data_dir());
  auto db = VELKA_TRY(open_shared_sync_db(data_dir));
  const StoredDocument conflict = VELKA_TRY(query_shared_conflict(db, kind, id));
  const json::Value payload = VELKA_TRY(json::parse(conflict.payload));
  if (choice == "remote") {
    const auto local = VELKA_TRY(local_shared_document(peers, data_dir, kind, id));
    if (before_apply) before_apply();
    if (!VELKA_TRY(apply_shared_document(peers, data_dir, kind, id, payload, local))) {
      return fail("Daten wurden inzwischen geändert. Erneut prüfen.");
    }
  }
  VELKA_TRY(upsert_baseline(db, kind, id, conflict.version, payload));
  return delete_shared_conflict(db, kind, id);
}

}  // namespace velka::sync
