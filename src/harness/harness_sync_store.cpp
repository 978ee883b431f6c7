/*
 * Moves harness.sqlite to the current table layout and carries device sync through it in both
 * directions. Going out, changes become rows of `sync_outbox`, are read in batches and marked once
 * accepted; the migration feeds the chats and messages of old files into the same queue. Coming
 * in, apply_remote_events runs one transaction per event, picks a handler by kind, then records
 * the event id in `sync_seen` and the position in `sync_state`. The directions meet in the outbox:
 * an incoming memory change is checked against unsent local ones before it may touch the table.
 * The migration must run first, because the sync functions rely on its tables.
 */
#include "harness/harness_sync_store.hpp"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "common/ids.hpp"
#include "harness/harness_knowledge.hpp"
#include "harness/harness_memories.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_settings.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/unicode.hpp"
#include "records/text_helpers.hpp"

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

// These statements must stay repeatable: they run after the version 1 schema and also on a file
// that is already at version 1, where some of the tables may exist. They leave user_version alone.
// CHECK(id=1) limits `velka_settings` to one row, which is what lets the settings upsert use a
// fixed id.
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

// The trailing dot is part of the match. The same prefix is written out again in the LIKE patterns
// of the SQL below, so a change here has to be made there too.
constexpr const char* kKnowledgeKindPrefix = "velka.knowledge.";
constexpr const char* kMemoryKindPrefix = "harness.memory.";
constexpr const char* kUnmappedProjectName = "Unzugeordnet";
constexpr size_t kProjectNameChars = 128;

// A file that has never been given a version reads as 0, which sends it through the full
// migration.
Result<int64_t> user_version(SqliteConnection& db) {
  return db.query_row("PRAGMA user_version", {},
                      [](const SqliteStatement& row) { return row.column_i64(0); });
}

// The copy's name: the database's extension replaced by `suffix`.
fs::path backup_path(const fs::path& database, std::string_view suffix) {
  // replace_extension puts in the dot itself, so the suffix comes without one: harness.sqlite with
  // "pre-sync.bak" becomes harness.pre-sync.bak.
  fs::path copy = database;
  copy.replace_extension(suffix);
  return copy;
}

// The error_code overload keeps exists() from throwing. A path that cannot be examined counts as
// absent, so the copy is then attempted and any failure shows up there as a Result.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// VACUUM INTO refuses a target that already holds data and cannot run inside a transaction, so
// callers test the path first and pass a connection with none open. Binding the path as a
// parameter lets it contain quotes.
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
  // A file created during this start holds no earlier data worth a copy.
  if (!existed_before) return {};
  fs::path copy = backup_path(database, suffix);
  if (path_exists(copy)) return {};
  auto reader = VELKA_TRY(SqliteConnection::open(database, platform::SqliteOpen::kReadOnly));
  // Another program may hold a lock on the same file, so the second connection waits for a while
  // instead of failing at once.
  VELKA_TRY(reader.set_busy_timeout(kBusyTimeout));
  return vacuum_into(reader, copy);
}

// One project per distinct chat folder; the chats point at theirs.
Result<void> assign_projects(SqliteConnection& db) {
  // The folders are collected first and the statement is closed by its block before the loop
  // writes, because the loop updates the very table this query reads.
  std::vector<std::string> folders;
  {
    auto rows = VELKA_TRY(db.prepare("SELECT DISTINCT cwd FROM harness_chats"));
    while (VELKA_TRY(rows.step())) folders.push_back(VELKA_TRY(rows.column_text(0)));
  }
  for (const std::string& cwd : folders) {
    // DISTINCT yields each folder once, so the UNIQUE constraint on `cwd` holds. Projects are told
    // apart by folder, not by name: /a/app and /b/app become two projects that are both called
    // "app".
    std::string project_id = uuid_v4();
    VELKA_TRY(
        db.execute("INSERT INTO harness_projects(project_id,cwd,display_name) VALUES(?1,?2,?3)",
                   {project_id, cwd, folder_display_name(cwd)}));
    VELKA_TRY(db.execute("UPDATE harness_chats SET project_id=?1 WHERE cwd=?2", {project_id, cwd}));
  }
  return {};
}

// Has to follow assign_projects, which fills the `project_id` read here and creates the project
// row whose name goes into the payload. The chats are read completely before the first event is
// written.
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
    // The payload carries the project name so that a device without this project can create it
    // from the event; apply_in_transaction looks for this key. The folder itself is not part of
    // the payload.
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

// Runs after queue_existing_chats so that the chat events stand earlier in the outbox than the
// messages that refer to them. ORDER BY id keeps the messages in their stored order, which the
// upload then follows.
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
    // The same id goes into the row and into the event. When the event is downloaded again,
    // apply_remote_message finds this row through its unique `sync_id` instead of adding a second
    // one; the local integer id means nothing on another device.
    std::string sync_id = uuid_v4();
    VELKA_TRY(
        db.execute("UPDATE harness_messages SET sync_id=?1 WHERE id=?2", {sync_id, message.id}));
    // A message row has no project of its own, so it takes the one assigned to its chat.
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

// Walks the components and remembers the last one that counts; empty parts and "." are passed
// over, so "/home/app/" and "/home/app/." both give "app".
std::string folder_display_name(std::string_view cwd) {
  std::string_view last;
  bool up = false;
  size_t pos = 0;
  // The bound is <= so that an empty text still makes one harmless pass. After the last component
  // `pos` becomes size + 1, which ends the loop before substr could be given a position out of
  // range.
  while (pos <= cwd.size()) {
    size_t end = cwd.find('/', pos);
    if (end == std::string_view::npos) end = cwd.size();
    std::string_view part = cwd.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      last = part;
      // Only a final ".." counts, because a later component clears the flag: "/a/.." gives
      // "Projekt", while "/a/../b" gives "b". The path is not resolved against the disk.
      up = part == "..";
    }
    pos = end + 1;
  }
  // The text check comes before take_chars, so the shortening works on valid UTF-8 only.
  if (last.empty() || up || !platform::is_valid_utf8(last)) return "Projekt";
  return records::take_chars(last, kProjectNameChars);
}

// ---------------------------------------------------------------------------
// Versions and copies

Result<void> migrate_harness_db(SqliteConnection& db, const fs::path& path, bool existed_before) {
  // Read inside the caller's transaction, so the version cannot change between this test and the
  // steps that depend on it.
  int64_t version = VELKA_TRY(user_version(db));
  if (version > kHarnessSchemaVersion) {
    return fail("Harness-Datenbank hat unbekannte Version " + std::to_string(version) + ".");
  }
  // This runs on each start with a current file, which is why the batch drops the index before
  // creating it and touches no rows.
  if (version == kHarnessSchemaVersion) return db.execute_batch(kSkillIndexRefresh);

  // Must come before the first change. A version 0 file gets two copies, this one and the one
  // taken in migrate_harness_db_v1, and both hold the version 0 state.
  VELKA_TRY(backup_once(path, "pre-learning.bak", existed_before));
  VELKA_TRY(migrate_harness_db_v1(db, path, existed_before));
  // The version 2 tables are created without IF NOT EXISTS, so this batch can run only once per
  // file. It raises user_version as its last statement, and the number rolls back together with
  // the tables if the caller's transaction fails.
  return db.execute_batch(kVersion2Schema);
}

Result<void> migrate_harness_db_v1(SqliteConnection& db, const fs::path& path,
                                   bool existed_before) {
  // Reads the version again because this function can also be called on its own. Anything other
  // than 1 takes the full path below, so it must not be given a file that is already at version 2.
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
  // The order is fixed: the projects need the new columns and tables, the chat events need the
  // projects, and the message events need the project ids on the chats.
  VELKA_TRY(assign_projects(db));
  VELKA_TRY(queue_existing_chats(db));
  VELKA_TRY(queue_existing_messages(db));
  return ensure_memory_tables(db);
}

// Can be repeated on any file, since existing tables and their rows are left as they are.
Result<void> ensure_memory_tables(SqliteConnection& db) {
  return db.execute_batch(kMemoryTables);
}

// Unlike backup_once this copies through the given connection, so the caller must not have a
// transaction open.
Result<void> pre_sync_backup(SqliteConnection& db) {
  // The first row of database_list is the main database and its column 2 the file path, which is
  // empty for a database in memory.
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
  // `uploaded` and `conflict_version` are left to their defaults, 0 and NULL, which makes the
  // event pending at once. A second event with the same id violates the primary key and fails. The
  // schema version is not stored.
  VELKA_TRY(
      db.execute("INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload) "
                 "VALUES(?1,?2,?3,?4,?5,?6)",
                 {event.event_id, event.project_id, event.kind, event.entity_id, event.base_version,
                  json::to_text(event.payload)}));
  return {};
}

// Without a base version, as for chats and messages, the event takes no part in version counting.
// Memory and knowledge changes name the server version they were made on.
Result<void> enqueue_new_event(SqliteConnection& db, std::string project_id, std::string kind,
                               std::string entity_id, json::Value payload,
                               std::optional<int64_t> base_version) {
  records::SyncEvent event;
  event.schema_version = 1;
  event.event_id = uuid_v4();
  event.project_id = std::move(project_id);
  event.kind = std::move(kind);
  event.entity_id = std::move(entity_id);
  event.base_version = base_version;
  event.payload = std::move(payload);
  return enqueue_outbox_event(db, event);
}

// Reading changes nothing, so the same events come back until they are marked as uploaded or in
// conflict. Events in conflict are skipped without holding up those queued behind them.
Result<std::vector<records::SyncEvent>> read_outbox_batch(SqliteConnection& db) {
  auto rows = VELKA_TRY(
      db.prepare("SELECT event_id,project_id,kind,entity_id,base_version,payload FROM sync_outbox "
                 "WHERE uploaded=0 AND conflict_version IS NULL ORDER BY rowid LIMIT 100"));
  std::vector<records::SyncEvent> events;
  while (VELKA_TRY(rows.step())) {
    records::SyncEvent event;
    // The outbox has no column for the schema version; 1 matches what enqueue_new_event writes and
    // what apply_remote_events accepts.
    event.schema_version = 1;
    event.event_id = VELKA_TRY(rows.column_text(0));
    event.project_id = VELKA_TRY(rows.column_text(1));
    event.kind = VELKA_TRY(rows.column_text(2));
    event.entity_id = VELKA_TRY(rows.column_text(3));
    event.base_version = VELKA_TRY(rows.column_optional_i64(4));
    std::string payload = VELKA_TRY(rows.column_text(5));
    auto parsed = json::parse(payload);
    // One unreadable payload fails the whole batch, including the good events read before it.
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
    // Read as optional because an unknown id is allowed: the update below then matches no row and
    // the function ends with success.
    auto row = VELKA_TRY(
        db.query_optional("SELECT kind,entity_id,base_version FROM sync_outbox WHERE event_id=?1",
                          {event_id}, read_row));
    // Marking the event first also keeps it out of the rebasing further down, which looks for
    // uploaded=0.
    VELKA_TRY(db.execute("UPDATE sync_outbox SET uploaded=1 WHERE event_id=?1", {event_id}));
    if (!row || !row->base_version || !row->kind.starts_with(kKnowledgeKindPrefix)) return {};
    // Accepting the change gave the entry the next version on the server.
    int64_t base = *row->base_version;
    // An accepted change based on version 4 makes version 5. At the largest 64-bit value the
    // number stays put, because adding one would overflow.
    int64_t version = base == std::numeric_limits<int64_t>::max() ? base : base + 1;
    // MAX keeps a higher version that a download may already have stored.
    VELKA_TRY(
        db.execute("UPDATE velka_knowledge SET server_version=MAX(server_version,?1) "
                   "WHERE id=?2",
                   {version, row->entity_id}));
    // Later local edits were made on top of the accepted one, so those still based on version 4
    // now name 5. Rows with a higher base stay unchanged, as do rows whose base is NULL, since the
    // comparison is then not true. Events in conflict are included.
    VELKA_TRY(
        db.execute("UPDATE sync_outbox SET base_version=?1 WHERE entity_id=?2 AND kind "
                   "LIKE 'velka.knowledge.%' AND uploaded=0 AND base_version<?1",
                   {version, row->entity_id}));
    return {};
  });
}

// ---------------------------------------------------------------------------
// Downloaded events

namespace {

// A missing key answers null, so callers test the pointer before using it. It is no copy and must
// not outlive the event.
const std::string* payload_text(const json::Value& payload, std::string_view key) {
  const json::Value* member = payload.find(key);
  return member != nullptr ? member->get_string() : nullptr;
}

// Callers test whether a number is present, not its value, so a timestamp of 0 is accepted.
std::optional<int64_t> payload_i64(const json::Value& payload, std::string_view key) {
  const json::Value* member = payload.find(key);
  return member != nullptr ? member->get_i64() : std::nullopt;
}

// The project row is expected to exist already; apply_in_transaction adds it before it calls this
// handler.
Result<void> apply_remote_chat(SqliteConnection& db, const records::SyncEvent& event) {
  const json::Value& payload = event.payload;
  const std::string* provider = payload_text(payload, "provider");
  const std::string* model = payload_text(payload, "model");
  const std::string* title = payload_text(payload, "title");
  auto created_at = payload_i64(payload, "createdAt");
  auto updated_at = payload_i64(payload, "updatedAt");
  if (provider == nullptr || model == nullptr || title == nullptr || !created_at || !updated_at) {
    return fail("Ungültiger Chat im Sync.");
  }
  // Chats of a project without a folder wait with an empty one until it is mapped.
  auto cwd = VELKA_TRY(
      db.query_row("SELECT cwd FROM harness_projects WHERE project_id=?1", {event.project_id},
                   [](const SqliteStatement& row) { return row.column_optional_text(0); }));
  // OR IGNORE leaves a chat that is already known untouched, be it this device's own or one
  // received before, so its title and model are not overwritten.
  VELKA_TRY(db.execute(
      "INSERT OR IGNORE INTO harness_chats(id,cwd,project_id,provider,model,title,created_at,"
      "updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
      {event.entity_id, cwd.value_or(""), event.project_id, *provider, *model, *title, *created_at,
       *updated_at}));
  return {};
}

Result<void> apply_remote_message(SqliteConnection& db, int64_t seq,
                                  const records::SyncEvent& event) {
  const json::Value& payload = event.payload;
  const std::string* chat_id = payload_text(payload, "chatId");
  const std::string* role = payload_text(payload, "role");
  const std::string* text = payload_text(payload, "text");
  auto created_at = payload_i64(payload, "createdAt");
  if (chat_id == nullptr || role == nullptr || text == nullptr || !created_at) {
    return fail("Ungültige Nachricht im Sync.");
  }
  // Checked before the first write, since the role comes from outside and goes into the table as
  // it is.
  if (*role != "user" && *role != "assistant") return fail("Ungültige Rolle im Sync.");
  // This device's own message coming back keeps its text and gets its number.
  VELKA_TRY(db.execute(
      "INSERT INTO harness_messages(chat_id,sync_id,role,text,created_at,server_seq) "
      "VALUES(?1,?2,?3,?4,?5,?6)\n"
      "                    ON CONFLICT(sync_id) DO UPDATE SET server_seq=excluded.server_seq",
      {*chat_id, event.entity_id, *role, *text, *created_at, seq}));
  // A chat last changed at 500 stays there for a message from 300 and moves to 700 for one from
  // 700, so late arrivals do not push it down the list.
  VELKA_TRY(db.execute("UPDATE harness_chats SET updated_at=MAX(updated_at,?2) WHERE id=?1",
                       {*chat_id, *created_at}));
  return {};
}

// The settings belong to the user and not to a project, so only the personal project id is
// accepted.
Result<void> apply_remote_settings(SqliteConnection& db, int64_t seq,
                                   const records::SyncEvent& event) {
  if (event.project_id != PERSONAL_PROJECT_ID) {
    return fail("Einstellungen haben falschen Geltungsbereich.");
  }
  const json::Value* value = event.payload.find("settings");
  if (value == nullptr) return fail("Ungültige Velka-Einstellungen im Sync.");
  auto settings = json::from_value<records::VelkaSyncSettings>(*value);
  if (!settings) return fail("Ungültige Velka-Einstellungen im Sync.");
  // Downloaded settings pass the same rules as local ones before they can replace the row. What is
  // stored is the record written out again, not the received text.
  VELKA_TRY(validate_sync_settings(*settings));
  // Only a newer server number replaces the row; a local save stores 0.
  VELKA_TRY(
      db.execute("INSERT INTO velka_settings(id,value,server_seq) VALUES(1,?1,?2)\n"
                 "                    ON CONFLICT(id) DO UPDATE SET "
                 "value=excluded.value,server_seq=excluded.server_seq\n"
                 "                    WHERE excluded.server_seq > velka_settings.server_seq",
                 {json::to_text(*settings), seq}));
  return {};
}

// Steps after the schema check, inside the event's transaction.
Result<void> apply_in_transaction(SqliteConnection& db, int64_t seq,
                                  const records::SyncEvent& event) {
  // Events can arrive more than once, and this lookup by event id keeps the handlers from running
  // twice.
  auto seen =
      VELKA_TRY(db.query_optional("SELECT 1 FROM sync_seen WHERE event_id=?1", {event.event_id},
                                  [](const SqliteStatement& row) { return row.column_i64(0); }));
  // The project row must exist before the handlers run. An existing one keeps its folder and name,
  // because the insert ignores a duplicate id.
  if (!seen) {
    if (event.project_id != PERSONAL_PROJECT_ID) {
      // A project new to this device arrives without a folder.
      const std::string* name = payload_text(event.payload, "projectName");
      VELKA_TRY(db.execute(
          "INSERT OR IGNORE INTO harness_projects(project_id,cwd,display_name) "
          "VALUES(?1,NULL,?2)",
          {event.project_id, name != nullptr ? *name : std::string(kUnmappedProjectName)}));
    }
    const std::string& kind = event.kind;
    if (kind == "harness.chat") {
      VELKA_TRY(apply_remote_chat(db, event));
    } else if (kind == "harness.message") {
      VELKA_TRY(apply_remote_message(db, seq, event));
    } else if (kind == "velka.settings") {
      VELKA_TRY(apply_remote_settings(db, seq, event));
    } else if (kind.starts_with(kMemoryKindPrefix)) {
      VELKA_TRY(apply_remote_memory_event(db, event));
    } else if (kind.starts_with(kKnowledgeKindPrefix)) {
      VELKA_TRY(apply_remote_knowledge_event(db, event, false));
    } else {
      // Failing here rolls back the whole event, including a project row just added, and the
      // cursor stays in front of it.
      return fail("Fremde Datenart im Sync.");
    }
    // Marked only after its handler succeeded. An event that a handler deliberately passes over,
    // such as an outdated memory version, is marked as well.
    VELKA_TRY(
        db.execute("INSERT INTO sync_seen(event_id,seq) VALUES(?1,?2)", {event.event_id, seq}));
  }
  // The cursor takes `seq` whatever it held before, so events have to be applied in rising order;
  // a lower number would move it back.
  VELKA_TRY(db.execute(
      "INSERT INTO sync_state(key,value) VALUES('cursor',?1) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      {std::to_string(seq)}));
  return {};
}

}  // namespace

Result<void> apply_remote_events(SqliteConnection& db, int64_t seq,
                                 const records::SyncEvent& event) {
  // Tested before the transaction opens, so an event in an unknown format touches nothing, not
  // even the cursor.
  if (event.schema_version != 1) return fail("Unbekannte Sync-Version.");
  return db.transaction([&] { return apply_in_transaction(db, seq, event); });
}

Result<void> apply_remote_memory_event(SqliteConnection& db, const records::SyncEvent& event) {
  // The checks run from general to specific: own event, valid version and scope, unsent local
  // change, then age. A conflict is therefore recorded before the stored version is even looked
  // at.
  const std::string& id = event.entity_id;
  // This device's own change coming back.
  if (VELKA_TRY(outbox_has_event(db, event.event_id))) return {};
  if (!event.base_version) return fail("Erinnerung ohne Vorgängerversion.");
  // The server's version would not fit.
  if (*event.base_version == std::numeric_limits<int64_t>::max()) {
    return fail("Ungültige Erinnerungsversion.");
  }
  // The event names the version it was made on and the server counts one further, so a base of 3
  // arrives as version 4. The test above keeps this addition from overflowing.
  int64_t version = *event.base_version + 1;
  const std::string* scope = payload_text(event.payload, "scope");
  if (scope == nullptr) return fail("Erinnerung ohne Geltungsbereich.");
  // Scope and project must agree: "personal" belongs to the personal project id and "project" to
  // any other. Every other pairing or scope text is refused.
  bool personal_project = event.project_id == PERSONAL_PROJECT_ID;
  if (!((*scope == "project" && !personal_project) || (*scope == "personal" && personal_project))) {
    return fail("Ungültiger Erinnerungsbereich.");
  }

  // Finds the oldest local change not yet accepted, with no regard to `conflict_version`, so a
  // change already in conflict meets a further remote one here again.
  auto unsent = VELKA_TRY(db.query_optional(
      "SELECT event_id FROM sync_outbox WHERE entity_id=?1 AND uploaded=0 ORDER BY rowid LIMIT 1",
      {id}, [](const SqliteStatement& row) { return row.column_text(0); }));
  // Open conflicts of this memory are closed before the new one is added, so at most one stays
  // open and it shows the latest remote state.
  if (unsent) {
    // The local change waits for the user's choice; the memory stays as it is.
    VELKA_TRY(db.execute(
        "UPDATE harness_memory_conflicts SET resolved=1 WHERE entity_id=?1 AND resolved=0", {id}));
    VELKA_TRY(db.execute(
        "INSERT INTO harness_memory_conflicts(entity_id,project_id,remote_version,remote_kind,"
        "remote_payload,local_event_id) VALUES(?1,?2,?3,?4,?5,?6)",
        {id, event.project_id, version, event.kind, json::to_text(event.payload), *unsent}));
    return {};
  }

  auto stored =
      VELKA_TRY(db.query_optional("SELECT version FROM harness_memories WHERE id=?1", {id},
                                  [](const SqliteStatement& row) { return row.column_i64(0); }));
  // An equal version is passed over too, so a repeated or late event ends in success without a
  // write.
  if (stored && *stored >= version) return {};

  if (event.kind == "harness.memory.delete") {
    // The text stays in the row and only the mark and version change. Keeping the version matters,
    // because the age test above uses it to reject older upserts.
    if (stored) {
      VELKA_TRY(db.execute("UPDATE harness_memories SET deleted=1,version=?1 WHERE id=?2",
                           {version, id}));
    } else {
      // The placeholder keeps an older upsert arriving later from reviving it.
      VELKA_TRY(db.execute(
          "INSERT INTO harness_memories(id,project_id,scope,text,source,version,deleted) "
          "VALUES(?1,?2,?3,'','',?4,1)",
          {id, event.project_id, *scope, version}));
    }
    return {};
  }
  if (event.kind != "harness.memory.upsert") return fail("Unbekannte Erinnerung im Sync.");
  const std::string* text = payload_text(event.payload, "text");
  if (text == nullptr) return fail("Erinnerung ohne Text.");
  const std::string* source = payload_text(event.payload, "source");
  if (source == nullptr) return fail("Erinnerung ohne Quelle.");
  // The text is checked before it is stored. The upsert also clears `deleted`, so a memory deleted
  // at version 4 comes back with an upsert of version 5, while older ones were stopped above.
  VELKA_TRY(validate_memory_text(*text));
  // Stored as received; an existing memory keeps its project and scope.
  VELKA_TRY(db.execute(
      "INSERT INTO harness_memories(id,project_id,scope,text,source,version,deleted) "
      "VALUES(?1,?2,?3,?4,?5,?6,0)\n"
      "            ON CONFLICT(id) DO UPDATE SET text=excluded.text,source=excluded.source,"
      "version=excluded.version,deleted=0",
      {id, event.project_id, *scope, *text, *source, version}));
  return {};
}

// Accepts the whole text or nothing: "+42" gives 42 and "-7" gives -7, while " 7", "7a", "+" and
// "+-7" give none.
std::optional<int64_t> parse_stored_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    // from_chars would stop quietly at the first foreign character, so each one is checked
    // beforehand.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text.front() == '+' ? digits : text;
  // The minus sign is parsed along with the digits, so the smallest 64-bit value can be read. One
  // above the largest, 9223372036854775808, sets an error code and gives none.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Falling back to 0 means starting over. Events already listed in `sync_seen` are then not applied
// again.
Result<int64_t> read_sync_cursor(SqliteConnection& db) {
  auto text =
      VELKA_TRY(db.query_optional("SELECT value FROM sync_state WHERE key='cursor'", {},
                                  [](const SqliteStatement& row) { return row.column_text(0); }));
  if (!text) return 0;
  return parse_stored_i64(*text).value_or(0);
}

// Filters by kind, unlike the lookup in apply_remote_memory_event, so other events with the same
// entity id do not count. It leaves out the conflict test of read_outbox_batch, so it can name an
// event that the upload currently skips.
Result<std::optional<std::string>> pending_knowledge_event(SqliteConnection& db,
                                                           std::string_view entity_id) {
  return db.query_optional(
      "SELECT event_id FROM sync_outbox WHERE entity_id=?1 AND kind LIKE 'velka.knowledge.%' "
      "AND uploaded=0 ORDER BY rowid LIMIT 1",
      {entity_id}, [](const SqliteStatement& row) { return row.column_text(0); });
}

}  // namespace velka::harness
