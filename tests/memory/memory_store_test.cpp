// memory.sqlite: opening with its layout, backup and version check, the
// connection's settings, and the four commands of the memory panel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "memory/memory_store.hpp"
#include "memory_fixture.hpp"
#include "support/run_together.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"

namespace velka::memory {
namespace {

namespace fs = std::filesystem;
using platform::SqliteConnection;
using platform::SqliteOpen;
using platform::SqliteStatement;
using testing::put;
using testing::slurp;
using testing::sqlite_cli;

// ---------------------------------------------------------------------------
// Opening

// A value of the file as another connection sees it.
template <class T, class F>
T peek(const fs::path& path, const std::string& query, F read) {
  // A read-only connection opened for this one query sees just what is committed to the file, so a
  // caller that still holds a store checks durable state and not its open connection. Failures are
  // thrown because a helper that must return a T cannot use ASSERT; the exception then fails the
  // test.
  auto db = SqliteConnection::open(path, SqliteOpen::kReadOnly);
  if (!db) throw std::runtime_error(db.error());
  auto value = db->query_row(query, {}, read);
  // The query is added to the message because SQLite's own text often doesn't say which of several
  // peeks in a test went wrong.
  if (!value) throw std::runtime_error(value.error() + " in " + query);
  return *value;
}

int64_t user_version(const fs::path& path) {
  return peek<int64_t>(path, "PRAGMA user_version",
                       [](const SqliteStatement& row) { return row.column_i64(0); });
}

// "type name" of the layout's objects, without FTS5's shadow tables.
std::set<std::string> layout(const fs::path& path) {
  auto db = SqliteConnection::open(path, SqliteOpen::kReadOnly);
  if (!db) throw std::runtime_error(db.error());
  // In LIKE an underscore matches exactly one character, so the pattern needs something after
  // "memory_fts" plus one more character. "memory_fts" itself therefore stays in the result, while
  // "memory_fts_config" and its siblings drop out.
  auto rows = *db->prepare(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'memory_fts_%'");
  // A set makes the comparison independent of the order in which sqlite_master returns its rows.
  std::set<std::string> names;
  while (*rows.step()) names.insert(*rows.column_text(0));
  return names;
}

// The versioned layout, and the two indexes of the memory block's queries.
const std::set<std::string> kLayout = {"table memory_entries",
                                       "table memory_fts",
                                       "trigger memory_ai",
                                       "trigger memory_ad",
                                       "trigger memory_au",
                                       "index memory_entries_scope_recent",
                                       "index memory_entries_project_recent"};

TEST(OpenMemoryStore, MissingFileGetsItsFoldersAndTheLayoutWithoutABackup) {
  testing::TempHome home;
  // Neither "a" nor "b" exists yet, so opening has to create two levels of folders.
  fs::path path = home.root() / "a" / "b" / "memory.sqlite";
  auto store = open_memory_store(path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(fs::is_regular_file(path));
  // The store is still open here. Reading version 1 through a second connection shows that the
  // layout was committed and isn't waiting in a transaction.
  EXPECT_EQ(user_version(path), 1);
  EXPECT_EQ(layout(path), kLayout);
  // SQLite keeps the CREATE statement as text in sqlite_master, which lets the table's options be
  // checked by substring.
  std::string fts =
      peek<std::string>(path, "SELECT sql FROM sqlite_master WHERE name='memory_fts'",
                        [](const SqliteStatement& row) { return row.column_text(0); });
  EXPECT_NE(fts.find("tokenize='unicode61'"), std::string::npos) << fts;
  // With external content the FTS5 table holds the index but no text of its own. The rows of
  // memory_entries stay the source, and the triggers have to carry each insert, delete and update
  // over to the index.
  EXPECT_NE(fts.find("content='memory_entries'"), std::string::npos) << fts;
  EXPECT_FALSE(fs::exists(home.root() / "a" / "b" / "memory.sqlite.bak"));
}

TEST(OpenMemoryStore, EmptyExistingFileIsKeptAsBackupFirstReplacingAnOlderOne) {
  testing::TempHome home;
  fs::path path = home.root() / "memory.sqlite";
  put(path, "");
  // The older copy is deliberately not empty: a size of 0 afterwards can then come only from a
  // replacement.
  put(home.root() / "memory.sqlite.bak", "an older copy");
  auto store = open_memory_store(path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(fs::exists(home.root() / "memory.sqlite.bak"));
  EXPECT_EQ(fs::file_size(home.root() / "memory.sqlite.bak"), 0u);
  EXPECT_EQ(user_version(path), 1);
  EXPECT_EQ(layout(path), kLayout);
}

TEST(OpenMemoryStore, VersionZeroFileWithOtherTablesIsCopiedWholeAndKeepsThem) {
  testing::TempHome home;
  fs::path path = home.root() / "memory.sqlite";
  // Creating a table through the command line leaves user_version at 0, so this file has content
  // but no version. An empty answer means the tool printed nothing, neither rows nor an error.
  ASSERT_EQ(sqlite_cli(path, "CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES('kept');"), "");
  std::string before = slurp(path);
  ASSERT_TRUE(open_memory_store(path));
  // The comparison is byte for byte with the file before opening, so a copy taken after the layout
  // was added would fail here.
  EXPECT_EQ(slurp(home.root() / "memory.sqlite.bak"), before);
  EXPECT_EQ(peek<std::string>(path, "SELECT x FROM notes",
                              [](const SqliteStatement& row) { return row.column_text(0); }),
            "kept");
  EXPECT_EQ(user_version(path), 1);
}

TEST(OpenMemoryStore, VersionOneFileIsLeftAsItIs) {
  testing::TempHome home;
  fs::path path = home.root() / "memory.sqlite";
  {
    // The inner block releases the first store before the file is read into `before`, so the later
    // comparison covers the second opening alone.
    auto store = open_memory_store(path);
    ASSERT_TRUE(store);
    // The row gives the file content that would be lost if a second opening built the layout anew.
    ASSERT_TRUE(insert_memory(**store, "personal", std::nullopt, "Kaffee schwarz", "Test"));
  }
  std::string before = slurp(path);
  auto again = open_memory_store(path);
  ASSERT_TRUE(again) << again.error();
  // Equal bytes are a stricter demand than equal content: even a rewrite that set the same version
  // or recreated the same objects would show.
  EXPECT_EQ(slurp(path), before);
  EXPECT_FALSE(fs::exists(home.root() / "memory.sqlite.bak"));
  auto list = list_memories(**again, std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].text, "Kaffee schwarz");
}

TEST(OpenMemoryStore, UnknownVersionsAreRefusedAndTheFileIsNotTouched) {
  // 2 is the nearest version above the known one, 40 lies far off and -1 is below zero, which
  // user_version can hold because it is a signed number. A check for "greater than 1" would let -1
  // through.
  for (int version : {2, 40, -1}) {
    testing::TempHome home;
    fs::path path = home.root() / "memory.sqlite";
    ASSERT_EQ(sqlite_cli(path, "PRAGMA user_version=" + std::to_string(version) + ";"), "");
    std::string before = slurp(path);
    auto store = open_memory_store(path);
    ASSERT_FALSE(store) << version;
    EXPECT_EQ(store.error(),
              "Gedächtnisdatenbank hat unbekannte Version " + std::to_string(version) + ".");
    EXPECT_EQ(slurp(path), before) << version;
    // No backup may appear, so the version has to be judged before the copy is made.
    EXPECT_FALSE(fs::exists(home.root() / "memory.sqlite.bak")) << version;
  }
}

TEST(OpenMemoryStore, FailuresCarryTheOutsideText) {
  testing::TempHome home;
  put(home.root() / "plain", "a file where a folder should be");
  // The parent of the database path is a regular file, so the failure comes from creating the
  // folder and SQLite never gets to open anything. Error 17 is EEXIST.
  auto no_folder = open_memory_store(home.root() / "plain" / "memory.sqlite");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "File exists (os error 17)");

  fs::path junk = home.root() / "memory.sqlite";
  // SQLite treats a file of zero bytes as a new database, so the junk must have content. 4096
  // bytes of 'x' lack the header that a database file starts with.
  put(junk, std::string(4096, 'x'));
  auto not_db = open_memory_store(junk);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error(), "file is not a database");
  EXPECT_FALSE(fs::exists(home.root() / "memory.sqlite.bak"));
}

// Starts on one file at the same moment, each on a connection of its own, take
// turns under the write lock: all succeed and the layout is made once.
TEST(OpenMemoryStore, StartsTogetherOnOneFileTakeTurns) {
  struct Row {
    const char* name;
    const char* setup;
  } rows[] = {{"fresh file", nullptr},
              {"version-0 file", "CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES('kept');"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempHome home;
    fs::path path = home.root() / "memory.sqlite";
    if (row.setup) {
      ASSERT_EQ(sqlite_cli(path, row.setup), "");
    }
    // An empty string stands for success. The store is dropped when the lambda returns, so a
    // start's connection lasts no longer than its call.
    auto start = [&]() -> std::string {
      auto store = open_memory_store(path);
      return store ? "" : store.error();
    };
    // Eight starts run at once, and the expected empty list means that no error text came back
    // from them.
    EXPECT_EQ(testing::run_together(8, start), std::vector<std::string>{});
    EXPECT_EQ(user_version(path), 1);
    // The wanted set is a copy, because the second row adds its own table to it. For that row the
    // backup is checked too: a start that came later and copied the finished layout over the first
    // backup would fail that check.
    std::set<std::string> want = kLayout;
    if (row.setup) {
      want.insert("table notes");
      // The copy holds the file as it was: the old table, no layout.
      EXPECT_EQ(layout(home.root() / "memory.sqlite.bak"), std::set<std::string>{"table notes"});
    }
    EXPECT_EQ(layout(path), want);
  }
}

// A name that FTS5 needs for its own table makes the layout fail halfway:
// nothing of it stays, the version stays 0, and the copy taken before remains.
TEST(OpenMemoryStore, LayoutThatFailsHalfwayCommitsNothing) {
  testing::TempHome home;
  fs::path path = home.root() / "memory.sqlite";
  // memory_fts_config is one of the tables FTS5 creates for an index named memory_fts, so the
  // occupied name makes creating the virtual table fail.
  ASSERT_EQ(sqlite_cli(path, "CREATE TABLE memory_fts_config(k PRIMARY KEY, v) WITHOUT ROWID;"),
            "");
  auto store = open_memory_store(path);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("memory_fts_config"), std::string::npos) << store.error();
  EXPECT_EQ(user_version(path), 0);
  // The blocking table is still in the file, but layout() filters out names that begin like it.
  // The empty set therefore means that no entry table, index or trigger was left behind.
  EXPECT_EQ(layout(path), (std::set<std::string>{}));
  EXPECT_TRUE(fs::exists(home.root() / "memory.sqlite.bak"));
}

// The file is shared: the store waits for other writers and leaves the
// journal mode and every other setting to whoever made the file.
TEST(OpenMemoryStore, ConnectionWaitsFiveSecondsAndSetsNothingElse) {
  testing::TempHome home;
  fs::path wal = home.root() / "wal.sqlite";
  // WAL mode is recorded in the database file, so it outlasts the command-line process that set
  // it. A new file starts in SQLite's default mode, "delete".
  ASSERT_EQ(sqlite_cli(wal, "PRAGMA journal_mode=WAL;"), "");
  struct Row {
    fs::path path;
    const char* journal;
  } rows[] = {{home.root() / "new.sqlite", "delete"}, {wal, "wal"}};
  for (const Row& row : rows) {
    auto store = open_memory_store(row.path);
    ASSERT_TRUE(store) << store.error();
    // busy_timeout and foreign_keys belong to a connection and not to the file, so they must be
    // asked on the store's own connection; peek() would report the values of its own.
    auto db = (*store)->db.lock_ignoring_poison();
    auto text = [&](const char* pragma) {
      return *db->query_row(pragma, {}, [](const SqliteStatement& r) { return r.column_text(0); });
    };
    auto number = [&](const char* pragma) {
      return *db->query_row(pragma, {}, [](const SqliteStatement& r) { return r.column_i64(0); });
    };
    // The value is in milliseconds, so 5000 is five seconds.
    EXPECT_EQ(number("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(number("PRAGMA foreign_keys"), 0);
    EXPECT_EQ(text("PRAGMA journal_mode"), row.journal);
  }
}

// ---------------------------------------------------------------------------
// Commands

class MemoryCommands : public MemoryFixture {};

int64_t now_seconds() {
  // The cast cuts off fractions of a second, giving the same unit as the stored times.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(MemoryCommands, AddAnswersTheTrimmedEntryWithItsKeysInOrder) {
  // The time of storing can't be known in advance, so it is bracketed: whole seconds read before
  // and after the call must enclose created_at.
  int64_t before = now_seconds();
  auto reply = add(std::nullopt, "personal", "  Wort\n");
  int64_t after = now_seconds();
  ASSERT_TRUE(reply.ok) << reply.text;
  auto value = *json::parse(reply.text);
  int64_t at = *value.find("created_at")->get_i64();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  std::string t = std::to_string(at);
  // The whole reply is compared as text because parsing would hide the order of the keys. Using
  // `t` twice also demands that a new entry has equal creation and change times.
  EXPECT_EQ(reply.text, R"({"id":1,"scope":"personal","project":null,"text":"Wort",)"
                        R"("source":"Nutzer in Velka","status":"active","created_at":)" +
                            t + R"(,"updated_at":)" + t + "}");
}

TEST_F(MemoryCommands, ScopeAndFolderDecideTheProject) {
  // The rows pair a folder and a scope with the outcome. A personal entry made inside Alpha is
  // stored without a project, and Alpha's path with a trailing slash is stored in the registered
  // form without it. An unlisted folder is refused even for a personal entry, which needs no
  // project.
  struct Row {
    std::optional<std::string> cwd;
    const char* scope;
    const char* error;  // nullptr: stored
    std::optional<std::string> project;
  } rows[] = {
      {std::nullopt, "personal", nullptr, std::nullopt},
      {alpha_, "personal", nullptr, std::nullopt},
      {alpha_ + "/", "project", nullptr, alpha_},
      {std::nullopt, "project", kScopeMismatchText, std::nullopt},
      {alpha_, "Personal", kScopeMismatchText, std::nullopt},
      {std::nullopt, "Personal", kScopeMismatchText, std::nullopt},
      {alpha_, "Project", kScopeMismatchText, std::nullopt},
      {alpha_, "", kScopeMismatchText, std::nullopt},
      {unlisted(), "personal", "Projekt ist nicht in Velka registriert.", std::nullopt},
      {unlisted(), "project", "Projekt ist nicht in Velka registriert.", std::nullopt},
  };
  for (const Row& row : rows) {
    std::string label = std::string(row.scope) + " in " + row.cwd.value_or("null");
    // Entries from earlier rows stay in the table, so a refusal is checked against the count just
    // before the call and not against zero.
    int64_t stored = count("SELECT COUNT(*) FROM memory_entries");
    auto reply = add(row.cwd, row.scope, "Notiz");
    if (row.error) {
      EXPECT_FALSE(reply.ok) << label;
      EXPECT_EQ(reply.text, row.error) << label;
      EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), stored) << label;
      continue;
    }
    ASSERT_TRUE(reply.ok) << label << ": " << reply.text;
    auto value = *json::parse(reply.text);
    // The expected scope follows from the row's project, since in the stored rows a project is
    // present exactly when the scope is "project".
    EXPECT_EQ(value.find("scope")->as_string(), row.project ? "project" : "personal") << label;
    if (row.project) {
      EXPECT_EQ(value.find("project")->as_string(), *row.project) << label;
    } else {
      EXPECT_TRUE(value.find("project")->is_null()) << label;
    }
  }
}

TEST_F(MemoryCommands, TextLengthIsCountedInCharactersAfterTrimming) {
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // "ä" takes two bytes in UTF-8, so 2000 of them are 4000 bytes and still pass, while 2001 fail.
  // The padded row has 2004 characters before trimming and 2000 after. U+3000, U+00A0 and U+2003
  // are spaces outside ASCII, so trimming must know Unicode whitespace.
  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {repeat("ä", 2000), true},  {"\u3000 " + repeat("a", 2000) + "\t\u00a0", true},
      {repeat("a", 2001), false}, {repeat("ä", 2001), false},
      {" \n\t\u2003", false},     {"", false},
  };
  for (const Row& row : rows) {
    auto reply = add(std::nullopt, "personal", row.text);
    EXPECT_EQ(reply.ok, row.ok) << row.text.size() << " bytes: " << reply.text;
    if (!row.ok) {
      EXPECT_EQ(reply.text, kTextLengthText);
    }
  }
  // The length is checked before the scope.
  EXPECT_EQ(add(std::nullopt, "project", repeat("a", 2001)).text, kTextLengthText);
  // What is stored is the trimmed text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE length(text)=2000"), 2);
}

TEST(InsertMemory, SourceIsTrimmedAndLimitedAfterTheText) {
  auto store = *open_memory_store(":memory:");
  // 301 characters are one more than the limit. The source is passed directly to insert_memory
  // here, whereas entries added by the command carry "Nutzer in Velka".
  EXPECT_EQ(insert_memory(*store, "personal", std::nullopt, "Fakt", std::string(301, 's')).error(),
            kSourceLengthText);
  EXPECT_EQ(insert_memory(*store, "personal", std::nullopt, "Fakt", "  ").error(),
            kSourceLengthText);
  // These two calls fix the order of the checks by breaking two rules at once: an empty text is
  // reported before a blank source, and a blank source before an unknown scope.
  EXPECT_EQ(insert_memory(*store, "personal", std::nullopt, "", "  ").error(), kTextLengthText);
  EXPECT_EQ(insert_memory(*store, "weird", std::nullopt, "Fakt", "  ").error(), kSourceLengthText);
  // With its leading space the source has 301 characters, so it fits the limit of 300 only because
  // trimming comes first.
  auto entry = insert_memory(*store, "personal", std::nullopt, "Fakt", " " + std::string(300, 's'));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->source, std::string(300, 's'));
}

TEST_F(MemoryCommands, EditChangesOnlyTheTextAndItsTime) {
  int64_t id = add_id(alpha_, "project", "alt");
  // Both times are moved far into the past. Without this an edit within the same second as the add
  // would leave equal values, and neither a kept created_at nor a renewed updated_at could be told
  // apart.
  sql("UPDATE memory_entries SET created_at=100, updated_at=100");
  int64_t before = now_seconds();
  auto reply =
      call("memory_edit", json::Value::object({{"cwd", alpha_}, {"id", id}, {"text", " neu "}}));
  ASSERT_TRUE(reply.ok) << reply.text;
  auto value = *json::parse(reply.text);
  EXPECT_EQ(*value.find("id")->get_i64(), id);
  EXPECT_EQ(value.find("text")->as_string(), "neu");
  EXPECT_EQ(value.find("scope")->as_string(), "project");
  EXPECT_EQ(value.find("project")->as_string(), alpha_);
  EXPECT_EQ(value.find("source")->as_string(), "Nutzer in Velka");
  EXPECT_EQ(*value.find("created_at")->get_i64(), 100);
  EXPECT_GE(*value.find("updated_at")->get_i64(), before);
  // The index follows the text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH '\"alt\"'"), 0);
  // The inner double quotes make the word an FTS5 string, so it is searched literally and not read
  // as query syntax. One hit for the new word and none for the old show that the index entry was
  // replaced and not merely added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH '\"neu\"'"), 1);
  // A refused text changes nothing.
  auto empty =
      call("memory_edit", json::Value::object({{"cwd", alpha_}, {"id", id}, {"text", " "}}));
  EXPECT_EQ(empty.text, kTextLengthText);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE text='neu'"), 1);
}

// Who may change which entry: a personal entry from anywhere, a project entry
// only from its own project, an inactive one (edit) never.
TEST_F(MemoryCommands, EditAndDeleteReachOnlyPersonalAndOwnProjectEntries) {
  struct Row {
    const char* entry_scope;  // "personal", "project" (of Alpha), "inactive" (of Alpha)
    std::optional<std::string> cwd;
    bool edit_ok;
    bool delete_ok;
  } rows[] = {
      {"personal", std::nullopt, true, true},  {"personal", beta_, true, true},
      {"project", alpha_, true, true},         {"project", beta_, false, false},
      {"project", std::nullopt, false, false}, {"inactive", alpha_, false, true},
  };
  for (const Row& row : rows) {
    std::string label = std::string(row.entry_scope) + " from " + row.cwd.value_or("null");
    bool personal = std::string(row.entry_scope) == "personal";
    // A personal entry is added without a folder and the others from Alpha, so the folder in the
    // row matters only for the edit and the delete that follow.
    int64_t id = add_id(personal ? std::nullopt : std::optional(alpha_),
                        personal ? "personal" : "project", "Eintrag");
    if (std::string(row.entry_scope) == "inactive") {
      // The entry is added as an active one first and then archived by SQL, as adding through the
      // command gives the status "active".
      sql("UPDATE memory_entries SET status='archived' WHERE id=" + std::to_string(id));
    }
    auto edit =
        call("memory_edit",
             json::Value::object({{"cwd", cwd_value(row.cwd)}, {"id", id}, {"text", "x y"}}));
    EXPECT_EQ(edit.ok, row.edit_ok) << label << ": " << edit.text;
    if (!row.edit_ok) {
      // An entry out of reach gets the same text as an id that doesn't exist, so the caller
      // doesn't learn that it is there.
      EXPECT_EQ(edit.text, kNotFoundText) << label;
    }
    // The delete acts on the same entry right after the edit, whether or not that was accepted.
    // The archived row shows the difference between the two: the edit is refused, the delete
    // succeeds.
    auto removed =
        call("memory_delete", json::Value::object({{"cwd", cwd_value(row.cwd)}, {"id", id}}));
    EXPECT_EQ(removed.ok, row.delete_ok) << label << ": " << removed.text;
    EXPECT_EQ(removed.text, row.delete_ok ? "null" : kNotFoundText) << label;
    // The table is counted directly, since a reply alone wouldn't prove that the row is gone or,
    // after a refusal, still there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE id=" + std::to_string(id)),
              row.delete_ok ? 0 : 1)
        << label;
  }
  for (const char* cmd : {"memory_edit", "memory_delete"}) {
    auto missing = call(cmd, json::Value::object({{"cwd", nullptr}, {"id", 999}, {"text", "x"}}));
    EXPECT_EQ(missing.text, kNotFoundText) << cmd;
    // An unregistered folder is reported with its own error and not as a missing entry.
    auto unknown = call(cmd, json::Value::object({{"cwd", unlisted()}, {"id", 1}, {"text", "x"}}));
    EXPECT_EQ(unknown.text, "Projekt ist nicht in Velka registriert.") << cmd;
  }
}

TEST_F(MemoryCommands, DeletedEntryLeavesTheIndex) {
  int64_t id = add_id(std::nullopt, "personal", "Zebrastreifen");
  // The word must be found before the delete; otherwise a count of 0 afterwards could also mean
  // that it was never indexed.
  ASSERT_EQ(count("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH '\"Zebrastreifen\"'"), 1);
  ASSERT_TRUE(call("memory_delete", json::Value::object({{"cwd", nullptr}, {"id", id}})).ok);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH '\"Zebrastreifen\"'"), 0);
}

TEST_F(MemoryCommands, ListIsNewestChangeFirstThenHigherIdAndKeepsToItsProject) {
  int64_t p1 = add_id(std::nullopt, "personal", "p1");
  int64_t a1 = add_id(alpha_, "project", "a1");
  int64_t b1 = add_id(beta_, "project", "b1");
  int64_t p2 = add_id(std::nullopt, "personal", "p2");
  int64_t a2 = add_id(alpha_, "project", "a2");
  int64_t gone = add_id(std::nullopt, "personal", "archived");
  // Fixed times replace the real ones, which would mostly fall into the same second. The order of
  // the statements matters: the first sets all rows to 50, and the second then lifts p1 alone to
  // 70.
  sql("UPDATE memory_entries SET updated_at=50");
  sql("UPDATE memory_entries SET updated_at=70 WHERE id=" + std::to_string(p1));
  sql("UPDATE memory_entries SET status='archived' WHERE id=" + std::to_string(gone));
  (void)b1;
  auto ids = [&](const std::optional<std::string>& cwd) {
    auto reply = call("memory_list", json::Value::object({{"cwd", cwd_value(cwd)}}));
    EXPECT_TRUE(reply.ok) << reply.text;
    std::vector<int64_t> out;
    if (!reply.ok) return out;
    json::Value list = *json::parse(reply.text);
    for (const auto& e : list.as_array()) out.push_back(*e.find("id")->get_i64());
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<int64_t>{p1, p2}));
  // p1 leads with 70. The other three share 50 and go by falling id: a2, p2, a1. Beta's entry and
  // the archived one are left out, and without a folder the project entries drop out too.
  EXPECT_EQ(ids(alpha_), (std::vector<int64_t>{p1, a2, p2, a1}));
  EXPECT_EQ(call("memory_list", json::Value::object({{"cwd", unlisted()}})).text,
            "Projekt ist nicht in Velka registriert.");
}

TEST_F(MemoryCommands, ListStopsAtTwoHundred) {
  // The recursive query yields i from 1 to 205 and stores it as both times, so "e205" is the
  // newest. Two hundred entries counted down from there end at "e6", and the five oldest, e1 to
  // e5, fall away.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<205) "
      "INSERT INTO memory_entries(scope,project,text,source,status,created_at,updated_at) "
      "SELECT 'personal',NULL,'e'||i,'Test','active',i,i FROM n");
  auto list = list_memories(*store_, std::nullopt);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().text, "e205");
  EXPECT_EQ(list->back().text, "e6");
}

// A row another program wrote with a value of the wrong kind ends the read
// with the column's description instead of a half list.
TEST_F(MemoryCommands, ListFailsOnTheFirstUnreadableRow) {
  // This good row has the current time and the bad one below has updated_at 1, so in list order
  // the good one is read first. The failure thus comes after a row was already collected.
  add_id(std::nullopt, "personal", "gut");
  // SQLite lets a column hold text that can't be turned into a number unless the table is strict,
  // so 'gestern' is stored as it stands.
  sql("INSERT INTO memory_entries(scope,project,text,source,status,created_at,updated_at) "
      "VALUES('personal',NULL,'schlecht','Test','active','gestern',1)");
  auto reply = call("memory_list", json::Value::object({{"cwd", nullptr}}));
  EXPECT_FALSE(reply.ok);
  // The index counts from 0 in the order of the entry's keys: id, scope, project, text, source,
  // status, created_at.
  EXPECT_EQ(reply.text, "Invalid column type Text at index: 6, name: created_at");
}

TEST_F(MemoryCommands, PoisonedLockIsReported) {
  try {
    // The guard is destroyed while the exception unwinds the block, and that is what marks the
    // lock as poisoned. Throwing after its release would leave the lock usable.
    auto guard = store_->db.lock_ignoring_poison();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  // Both commands get the same arguments, though memory_list elsewhere is called with just `cwd`.
  for (const char* cmd : {"memory_list", "memory_add"}) {
    auto reply =
        call(cmd, json::Value::object({{"cwd", nullptr}, {"scope", "personal"}, {"text", "x"}}));
    EXPECT_EQ(reply.text, "poisoned lock: another task failed inside") << cmd;
  }
}

// Another process holding the write lock for a second makes the add wait
// for it rather than fail.
TEST_F(MemoryCommands, AddWaitsForAnotherWriter) {
  // The promise makes the add start after the lock is held. Without it the add could run first and
  // finish without waiting.
  std::promise<void> locked;
  std::thread holder([&] {
    auto other = SqliteConnection::open(db_path_, SqliteOpen::kReadWriteCreate);
    ASSERT_TRUE(other) << other.error();
    // BEGIN IMMEDIATE takes the write lock at once, while a plain BEGIN would wait for the first
    // write and block nobody here.
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
    locked.set_value();
    // One second is well inside the connection's wait of five seconds, so the add should outlast
    // it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(other->execute_batch("COMMIT"));
  });
  locked.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  auto reply = add(std::nullopt, "personal", "geduldig");
  auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  EXPECT_TRUE(reply.ok) << reply.text;
  // The bound is a little under one second because `start` is read after the lock was taken, when
  // part of the holder's sleep may already have passed.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE text='geduldig'"), 1);
}

}  // namespace
}  // namespace velka::memory
