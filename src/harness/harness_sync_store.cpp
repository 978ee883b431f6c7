#include "harness/harness_sync_store.hpp"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "common/ids.hpp"
#include "harness/harness_service.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/unicode.hpp"
#include "records/text_helpers.hpp"
#include "sync/sync_config.hpp"
#include "sync/sync_status.hpp"

namespace velka::harness {

namespace fs = std::filesystem;
using platform::SqliteConnection;
using platform::SqliteStatement;

namespace {

// Version 1: projects, device-independent message ids and the sync tables.
constexpr const char* kVersion1Schema =
    "ALTER TABLE harness_chats ADD COLUMN project_id TEXT;"
    "ALTER TABLE harness_messages ADD COLUMN sync_id TEXT;"
    "ALTER TABLE harness_messages ADD COLUMN server_seq INTEGER;"
    "CREATE UNIQUE INDEX harness_messages_sync_id ON harness_messages(sync_id);"
    "CREATE INDEX harness_chats_project_updated ON harness_chats(project_id,updated_at DESC);"
    "CREATE TABLE harness_projects(project_id TEXT PRIMARY KEY,cwd TEXT UNIQUE,"
    "display_name TEXT NOT NULL);"
    "CREATE TABLE sync_outbox(event_id TEXT PRIMARY KEY,project_id TEXT NOT NULL,"
    "kind TEXT NOT NULL,entity_id TEXT NOT NULL,base_version INTEGER,payload TEXT NOT NULL,"
    "uploaded INTEGER NOT NULL DEFAULT 0,conflict_version INTEGER);"
    "CREATE TABLE sync_seen(event_id TEXT PRIMARY KEY,seq INTEGER NOT NULL);"
    "CREATE TABLE sync_state(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "PRAGMA user_version=1;";

constexpr const char* kMemoryTables =
    "CREATE TABLE IF NOT EXISTS harness_memories(id TEXT PRIMARY KEY,project_id TEXT NOT NULL,"
    "scope TEXT NOT NULL CHECK(scope IN ('personal','project')),text TEXT NOT NULL,"
    "source TEXT NOT NULL,version INTEGER NOT NULL,deleted INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS harness_memory_conflicts(id INTEGER PRIMARY KEY,"
    "entity_id TEXT NOT NULL,project_id TEXT NOT NULL,remote_version INTEGER NOT NULL,"
    "remote_kind TEXT NOT NULL,remote_payload TEXT NOT NULL,local_event_id TEXT NOT NULL,"
    "resolved INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS velka_settings(id INTEGER PRIMARY KEY CHECK(id=1),"
    "value TEXT NOT NULL,server_seq INTEGER NOT NULL DEFAULT 0);";

// Version 2: the knowledge of the learning system.
constexpr const char* kVersion2Schema =
    "CREATE TABLE velka_knowledge(id TEXT PRIMARY KEY,"
    "kind TEXT NOT NULL CHECK(kind IN ('memory','skill')),project_id TEXT NOT NULL,"
    "scope TEXT NOT NULL CHECK(scope IN ('personal','project')),slug TEXT,description TEXT,"
    "body TEXT NOT NULL,source_agent TEXT NOT NULL,source_chat_local TEXT,"
    "revision INTEGER NOT NULL CHECK(revision>=1),"
    "server_version INTEGER NOT NULL DEFAULT 0 CHECK(server_version>=0),"
    "enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)),"
    "deleted INTEGER NOT NULL DEFAULT 0 CHECK(deleted IN (0,1)),"
    "created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL,"
    "CHECK((kind='memory' AND slug IS NULL) OR (kind='skill' AND slug IS NOT NULL)));"
    "CREATE INDEX velka_knowledge_project_kind ON velka_knowledge(project_id,kind,enabled,deleted);"
    "CREATE INDEX velka_knowledge_skill_slug ON velka_knowledge(project_id,kind,slug) "
    "WHERE deleted=0;"
    "CREATE TABLE velka_knowledge_versions(id TEXT NOT NULL,revision INTEGER NOT NULL,slug TEXT,"
    "description TEXT,body TEXT NOT NULL,enabled INTEGER NOT NULL,updated_at INTEGER NOT NULL,"
    "PRIMARY KEY(id,revision));"
    "CREATE TABLE velka_learning_conflicts(id INTEGER PRIMARY KEY,entity_id TEXT NOT NULL,"
    "project_id TEXT NOT NULL,remote_version INTEGER NOT NULL,remote_kind TEXT NOT NULL,"
    "remote_payload TEXT NOT NULL,local_event_id TEXT NOT NULL,"
    "resolved INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE velka_learning_settings(id INTEGER PRIMARY KEY CHECK(id=1),"
    "enabled INTEGER NOT NULL CHECK(enabled IN (0,1)));"
    "INSERT INTO velka_learning_settings(id,enabled) VALUES(1,1);"
    "PRAGMA user_version=2;";

// A file already at version 2 only gets its skill index rebuilt.
constexpr const char* kSkillIndexRefresh =
    "DROP INDEX IF EXISTS velka_knowledge_skill_slug;"
    "CREATE INDEX velka_knowledge_skill_slug ON velka_knowledge(project_id,kind,slug) "
    "WHERE deleted=0;";

constexpr const char* kKnowledgeKindPrefix = "velka.knowledge.";
constexpr size_t kProjectNameChars = 128;

Result<int64_t> user_version(SqliteConnection& db) {
  return db.query_row("PRAGMA user_version", {},
                      [](const SqliteStatement& row) { return row.column_i64(0); });
}

// The copy's name: the database's extension replaced by `suffix`.
fs::path backup_path(const fs::path& database, std::string_view suffix) {
  fs::path copy = database;
  copy.replace_extension(suffix);
  return copy;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<void> vacuum_into(SqliteConnection& db, const fs::path& target) {
  VELKA_TRY(db.execute("VACUUM INTO ?1", {target.string()}));
  return {};
}

// A complete copy beside the database, taken once: an existing copy is never
// refreshed, so the first one keeps the state before any migration. The
// migration holds its transaction open, inside which VACUUM cannot run, so the
// copy is read through a connection of its own; it sees the committed file,
// which is the state before this start's changes.
Result<void> backup_once(const fs::path& database, std::string_view suffix, bool existed_before) {
  if (!existed_before) return {};
  fs::path copy = backup_path(database, suffix);
  if (path_exists(copy)) return {};
  auto reader = VELKA_TRY(SqliteConnection::open(database, platform::SqliteOpen::kReadOnly));
  VELKA_TRY(reader.set_busy_timeout(kBusyTimeout));
  return vacuum_into(reader, copy);
}

Result<void> enqueue_new_event(SqliteConnection& db, std::string project_id, std::string kind,
                               std::string entity_id, json::Value payload) {
  records::SyncEvent event;
  event.schema_version = 1;
  event.event_id = uuid_v4();
  event.project_id = std::move(project_id);
  event.kind = std::move(kind);
  event.entity_id = std::move(entity_id);
  event.payload = std::move(payload);
  return enqueue_outbox_event(db, event);
}

// One project per distinct chat folder; the chats point at theirs.
Result<void> assign_projects(SqliteConnection& db) {
  std::vector<std::string> folders;
  {
    auto rows = VELKA_TRY(db.prepare("SELECT DISTINCT cwd FROM harness_chats"));
    while (VELKA_TRY(rows.step())) folders.push_back(VELKA_TRY(rows.column_text(0)));
  }
  for (const std::string& cwd : folders) {
    std::string project_id = uuid_v4();
    VELKA_TRY(
        db.execute("INSERT INTO harness_projects(project_id,cwd,display_name) VALUES(?1,?2,?3)",
                   {project_id, cwd, project_display_name(cwd)}));
    VELKA_TRY(db.execute("UPDATE harness_chats SET project_id=?1 WHERE cwd=?2", {project_id, cwd}));
  }
  return {};
}

Result<void> queue_existing_chats(SqliteConnection& db) {
  struct Chat {
    std::string id, project_id, provider, model, title;
    int64_t created_at = 0, updated_at = 0;
  };
  std::vector<Chat> chats;
  {
    auto rows = VELKA_TRY(db.prepare(
        "SELECT id,project_id,provider,model,title,created_at,updated_at FROM harness_chats"));
    while (VELKA_TRY(rows.step())) {
      chats.push_back({VELKA_TRY(rows.column_text(0)), VELKA_TRY(rows.column_text(1)),
                       VELKA_TRY(rows.column_text(2)), VELKA_TRY(rows.column_text(3)),
                       VELKA_TRY(rows.column_text(4)), VELKA_TRY(rows.column_i64(5)),
                       VELKA_TRY(rows.column_i64(6))});
    }
  }
  for (Chat& chat : chats) {
    std::string name = VELKA_TRY(db.query_row(
        "SELECT display_name FROM harness_projects WHERE project_id=?1", {chat.project_id},
        [](const SqliteStatement& row) { return row.column_text(0); }));
    json::Value payload = json::Value::object({
        {"createdAt", chat.created_at},
        {"model", std::move(chat.model)},
        {"projectName", std::move(name)},
        {"provider", std::move(chat.provider)},
        {"title", std::move(chat.title)},
        {"updatedAt", chat.updated_at},
    });
    VELKA_TRY(enqueue_new_event(db, std::move(chat.project_id), "harness.chat", chat.id,
                                std::move(payload)));
  }
  return {};
}

Result<void> queue_existing_messages(SqliteConnection& db) {
  struct Message {
    int64_t id = 0;
    std::string chat_id, role, text;
    int64_t created_at = 0;
  };
  std::vector<Message> messages;
  {
    auto rows = VELKA_TRY(
        db.prepare("SELECT id,chat_id,role,text,created_at FROM harness_messages ORDER BY id"));
    while (VELKA_TRY(rows.step())) {
      messages.push_back({VELKA_TRY(rows.column_i64(0)), VELKA_TRY(rows.column_text(1)),
                          VELKA_TRY(rows.column_text(2)), VELKA_TRY(rows.column_text(3)),
                          VELKA_TRY(rows.column_i64(4))});
    }
  }
  for (Message& message : messages) {
    std::string sync_id = uuid_v4();
    VELKA_TRY(
        db.execute("UPDATE harness_messages SET sync_id=?1 WHERE id=?2", {sync_id, message.id}));
    std::string project_id = VELKA_TRY(
        db.query_row("SELECT project_id FROM harness_chats WHERE id=?1", {message.chat_id},
                     [](const SqliteStatement& row) { return row.column_text(0); }));
    json::Value payload = json::Value::object({
        {"chatId", std::move(message.chat_id)},
        {"createdAt", message.created_at},
        {"role", std::move(message.role)},
        {"text", std::move(message.text)},
    });
    VELKA_TRY(enqueue_new_event(db, std::move(project_id), "harness.message", std::move(sync_id),
                                std::move(payload)));
  }
  return {};
}

Result<bool> has_column(SqliteConnection& db, std::string_view table, std::string_view column) {
  auto rows = VELKA_TRY(db.prepare("PRAGMA table_info(" + std::string(table) + ")"));
  while (VELKA_TRY(rows.step())) {
    if (VELKA_TRY(rows.column_text(1)) == column) return true;
  }
  return false;
}

}  // namespace

std::string project_display_name(std::string_view cwd) {
  std::string_view last;
  bool up = false;
  size_t pos = 0;
  while (pos <= cwd.size()) {
    size_t end = cwd.find('/', pos);
    if (end == std::string_view::npos) end = cwd.size();
    std::string_view part = cwd.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      last = part;
      up = part == "..";
    }
    pos = end + 1;
  }
  if (last.empty() || up || !platform::is_valid_utf8(last)) return "Projekt";
  return records::take_chars(last, kProjectNameChars);
}

// ---------------------------------------------------------------------------
// Versions and copies

Result<void> migrate_harness_db(SqliteConnection& db, const fs::path& path, bool existed_before) {
  int64_t version = VELKA_TRY(user_version(db));
  if (version > kHarnessSchemaVersion) {
    return fail("Harness-Datenbank hat unbekannte Version " + std::to_string(version) + ".");
  }
  if (version == kHarnessSchemaVersion) return db.execute_batch(kSkillIndexRefresh);

  VELKA_TRY(backup_once(path, "pre-learning.bak", existed_before));
  VELKA_TRY(migrate_harness_db_v1(db, path, existed_before));
  return db.execute_batch(kVersion2Schema);
}

Result<void> migrate_harness_db_v1(SqliteConnection& db, const fs::path& path,
                                   bool existed_before) {
  int64_t version = VELKA_TRY(user_version(db));
  if (version == 1) {
    // Some version-1 files were written before messages had a server number.
    if (!VELKA_TRY(has_column(db, "harness_messages", "server_seq"))) {
      VELKA_TRY(backup_once(path, "sqlite.bak", existed_before));
      VELKA_TRY(db.execute_batch("ALTER TABLE harness_messages ADD COLUMN server_seq INTEGER;"));
    }
    return ensure_memory_tables(db);
  }

  VELKA_TRY(backup_once(path, "sqlite.bak", existed_before));
  // Chats and messages from before sync get projects, ids and outbox events,
  // so that the sync uploads the old history like any newer change.
  VELKA_TRY(db.execute_batch(kVersion1Schema));
  VELKA_TRY(assign_projects(db));
  VELKA_TRY(queue_existing_chats(db));
  VELKA_TRY(queue_existing_messages(db));
  return ensure_memory_tables(db);
}

Result<void> ensure_memory_tables(SqliteConnection& db) {
  return db.execute_batch(kMemoryTables);
}

Result<void> pre_sync_backup(SqliteConnection& db) {
  std::string file = VELKA_TRY(db.query_row(
      "PRAGMA database_list", {}, [](const SqliteStatement& row) { return row.column_text(2); }));
  if (file.empty()) return {};
  fs::path copy = backup_path(file, "pre-sync.bak");
  if (path_exists(copy)) return {};
  return vacuum_into(db, copy);
}

// ---------------------------------------------------------------------------
// Outbox and cursor

Result<void> enqueue_outbox_event(SqliteConnection& db, const records::SyncEvent& event) {
  VELKA_TRY(
      db.execute("INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload) "
                 "VALUES(?1,?2,?3,?4,?5,?6)",
                 {event.event_id, event.project_id, event.kind, event.entity_id, event.base_version,
                  json::to_text(event.payload)}));
  return {};
}

Result<std::vector<records::SyncEvent>> read_outbox_batch(SqliteConnection& db) {
  auto rows = VELKA_TRY(
      db.prepare("SELECT event_id,project_id,kind,entity_id,base_version,payload FROM sync_outbox "
                 "WHERE uploaded=0 AND conflict_version IS NULL ORDER BY rowid LIMIT 100"));
  std::vector<records::SyncEvent> events;
  while (VELKA_TRY(rows.step())) {
    records::SyncEvent event;
    event.schema_version = 1;
    event.event_id = VELKA_TRY(rows.column_text(0));
    event.project_id = VELKA_TRY(rows.column_text(1));
    event.kind = VELKA_TRY(rows.column_text(2));
    event.entity_id = VELKA_TRY(rows.column_text(3));
    event.base_version = VELKA_TRY(rows.column_optional_i64(4));
    std::string payload = VELKA_TRY(rows.column_text(5));
    auto parsed = json::parse(payload);
    if (!parsed) return fail("Conversion error from type Text at index: 5, " + parsed.error());
    event.payload = std::move(*parsed);
    events.push_back(std::move(event));
  }
  return events;
}

Result<void> mark_event_uploaded(SqliteConnection& db, std::string_view event_id) {
  return db.transaction([&]() -> Result<void> {
    struct Row {
      std::string kind, entity_id;
      std::optional<int64_t> base_version;
    };
    auto read_row = [](const SqliteStatement& r) -> Result<Row> {
      return Row{VELKA_TRY(r.column_text(0)), VELKA_TRY(r.column_text(1)),
                 VELKA_TRY(r.column_optional_i64(2))};
    };
    auto row = VELKA_TRY(
        db.query_optional("SELECT kind,entity_id,base_version FROM sync_outbox WHERE event_id=?1",
                          {event_id}, read_row));
    VELKA_TRY(db.execute("UPDATE sync_outbox SET uploaded=1 WHERE event_id=?1", {event_id}));
    if (!row || !row->base_version || !row->kind.starts_with(kKnowledgeKindPrefix)) return {};
    // Accepting the change gave the entry the next version on the server.
    int64_t base = *row->base_version;
    int64_t version = base == std::numeric_limits<int64_t>::max() ? base : base + 1;
    VELKA_TRY(
        db.execute("UPDATE velka_knowledge SET server_version=MAX(server_version,?1) "
                   "WHERE id=?2",
                   {version, row->entity_id}));
    VELKA_TRY(
        db.execute("UPDATE sync_outbox SET base_version=?1 WHERE entity_id=?2 AND kind "
                   "LIKE 'velka.knowledge.%' AND uploaded=0 AND base_version<?1",
                   {version, row->entity_id}));
    return {};
  });
}

std::optional<int64_t> parse_stored_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

Result<int64_t> read_sync_cursor(SqliteConnection& db) {
  auto text =
      VELKA_TRY(db.query_optional("SELECT value FROM sync_state WHERE key='cursor'", {},
                                  [](const SqliteStatement& row) { return row.column_text(0); }));
  if (!text) return 0;
  return parse_stored_i64(*text).value_or(0);
}

Result<std::optional<std::string>> pending_knowledge_event(SqliteConnection& db,
                                                           std::string_view entity_id) {
  return db.query_optional(
      "SELECT event_id FROM sync_outbox WHERE entity_id=?1 AND kind LIKE 'velka.knowledge.%' "
      "AND uploaded=0 ORDER BY rowid LIMIT 1",
      {entity_id}, [](const SqliteStatement& row) { return row.column_text(0); });
}

Result<std::string> harness_sync_status(shell::App& app, HarnessService& service) {
  auto config = VELKA_TRY(sync::load_sync_config(app));
  auto db = VELKA_TRY(service.db->lock());
  json::Value status = VELKA_TRY(sync::sync_status(*db, config.has_value(), config));
  return json::to_text(status);
}

}  // namespace velka::harness
