/*
 * Keeps remembered entries in an SQLite file with a full-text index that triggers hold in step
 * with the table. open_memory_store must succeed first: it checks the version, creates the layout
 * if needed and hands out the shared store. The memory_add, memory_edit, memory_list and
 * memory_delete commands resolve the folder to a project and pass it to the functions that take
 * the store's lock and run the SQL. One visibility rule runs through reading, editing and
 * deleting: a personal entry is reachable from any project, a project entry only from its own.
 */
#include "memory/memory_store.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unicode.hpp"
#include "workspace/workspace.hpp"

namespace velka::memory {

namespace fs = std::filesystem;
using platform::SqliteConnection;
using platform::SqliteStatement;
using platform::SqlValue;
using records::MemoryEntry;

namespace {

// Both limits are counted in characters after trimming, so surrounding white space uses up
// nothing.
constexpr size_t kMaxTextChars = 2000;
constexpr size_t kMaxSourceChars = 300;

// The whole layout, each object only when missing, so that a bridge process
// that created it first does no harm.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS memory_entries("
    "id INTEGER PRIMARY KEY,"
    "scope TEXT NOT NULL CHECK(scope IN ('personal', 'project')),"
    "project TEXT,"
    "text TEXT NOT NULL,"
    "source TEXT NOT NULL,"
    "status TEXT NOT NULL DEFAULT 'active',"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL,"
    "CHECK((scope = 'personal' AND project IS NULL) OR "
    "(scope = 'project' AND project IS NOT NULL)));"
    "CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts USING fts5(text, content='memory_entries', "
    "content_rowid='id', tokenize='unicode61');"
    "CREATE TRIGGER IF NOT EXISTS memory_ai AFTER INSERT ON memory_entries BEGIN "
    "INSERT INTO memory_fts(rowid,text) VALUES(new.id,new.text); END;"
    "CREATE TRIGGER IF NOT EXISTS memory_ad AFTER DELETE ON memory_entries BEGIN "
    "INSERT INTO memory_fts(memory_fts,rowid,text) VALUES('delete',old.id,old.text); END;"
    "CREATE TRIGGER IF NOT EXISTS memory_au AFTER UPDATE OF text ON memory_entries BEGIN "
    "INSERT INTO memory_fts(memory_fts,rowid,text) VALUES('delete',old.id,old.text); "
    "INSERT INTO memory_fts(rowid,text) VALUES(new.id,new.text); END;"
    "PRAGMA user_version=1;";

// A copy of the file beside it, replacing an older copy.
Result<void> copy_to_backup(const fs::path& path) {
  // replace_extension swaps the last extension and adds the dot itself: "a.sqlite" becomes
  // "a.sqlite.bak" in the same folder.
  fs::path copy = path;
  copy.replace_extension("sqlite.bak");
  std::error_code ec;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  return {};
}

// The text trimmed, or `message` when it is empty or longer than `max_chars`.
Result<std::string_view> trimmed_within(std::string_view text, size_t max_chars,
                                        const char* message) {
  // The result is a view rather than a copy, so the caller's text has to outlive it.
  std::string_view trimmed = platform::trim_white_space(text);
  if (trimmed.empty() || platform::count_scalars(trimmed) > max_chars) return fail(message);
  return trimmed;
}

}  // namespace

// Returns a store only after the whole start-up transaction has succeeded. An unknown version is
// refused before the copy, the layout or the indexes are touched.
Result<std::shared_ptr<MemoryStore>> open_memory_store(const fs::path& path) {
  if (path.has_parent_path()) VELKA_TRY(platform::create_dirs(path.parent_path()));
  // Has to be asked before opening, because opening creates a missing file. Asked later, it would
  // be true for a brand-new database as well, and an empty file would be copied over an older
  // backup.
  bool existed = platform::file_exists(path);
  auto db = VELKA_TRY(SqliteConnection::open(path, platform::SqliteOpen::kReadWriteCreate));
  // Set before the transaction, so that a start that meets another program's lock waits for a
  // while instead of failing at once.
  VELKA_TRY(db.set_busy_timeout(kMemoryBusyTimeout));
  // The version is read and raised under one write lock, so that programs
  // starting together on one file take turns and each later one finds the
  // layout in place. The copy is taken under the same lock, before any change.
  auto start = [&]() -> Result<void> {
    int64_t version = VELKA_TRY(db.query_row(
        "PRAGMA user_version", {}, [](const SqliteStatement& row) { return row.column_i64(0); }));
    // A negative version was never written by this program either: the layout
    // is unknown, and writing into it could damage what another program keeps.
    if (version > kMemorySchemaVersion || version < 0) {
      return fail("Gedächtnisdatenbank hat unbekannte Version " + std::to_string(version) + ".");
    }
    // SQLite reports 0 for a file whose version was never set. kSchema ends by setting it to 1, so
    // the next start skips this branch and leaves the backup as it is. Of two programs starting
    // together, the second reads 1 once it gets the lock.
    if (version == 0) {
      if (existed) VELKA_TRY(copy_to_backup(path));
      VELKA_TRY(db.execute_batch(kSchema));
    }
    // Indexes for the candidate queries of the memory block. They sit outside
    // the versioned layout, which the bridge processes share, and change
    // nothing of it.
    return db.execute_batch(
        "CREATE INDEX IF NOT EXISTS memory_entries_scope_recent "
        "ON memory_entries(scope, status, updated_at);"
        "CREATE INDEX IF NOT EXISTS memory_entries_project_recent "
        "ON memory_entries(project, status, updated_at);");
  };
  // `start` uses `db` by reference, so the connection may be moved into the store only after this
  // call.
  VELKA_TRY(db.transaction(start));
  return std::make_shared<MemoryStore>(std::move(db));
}

// Whole seconds since the Unix epoch. A clock set before 1970 gives 0, so stored times are never
// negative.
int64_t memory_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

// Reads by position: the select list must supply id, scope, project, text, source, status,
// created_at and updated_at in this order. That binds kEntryColumns and also the list written out
// in memory_search. Only the project may be NULL.
Result<MemoryEntry> memory_entry_from_row(const SqliteStatement& row) {
  MemoryEntry entry;
  entry.id = VELKA_TRY(row.column_i64(0));
  entry.scope = VELKA_TRY(row.column_text(1));
  entry.project = VELKA_TRY(row.column_optional_text(2));
  entry.text = VELKA_TRY(row.column_text(3));
  entry.source = VELKA_TRY(row.column_text(4));
  entry.status = VELKA_TRY(row.column_text(5));
  entry.created_at = VELKA_TRY(row.column_i64(6));
  entry.updated_at = VELKA_TRY(row.column_i64(7));
  return entry;
}

// Without a project, ?2 is NULL and `project=?2` is never true, so only personal entries are
// found. An entry of another project gives the same message as an id that doesn't exist. The
// status is not checked here. The caller must already hold the store's lock, as this takes the
// bare connection.
Result<MemoryEntry> get_memory_entry(SqliteConnection& db, int64_t id,
                                     const std::optional<std::string>& project) {
  auto entry = VELKA_TRY(
      db.query_optional(std::string("SELECT ") + kEntryColumns +
                            " FROM memory_entries WHERE id=?1 AND (scope='personal' OR project=?2)",
                        {id, SqlValue(project)}, &memory_entry_from_row));
  if (!entry) return fail(kNotFoundText);
  return std::move(*entry);
}

// Everything is checked before the lock is taken, so a refused entry never waits for the database.
Result<MemoryEntry> insert_memory(MemoryStore& store, std::string_view scope,
                                  const std::optional<std::string>& project, std::string_view text,
                                  std::string_view source) {
  std::string_view trimmed_text = VELKA_TRY(trimmed_within(text, kMaxTextChars, kTextLengthText));
  std::string_view trimmed_source =
      VELKA_TRY(trimmed_within(source, kMaxSourceChars, kSourceLengthText));
  // Mirrors the table's CHECK, so that a mismatch gets a readable message instead of an SQLite
  // error. A scope other than "personal" or "project" fails here too.
  bool matches = (scope == "project" && project) || (scope == "personal" && !project);
  if (!matches) return fail(kScopeMismatchText);

  // Held until the entry has been read back. Another thread inserting through the same connection
  // in between would change last_insert_rowid(), and the wrong entry would be returned.
  auto db = VELKA_TRY(store.db.lock());
  // ?5 is bound once and used twice, so a new entry has equal creation and update times.
  VELKA_TRY(db->execute(
      "INSERT INTO memory_entries(scope,project,text,source,status,created_at,updated_at) "
      "VALUES(?1,?2,?3,?4,'active',?5,?5)",
      {scope, SqlValue(project), trimmed_text, trimmed_source, memory_now()}));
  // The row id of this connection's insert; the index trigger leaves it alone.
  int64_t id =
      VELKA_TRY(db->query_row("SELECT last_insert_rowid()", {},
                              [](const SqliteStatement& row) { return row.column_i64(0); }));
  return get_memory_entry(*db, id, project);
}

Result<MemoryEntry> edit_memory(MemoryStore& store, const std::optional<std::string>& project,
                                int64_t id, std::string_view text) {
  std::string_view trimmed = VELKA_TRY(trimmed_within(text, kMaxTextChars, kTextLengthText));
  auto db = VELKA_TRY(store.db.lock());
  // The conditions sit in the UPDATE itself, so no separate check has to come first. Zero changed
  // rows can mean an unknown id, an inactive entry or one of another project; the caller gets the
  // same message for all three. The memory_au trigger renews the index entry because `text` is
  // set.
  int64_t changed = VELKA_TRY(db->execute(
      "UPDATE memory_entries SET text=?1, updated_at=?2 WHERE id=?3 AND status='active' AND "
      "(scope='personal' OR project=?4)",
      {trimmed, memory_now(), id, SqlValue(project)}));
  if (changed == 0) return fail(kNotFoundText);
  return get_memory_entry(*db, id, project);
}

// Times have a resolution of one second, so the id breaks ties: of two entries saved in the same
// second, the one with the higher id comes first. Beyond 200 entries the oldest are left out.
// Without a project only personal entries are listed.
Result<std::vector<MemoryEntry>> list_memories(MemoryStore& store,
                                               const std::optional<std::string>& project) {
  auto db = VELKA_TRY(store.db.lock());
  auto rows = VELKA_TRY(db->prepare(std::string("SELECT ") + kEntryColumns +
                                        " FROM memory_entries WHERE status='active' AND "
                                        "(scope='personal' OR project=?1) "
                                        "ORDER BY updated_at DESC, id DESC LIMIT 200",
                                    {SqlValue(project)}));
  std::vector<MemoryEntry> entries;
  while (VELKA_TRY(rows.step())) entries.push_back(VELKA_TRY(memory_entry_from_row(rows)));
  return entries;
}

// Removes the row for good, and the memory_ad trigger takes its text out of the index. Unlike an
// edit, this does not ask for the status, so an inactive entry can be deleted as well.
Result<void> delete_memory(MemoryStore& store, int64_t id,
                           const std::optional<std::string>& project) {
  auto db = VELKA_TRY(store.db.lock());
  int64_t removed = VELKA_TRY(
      db->execute("DELETE FROM memory_entries WHERE id=?1 AND (scope='personal' OR project=?2)",
                  {id, SqlValue(project)}));
  if (removed == 0) return fail(kNotFoundText);
  return {};
}

Result<MemoryEntry> memory_add(workspace::Workspace& workspace, MemoryStore& store,
                               const std::optional<std::string>& cwd, std::string_view scope,
                               std::string_view text) {
  // Resolved for a personal entry too, so a folder that can't be resolved fails the command
  // whatever the scope.
  auto resolved = VELKA_TRY(workspace::resolve_optional_project(workspace, cwd));
  // insert_memory refuses a personal entry that names a project, so the folder is dropped here. An
  // unknown scope also loses it and is then refused there, as is "project" without a folder.
  if (scope != "project") resolved.reset();
  return insert_memory(store, scope, resolved, text, kUserSource);
}

Result<MemoryEntry> memory_edit(workspace::Workspace& workspace, MemoryStore& store,
                                const std::optional<std::string>& cwd, int64_t id,
                                std::string_view text) {
  // Without a folder there is no project, and only personal entries can be edited.
  return edit_memory(store, VELKA_TRY(workspace::resolve_optional_project(workspace, cwd)), id,
                     text);
}

Result<std::vector<MemoryEntry>> memory_list(workspace::Workspace& workspace, MemoryStore& store,
                                             const std::optional<std::string>& cwd) {
  return list_memories(store, VELKA_TRY(workspace::resolve_optional_project(workspace, cwd)));
}

Result<void> memory_delete(workspace::Workspace& workspace, MemoryStore& store,
                           const std::optional<std::string>& cwd, int64_t id) {
  // A failed resolution ends the command before anything is deleted.
  return delete_memory(store, id, VELKA_TRY(workspace::resolve_optional_project(workspace, cwd)));
}

}  // namespace velka::memory
