// harness.sqlite: the layout a new profile gets, the migrations of older
// files made by the sqlite3 tool, the backup copies, and the connection's
// settings (foreign keys, busy time-out).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "support/run_together.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"

namespace velka::harness {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;
using testing::sqlite_query;
using testing::TempHome;

// The layout of a version-2 file: table, column, declared type, NOT NULL,
// default, position in the primary key.
constexpr const char* kLayoutQuery =
    "SELECT m.name, p.name, p.type, p.\"notnull\", coalesce(p.dflt_value, ''), p.pk "
    "FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = 'table' "
    "ORDER BY m.name, p.cid;";

// Each row begins with the bar and lacks its table name, because two conflict tables share these
// columns; prefixed() puts the name in front.
constexpr const char* kConflictColumns =
    "|id|INTEGER|0||1\n"
    "|entity_id|TEXT|1||0\n"
    "|project_id|TEXT|1||0\n"
    "|remote_version|INTEGER|1||0\n"
    "|remote_kind|TEXT|1||0\n"
    "|remote_payload|TEXT|1||0\n"
    "|local_event_id|TEXT|1||0\n"
    "|resolved|INTEGER|1|0|0\n";

// getline drops the line break, so it is added again after each row. With table "t", the row
// "|id|INTEGER|0||1" becomes "t|id|INTEGER|0||1".
std::string prefixed(const std::string& table, const std::string& rows) {
  std::string out;
  std::istringstream in(rows);
  for (std::string line; std::getline(in, line);) out += table + line + "\n";
  return out;
}

// The text follows the order of kLayoutQuery: tables by name, columns by position. New and
// migrated files are both compared with it, so a column added by ALTER TABLE, which SQLite puts
// last, must stand last in a new file too, as project_id does in harness_chats. A row such as
// "enabled|INTEGER|1|1|0" reads: NOT NULL, default 1, not part of the key. TEXT primary keys show
// 0 for NOT NULL unless it is declared, because SQLite does not imply it.
std::string expected_layout() {
  return std::string(
             "harness_chats|id|TEXT|0||1\n"
             "harness_chats|cwd|TEXT|1||0\n"
             "harness_chats|provider|TEXT|1||0\n"
             "harness_chats|model|TEXT|1||0\n"
             "harness_chats|title|TEXT|1||0\n"
             "harness_chats|created_at|INTEGER|1||0\n"
             "harness_chats|updated_at|INTEGER|1||0\n"
             "harness_chats|project_id|TEXT|0||0\n"
             "harness_memories|id|TEXT|0||1\n"
             "harness_memories|project_id|TEXT|1||0\n"
             "harness_memories|scope|TEXT|1||0\n"
             "harness_memories|text|TEXT|1||0\n"
             "harness_memories|source|TEXT|1||0\n"
             "harness_memories|version|INTEGER|1||0\n"
             "harness_memories|deleted|INTEGER|1|0|0\n") +
         prefixed("harness_memory_conflicts", kConflictColumns) +
         "harness_messages|id|INTEGER|0||1\n"
         "harness_messages|chat_id|TEXT|1||0\n"
         "harness_messages|role|TEXT|1||0\n"
         "harness_messages|text|TEXT|1||0\n"
         "harness_messages|created_at|INTEGER|1||0\n"
         "harness_messages|sync_id|TEXT|0||0\n"
         "harness_messages|server_seq|INTEGER|0||0\n"
         "harness_projects|project_id|TEXT|0||1\n"
         "harness_projects|cwd|TEXT|0||0\n"
         "harness_projects|display_name|TEXT|1||0\n"
         "model_usage|id|TEXT|0||1\n"
         "model_usage|provider|TEXT|1||0\n"
         "model_usage|model|TEXT|1||0\n"
         "model_usage|created_at|INTEGER|1||0\n"
         "model_usage|input_tokens|INTEGER|1||0\n"
         "model_usage|output_tokens|INTEGER|1||0\n"
         "model_usage|total_tokens|INTEGER|1||0\n"
         "model_usage|cache_read_tokens|INTEGER|0||0\n"
         "model_usage|reasoning_tokens|INTEGER|0||0\n"
         "sync_outbox|event_id|TEXT|0||1\n"
         "sync_outbox|project_id|TEXT|1||0\n"
         "sync_outbox|kind|TEXT|1||0\n"
         "sync_outbox|entity_id|TEXT|1||0\n"
         "sync_outbox|base_version|INTEGER|0||0\n"
         "sync_outbox|payload|TEXT|1||0\n"
         "sync_outbox|uploaded|INTEGER|1|0|0\n"
         "sync_outbox|conflict_version|INTEGER|0||0\n"
         "sync_seen|event_id|TEXT|0||1\n"
         "sync_seen|seq|INTEGER|1||0\n"
         "sync_state|key|TEXT|0||1\n"
         "sync_state|value|TEXT|1||0\n"
         "velka_knowledge|id|TEXT|0||1\n"
         "velka_knowledge|kind|TEXT|1||0\n"
         "velka_knowledge|project_id|TEXT|1||0\n"
         "velka_knowledge|scope|TEXT|1||0\n"
         "velka_knowledge|slug|TEXT|0||0\n"
         "velka_knowledge|description|TEXT|0||0\n"
         "velka_knowledge|body|TEXT|1||0\n"
         "velka_knowledge|source_agent|TEXT|1||0\n"
         "velka_knowledge|source_chat_local|TEXT|0||0\n"
         "velka_knowledge|revision|INTEGER|1||0\n"
         "velka_knowledge|server_version|INTEGER|1|0|0\n"
         "velka_knowledge|enabled|INTEGER|1|1|0\n"
         "velka_knowledge|deleted|INTEGER|1|0|0\n"
         "velka_knowledge|created_at|INTEGER|1||0\n"
         "velka_knowledge|updated_at|INTEGER|1||0\n"
         "velka_knowledge_versions|id|TEXT|1||1\n"
         "velka_knowledge_versions|revision|INTEGER|1||2\n"
         "velka_knowledge_versions|slug|TEXT|0||0\n"
         "velka_knowledge_versions|description|TEXT|0||0\n"
         "velka_knowledge_versions|body|TEXT|1||0\n"
         "velka_knowledge_versions|enabled|INTEGER|1||0\n"
         "velka_knowledge_versions|updated_at|INTEGER|1||0\n" +
         prefixed("velka_learning_conflicts", kConflictColumns) +
         "velka_learning_settings|id|INTEGER|0||1\n"
         "velka_learning_settings|enabled|INTEGER|1||0\n"
         "velka_settings|id|INTEGER|0||1\n"
         "velka_settings|value|TEXT|1||0\n"
         "velka_settings|server_seq|INTEGER|1|0|0\n";
}

// SQLite makes indexes of its own for UNIQUE and PRIMARY KEY, with names that begin with
// "sqlite_"; the filter leaves them out.
constexpr const char* kIndexQuery =
    "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
    "'sqlite_%' ORDER BY name;";
// Name and table, sorted by name as kIndexQuery gives them. The indexed columns are not part of
// this comparison.
constexpr const char* kExpectedIndexes =
    "harness_chats_cwd_updated|harness_chats\n"
    "harness_chats_project_updated|harness_chats\n"
    "harness_messages_chat|harness_messages\n"
    "harness_messages_chat_history|harness_messages\n"
    "harness_messages_sync_id|harness_messages\n"
    "model_usage_time|model_usage\n"
    "sync_outbox_pending|sync_outbox\n"
    "sync_outbox_unsent_entity|sync_outbox\n"
    "velka_knowledge_project_kind|velka_knowledge\n"
    "velka_knowledge_skill_slug|velka_knowledge\n";

// The base tables of a version-0 file, as the first program versions wrote them.
constexpr const char* kVersion0Schema =
    "CREATE TABLE harness_chats(id TEXT PRIMARY KEY, cwd TEXT NOT NULL, provider TEXT NOT NULL,"
    " model TEXT NOT NULL, title TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL);"
    "CREATE INDEX harness_chats_cwd_updated ON harness_chats(cwd, updated_at DESC);"
    "CREATE TABLE harness_messages(id INTEGER PRIMARY KEY,"
    " chat_id TEXT NOT NULL REFERENCES harness_chats(id) ON DELETE CASCADE,"
    " role TEXT NOT NULL CHECK(role IN ('user','assistant')), text TEXT NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE INDEX harness_messages_chat ON harness_messages(chat_id, id);";

// Version 1 as written before messages had a server number.
constexpr const char* kVersion1WithoutServerSeq =
    "ALTER TABLE harness_chats ADD COLUMN project_id TEXT;"
    "ALTER TABLE harness_messages ADD COLUMN sync_id TEXT;"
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

// Splits the tool's output into lines and each line at its bars; "a||b" gives "a", "" and "b". A
// value that itself holds a bar or a line break would be split as well, so it suits only queries
// whose values have neither. Empty output gives no rows.
std::vector<std::vector<std::string>> rows_of(const std::string& output) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      size_t bar = line.find('|', start);
      // On the last field bar is npos. The length is then still larger than what is left, and
      // substr stops at the end of the line.
      fields.push_back(line.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// Demands the version digit 4 and a variant digit of 8, 9, a or b, all in lower case. The pattern
// is static so that it is compiled once and not again for each id.
bool is_uuid_v4_text(const std::string& text) {
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

// Reads raw bytes, so it also works on a copy that is no database. A file that cannot be opened
// reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory is listed in no particular order, so the names are sorted before they are compared
// with a fixed list: "harness.pre-learning.bak" comes before "harness.sqlite.bak". Only the folder
// itself is searched, not the ones below it.
std::vector<std::string> backups_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".bak") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Makes two dumps comparable when the same statements stand in another order. Repeated lines are
// kept, so a row that appears twice still counts twice.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// EXPECT_TRUE records a failure but does not leave the function, so a failed open returns null and
// callers have to assert the result before using it. Where a test asserts the call directly, its
// pointer to the service is gone at the end of that statement, before the sqlite3 tool reads the
// file.
std::shared_ptr<HarnessService> open_ok(const fs::path& path) {
  auto service = open_harness_db(path);
  EXPECT_TRUE(service) << service.error();
  return service ? *service : nullptr;
}

// The open has to make both missing folder levels itself. As there was no file before, there is
// nothing to preserve and no .bak may appear. The settings row for learning exists from the start,
// with id 1 and enabled 1.
TEST(HarnessDb, NewProfileGetsTheWholeLayoutAndNoCopies) {
  TempHome home;
  fs::path dir = home.root() / "profiles" / "p";  // not there yet
  fs::path path = dir / "harness.sqlite";
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(sqlite_query(path, "PRAGMA user_version;"), "2\n");
  EXPECT_EQ(sqlite_query(path, kLayoutQuery), expected_layout());
  EXPECT_EQ(sqlite_query(path, kIndexQuery), kExpectedIndexes);
  EXPECT_EQ(sqlite_query(path, "SELECT id, enabled FROM velka_learning_settings;"), "1|1\n");
  EXPECT_TRUE(backups_in(dir).empty());
}

// A second start of a current file only rebuilds the skill index: the whole
// file reads the same afterwards, a dropped skill index is back, and no copy
// is taken.
TEST(HarnessDb, RestartAtTheCurrentVersionChangesNothingButTheSkillIndex) {
  TempHome home;
  fs::path path = home.root() / "harness.sqlite";
  ASSERT_TRUE(open_ok(path));
  // The dump writes the schema and the rows as SQL, so one text comparison covers both.
  std::string before = sorted_lines(sqlite_query(path, ".dump"));
  // Dropping the index by hand proves that the second open builds it again; without this step an
  // open that did nothing would pass as well.
  ASSERT_EQ(sqlite_cli(path, "DROP INDEX velka_knowledge_skill_slug;"), "");
  ASSERT_TRUE(open_ok(path));
  // Sorted: the rebuilt index stands last in the schema's own order.
  EXPECT_EQ(sorted_lines(sqlite_query(path, ".dump")), before);
  EXPECT_TRUE(backups_in(home.root()).empty());
}

// Every statement in the table breaks one rule of the schema and must fail with SQLite's own
// message. For a CHECK that message quotes the expression as the schema spells it, so rewording a
// check there changes the text expected here.
TEST(HarnessDb, TheLayoutRefusesRowsItsChecksForbid) {
  auto service = open_ok(":memory:");
  ASSERT_TRUE(service);
  auto db = service->db->lock_ignoring_poison();
  // This chat gives the message rows a valid parent. The first of them can then fail only by its
  // role, and the second fails because it names the chat "none".
  ASSERT_TRUE(
      db->execute_batch("INSERT INTO harness_chats VALUES('c','/p','orx','m','t',1,1,NULL);"));
  struct Row {
    const char* sql;
    const char* error;
  } rows[] = {
      {"INSERT INTO harness_messages(chat_id,role,text,created_at) VALUES('c','system','x',1)",
       "CHECK constraint failed: role IN ('user','assistant')"},
      {"INSERT INTO harness_messages(chat_id,role,text,created_at) VALUES('none','user','x',1)",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO velka_settings(id,value) VALUES(2,'{}')", "CHECK constraint failed: id=1"},
      {"INSERT INTO velka_learning_settings(id,enabled) VALUES(1,1)",
       "UNIQUE constraint failed: velka_learning_settings.id"},
      {"INSERT INTO harness_memories(id,project_id,scope,text,source,version) "
       "VALUES('m','p','team','x','s',1)",
       "CHECK constraint failed: scope IN ('personal','project')"},
      {"INSERT INTO velka_knowledge(id,kind,project_id,scope,slug,body,source_agent,revision,"
       "created_at,updated_at) VALUES('k','memory','p','personal','slug','b','a',1,1,1)",
       "CHECK constraint failed: (kind='memory' AND slug IS NULL) OR (kind='skill' AND slug IS "
       "NOT NULL)"},
      {"INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,revision,"
       "created_at,updated_at) VALUES('k','skill','p','personal','b','a',1,1,1)",
       "CHECK constraint failed: (kind='memory' AND slug IS NULL) OR (kind='skill' AND slug IS "
       "NOT NULL)"},
      {"INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,revision,"
       "created_at,updated_at) VALUES('k','memory','p','personal','b','a',0,1,1)",
       "CHECK constraint failed: revision>=1"},
  };
  for (const Row& row : rows) {
    auto r = db->execute(row.sql);
    // The assertion comes first because error() is meaningful only for a failed result; a row that
    // was accepted ends the test and prints its SQL.
    ASSERT_FALSE(r) << row.sql;
    EXPECT_EQ(r.error(), row.error);
  }
}

// The deletion reaches the messages through ON DELETE CASCADE. SQLite obeys that clause only on a
// connection that has foreign keys switched on, so this also tests the setting made when the file
// is opened.
TEST(HarnessDb, DeletingAChatDeletesItsMessages) {
  TempHome home;
  fs::path path = home.root() / "harness.sqlite";
  auto service = open_ok(path);
  ASSERT_TRUE(service);
  auto db = service->db->lock_ignoring_poison();
  ASSERT_TRUE(db->execute_batch(
      "INSERT INTO harness_chats VALUES('c','/p','orx','m','t',1,1,NULL);"
      "INSERT INTO harness_chats VALUES('d','/p','orx','m','t',1,1,NULL);"
      "INSERT INTO harness_messages(chat_id,role,text,created_at) VALUES('c','user','x',1),"
      "('c','assistant','y',2),('d','user','z',3);"));
  // The result is 1 although two messages go as well: SQLite does not count rows removed by a
  // cascade among the changes of the statement.
  ASSERT_EQ(db->execute("DELETE FROM harness_chats WHERE id=?1", {"c"}), Result<int64_t>(1));
  // The tool reads over a connection of its own, so it sees the deletion only once that is
  // committed. The message of chat d shows that other chats keep theirs.
  EXPECT_EQ(sqlite_query(path, "SELECT chat_id, text FROM harness_messages;"), "d|z\n");
}

// Another process holding the write lock for a moment delays a write of the
// program's connection instead of failing it.
TEST(HarnessDb, AWriteWaitsForAnotherProcessesLock) {
  TempHome home;
  fs::path path = home.root() / "harness.sqlite";
  auto service = open_ok(path);
  ASSERT_TRUE(service);
  platform::SpawnOptions options;
  options.argv = {"sqlite3", path.string()};
  // Nobody reads the child's output, so it is discarded; a pipe left unread could fill up and
  // block the child.
  options.stdout_mode = options.stderr_mode = platform::Stdio::kNull;
  auto writer = platform::spawn(options);
  ASSERT_TRUE(writer) << writer.error();
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The child's input
  // stays open after this line, so the transaction stays open too until COMMIT is sent.
  ASSERT_TRUE(
      writer->write_stdin("BEGIN IMMEDIATE; INSERT INTO sync_state VALUES('other','1');\n"));
  // A probe that does not wait tells when the other process holds the lock.
  auto probe = platform::SqliteConnection::open(path, platform::SqliteOpen::kReadWriteCreate);
  ASSERT_TRUE(probe);
  // With a time-out of zero a busy file is reported at once. A probe that waited would slow down
  // the polling and could outlast the lock it is meant to detect.
  ASSERT_TRUE(probe->set_busy_timeout(std::chrono::milliseconds(0)));
  // Tries to take the write lock itself: failure means that somebody else has it. When it
  // succeeds, the ROLLBACK gives the lock back at once, as the probe would otherwise keep the
  // child and the tested write out.
  auto locked = [&] {
    if (!probe->execute_batch("BEGIN IMMEDIATE")) return true;
    (void)probe->execute_batch("ROLLBACK");
    return false;
  };
  // Polls every 10 ms for up to 10 s, since a new process needs a while to start. The deadline
  // makes the test fail instead of hanging if the lock is never taken.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!locked() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked again because the loop also ends when the time is up.
  ASSERT_TRUE(locked()) << "the other process never took its lock";
  // The commit has to come from a second thread, as this one is blocked in its own write by then.
  // The lock is held for about 400 ms more, which the connection's busy time-out must outlast for
  // the write to succeed.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    (void)writer->write_stdin("COMMIT;\n.quit\n");
  });
  auto started = std::chrono::steady_clock::now();
  auto db = service->db->lock_ignoring_poison();
  auto r = db->execute("INSERT INTO sync_state VALUES('mine','2')");
  auto waited = std::chrono::steady_clock::now() - started;
  // The thread must be joined before it goes out of scope, because destroying a joinable
  // std::thread ends the program. Waiting for the child makes sure that its commit is done before
  // the rows are read.
  release.join();
  writer->wait();
  EXPECT_TRUE(r) << r.error();
  // The bound is 300 ms and not 400 because the clock starts after the thread does, so part of its
  // pause may already be over. A write that had not met the lock would return far sooner.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // Both rows are there: the other process's commit and the delayed write each took effect.
  EXPECT_EQ(sqlite_query(path, "SELECT key FROM sync_state ORDER BY key;"), "mine\nother\n");
}

// Starts on one file take turns under the write lock: every one succeeds, the
// work is done once (one outbox event per old chat and message), the file has
// its whole layout, and a file that was there before gets each copy once.
TEST(HarnessDb, StartsTogetherOnOneFileTakeTurns) {
  struct Row {
    const char* name;
    std::string setup;
    std::vector<std::string> copies;
    const char* events;
  } rows[] = {
      {"fresh file", "", {}, "0\n"},
      {"version-0 file",
       std::string(kVersion0Schema) +
           "INSERT INTO harness_chats VALUES('c','/p/a','orx','m','t',1,2);"
           "INSERT INTO harness_messages VALUES(1,'c','user','Hallo',3);",
       {"harness.pre-learning.bak", "harness.sqlite.bak"},
       "2\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // How the starts interleave differs from run to run, so each case is played twice, each time
    // in a new folder.
    for (int round = 0; round < 2; ++round) {
      TempHome home;
      fs::path path = home.root() / "harness.sqlite";
      if (!row.setup.empty()) {
        ASSERT_EQ(sqlite_cli(path, row.setup), "");
      }
      // An empty string stands for success and any other text is the error. The service is
      // released when the call returns, so a start is an open followed by a close.
      auto start = [&]() -> std::string {
        auto service = open_harness_db(path);
        return service ? "" : service.error();
      };
      // Eight starts run together and the expected list of errors is empty: a start that finds the
      // file locked has to wait and must not report it as busy.
      EXPECT_EQ(testing::run_together(8, start), std::vector<std::string>{});
      EXPECT_EQ(sqlite_query(path, "PRAGMA user_version;"), "2\n");
      EXPECT_EQ(sqlite_query(path, kLayoutQuery), expected_layout());
      EXPECT_EQ(sqlite_query(path, kIndexQuery), kExpectedIndexes);
      // The old file holds one chat and one message, hence two events. A data step that ran a
      // second time would queue them again and raise the number.
      EXPECT_EQ(sqlite_query(path, "SELECT count(*) FROM sync_outbox;"), row.events);
      EXPECT_EQ(sqlite_query(path, "SELECT count(*) FROM velka_learning_settings;"), "1\n");
      EXPECT_EQ(backups_in(home.root()), row.copies);
      for (const std::string& copy : row.copies) {
        // Version 0 in the copy shows that it was taken before any of the eight starts had
        // migrated the file, not by a later one from the finished result.
        EXPECT_EQ(sqlite_query(home.root() / copy, "PRAGMA user_version;"), "0\n") << copy;
      }
    }
  }
}

// The version check has to come before anything is written: the version number stays, no table is
// added and no copy is taken.
TEST(HarnessDb, NewerVersionIsRefusedUntouched) {
  TempHome home;
  fs::path path = home.root() / "harness.sqlite";
  // Version 4 lies above the 2 that this program writes, so the file counts as made by a newer
  // one.
  ASSERT_EQ(sqlite_cli(path, "CREATE TABLE future(x); PRAGMA user_version=4;"), "");
  auto service = open_harness_db(path);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error(), "Harness-Datenbank hat unbekannte Version 4.");
  EXPECT_EQ(sqlite_query(path, "PRAGMA user_version;"), "4\n");
  // The pattern would match sync_outbox, sync_seen and sync_state; none of them may have been
  // created before the refusal.
  EXPECT_EQ(sqlite_query(path, "SELECT name FROM sqlite_master WHERE name LIKE 'sync%';"), "");
  EXPECT_TRUE(backups_in(home.root()).empty());
}

// A version-0 file with chats in two folders: each folder becomes a project,
// each chat and message is queued for upload, and both copies are taken.
TEST(HarnessDb, VersionZeroHistoryGetsProjectsIdsAndOutboxEvents) {
  TempHome home;
  fs::path path = home.root() / "harness.sqlite";
  // The messages of the two chats alternate, so each has to find the project of its own chat. The
  // second text holds a real line break, a backslash and quotes, which tests the escaping in the
  // event's payload.
  ASSERT_EQ(
      sqlite_cli(path, std::string(kVersion0Schema) +
                           "INSERT INTO harness_chats VALUES('chat-a','/p/a','orx','m1',"
                           "'Erster Chat',100,200);"
                           "INSERT INTO harness_chats VALUES('chat-root','/','claude','m2',"
                           "'Wurzel \"zitiert\"',300,400);"
                           "INSERT INTO harness_messages VALUES(1,'chat-a','user','Hallo',110);"
                           "INSERT INTO harness_messages VALUES(2,'chat-root','assistant',"
                           "'Zeile 1' || char(10) || 'Grüße \\ \"2\"',310);"
                           "INSERT INTO harness_messages VALUES(3,'chat-a','assistant',"
                           "'Antwort',120);"),
      "");
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(sqlite_query(path, "PRAGMA user_version;"), "2\n");
  EXPECT_EQ(sqlite_query(path, kLayoutQuery), expected_layout());

  // Sorted by folder, so "/" is row 0 and "/p/a" is row 1.
  auto projects = rows_of(sqlite_query(path,
                                       "SELECT cwd, display_name, project_id FROM harness_projects "
                                       "ORDER BY cwd;"));
  // An assertion and not an expectation, because the lines below index both rows.
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0][0], "/");
  // The root has no last folder name to use, so the fixed name "Projekt" takes its place.
  EXPECT_EQ(projects[0][1], "Projekt");
  EXPECT_EQ(projects[1][0], "/p/a");
  EXPECT_EQ(projects[1][1], "a");
  // The ids are random and cannot be written down in advance. They are read here and then serve as
  // expected values for the chats and the events.
  const std::string root_project = projects[0][2], a_project = projects[1][2];
  EXPECT_TRUE(is_uuid_v4_text(root_project)) << root_project;
  EXPECT_TRUE(is_uuid_v4_text(a_project)) << a_project;
  EXPECT_NE(root_project, a_project);
  EXPECT_EQ(sqlite_query(path, "SELECT id, project_id FROM harness_chats ORDER BY id;"),
            "chat-a|" + a_project + "\nchat-root|" + root_project + "\n");

  auto messages =
      rows_of(sqlite_query(path, "SELECT id, sync_id FROM harness_messages ORDER BY id;"));
  ASSERT_EQ(messages.size(), 3u);
  // A set drops duplicates, so a size of three proves that the three messages got three different
  // ids.
  std::set<std::string> sync_ids;
  for (const auto& m : messages) {
    EXPECT_TRUE(is_uuid_v4_text(m[1])) << m[1];
    sync_ids.insert(m[1]);
  }
  EXPECT_EQ(sync_ids.size(), 3u);

  // The tool prints NULL as nothing, which looks the same as an empty text; coalesce turns it into
  // the word "none". Ordering by rowid gives the order of insertion: first the chats, then the
  // messages by id.
  auto events = rows_of(sqlite_query(
      path,
      "SELECT event_id, project_id, kind, entity_id, coalesce(base_version, 'none'), payload, "
      "uploaded, coalesce(conflict_version, 'none') FROM sync_outbox ORDER BY rowid;"));
  // A chat's event names the chat by its own id. A message's event names the sync_id that was just
  // given to it, not the row number, which is why those entries come from the query above.
  struct Want {
    std::string project, kind, entity, payload;
  } want[] = {
      {a_project, "harness.chat", "chat-a",
       R"({"createdAt":100,"model":"m1","projectName":"a","provider":"orx","title":"Erster Chat","updatedAt":200})"},
      {root_project, "harness.chat", "chat-root",
       R"({"createdAt":300,"model":"m2","projectName":"Projekt","provider":"claude","title":"Wurzel \"zitiert\"","updatedAt":400})"},
      {a_project, "harness.message", messages[0][1],
       R"({"chatId":"chat-a","createdAt":110,"role":"user","text":"Hallo"})"},
      {root_project, "harness.message", messages[1][1],
       R"({"chatId":"chat-root","createdAt":310,"role":"assistant","text":"Zeile 1\nGrüße \\ \"2\""})"},
      {a_project, "harness.message", messages[2][1],
       R"({"chatId":"chat-a","createdAt":120,"role":"assistant","text":"Antwort"})"},
  };
  // The sizes must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(events.size(), std::size(want));
  std::set<std::string> event_ids;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_TRUE(is_uuid_v4_text(e[0])) << e[0];
    event_ids.insert(e[0]);
    EXPECT_EQ(e[1], want[i].project) << i;
    EXPECT_EQ(e[2], want[i].kind) << i;
    EXPECT_EQ(e[3], want[i].entity) << i;
    EXPECT_EQ(e[4], "none") << i;
    // The payload is compared as exact text with its keys in alphabetical order. The line break
    // inside the message is written as an escape, so the payload stays on one line and rows_of can
    // split it.
    EXPECT_EQ(e[5], want[i].payload) << i;
    EXPECT_EQ(e[6], "0") << i;
    EXPECT_EQ(e[7], "none") << i;
  }
  EXPECT_EQ(event_ids.size(), events.size());

  // Both copies hold the file as it was before.
  EXPECT_EQ(backups_in(home.root()),
            (std::vector<std::string>{"harness.pre-learning.bak", "harness.sqlite.bak"}));
  // Expected are version 0, all three messages and no sync_outbox table, so both copies were made
  // before the first change to the schema.
  for (const char* copy : {"harness.pre-learning.bak", "harness.sqlite.bak"}) {
    EXPECT_EQ(sqlite_query(home.root() / copy,
                           "PRAGMA user_version; SELECT count(*) FROM harness_messages;"
                           "SELECT count(*) FROM sqlite_master WHERE name='sync_outbox';"),
              "0\n3\n0\n")
        << copy;
  }
}

// The name is the last real part of the path: a closing slash or "/." is passed over, so "/q/b/"
// gives "b" and "/q/c/." gives "c". Where no usable part remains, as for "/", an empty folder,
// "/q/.." or bytes that are not valid UTF-8, the name is "Projekt".
TEST(HarnessDb, ProjectNamesComeFromTheLastFolderName) {
  TempHome home;
  fs::path path = home.root() / "harness.sqlite";
  // 200 times "ä" is 400 bytes. The expected name keeps 128 characters, which are the first 256
  // bytes, so the cut is counted in characters and does not split one.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "ä";
  // An SQL expression instead of a plain value, so that one row can build a folder from raw bytes
  // with CAST. Ordinary folders therefore carry their own quotes.
  struct Row {
    std::string cwd_sql;  // an SQL expression
    std::string name;
  } rows[] = {
      {"'/p/a'", "a"},
      {"'/'", "Projekt"},
      {"''", "Projekt"},
      {"'/q/b/'", "b"},
      {"'/q/c/.'", "c"},
      {"'/q/..'", "Projekt"},
      {"'relativ/d'", "d"},
      {"'/x/" + long_name + "'", long_name.substr(0, 128 * 2)},
      {"CAST(x'2f712fff' AS TEXT)", "Projekt"},  // "/q/" and a byte that is no UTF-8
  };
  // One file holds all the cases, with the chats named c0, c1 and so on after their index. The
  // query below finds each chat's project again by that id.
  std::string sql = kVersion0Schema;
  for (size_t i = 0; i < std::size(rows); ++i) {
    sql += "INSERT INTO harness_chats VALUES('c" + std::to_string(i) + "'," + rows[i].cwd_sql +
           ",'orx','m','t',1,2);";
  }
  ASSERT_EQ(sqlite_cli(path, sql), "");
  ASSERT_TRUE(open_ok(path));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(sqlite_query(path,
                           "SELECT p.display_name FROM harness_projects p JOIN harness_chats "
                           "c ON c.project_id = p.project_id WHERE c.id = 'c" +
                               std::to_string(i) + "';"),
              rows[i].name + "\n")
        << rows[i].cwd_sql;
  }
  // Nine different folders make nine projects, although four of them are called "Projekt":
  // projects are told apart by the folder's text and not by the name shown.
  EXPECT_EQ(sqlite_query(path, "SELECT count(*) FROM harness_projects;"),
            std::to_string(std::size(rows)) + "\n");
}

// A failed data step leaves the file at version 0; the copies it took stay,
// and the next start migrates without taking new ones.
TEST(HarnessDb, FailedVersionOneStepRollsBackAndKeepsItsCopies) {
  TempHome home;
  fs::path path = home.root() / "harness.sqlite";
  ASSERT_EQ(
      sqlite_cli(path, std::string(kVersion0Schema) +
                           "INSERT INTO harness_chats VALUES('c','/p','orx','m','t',1,2);"
                           "INSERT INTO harness_messages VALUES(1,'c','user','ok',3);"
                           // Written while foreign keys were off: a message without chat.
                           "INSERT INTO harness_messages VALUES(2,'gone','user','orphan',4);"),
      "");
  auto failed = open_harness_db(path);
  ASSERT_FALSE(failed);
  // Message 2 names a chat that does not exist, so a lookup in the data step finds no row, and
  // that error fails the whole start.
  EXPECT_EQ(failed.error(), "Query returned no rows");
  // The first number is the version, the second counts the tables that the step creates. Both
  // being zero shows that the schema changes and the version belong to one transaction.
  EXPECT_EQ(sqlite_query(path,
                         "PRAGMA user_version; SELECT count(*) FROM sqlite_master WHERE "
                         "name IN ('harness_projects','sync_outbox');"),
            "0\n0\n");
  // The column added to an existing table is gone again as well; SQLite rolls back ALTER TABLE
  // like any other change.
  EXPECT_EQ(sqlite_query(path,
                         "SELECT name FROM pragma_table_info('harness_chats') WHERE "
                         "name='project_id';"),
            "");
  ASSERT_EQ(backups_in(home.root()),
            (std::vector<std::string>{"harness.pre-learning.bak", "harness.sqlite.bak"}));

  // With the orphan removed, the same file can be migrated. This start meets the copies that the
  // failed one left behind.
  ASSERT_EQ(sqlite_cli(path, "DELETE FROM harness_messages WHERE id=2;"), "");
  ASSERT_TRUE(open_ok(path));
  // Version 2, and two events for the one chat and the one message that remain.
  EXPECT_EQ(sqlite_query(path, "PRAGMA user_version; SELECT count(*) FROM sync_outbox;"), "2\n2\n");
  // The copies are still those of the first attempt, orphan included.
  for (const char* copy : {"harness.pre-learning.bak", "harness.sqlite.bak"}) {
    // The file itself now has one message. Two in the copies prove that the second start did not
    // replace them.
    EXPECT_EQ(sqlite_query(home.root() / copy, "SELECT count(*) FROM harness_messages;"), "2\n")
        << copy;
  }
}

// A copy is skipped when a file with its name exists, whatever that file holds. Here it is plain
// text, so overwriting it would show in its bytes.
TEST(HarnessDb, ExistingCopiesAreNeverOverwritten) {
  TempHome home;
  fs::path path = home.root() / "harness.sqlite";
  ASSERT_EQ(sqlite_cli(path, kVersion0Schema), "");
  { std::ofstream(home.root() / "harness.sqlite.bak", std::ios::binary) << "older copy"; }
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(read_bytes(home.root() / "harness.sqlite.bak"), "older copy");
  // The two copies are decided on separately: finding one of them does not keep the other from
  // being taken.
  EXPECT_TRUE(fs::exists(home.root() / "harness.pre-learning.bak"));
  EXPECT_EQ(sqlite_query(path, "PRAGMA user_version;"), "2\n");
}

// Version-1 files: the server_seq column is added (with its copy) only where
// it is missing; the memory tables and version 2 follow in both cases.
TEST(HarnessDb, VersionOneGetsTheServerSeqRepairOnlyWhenMissing) {
  // The two rows differ in one column and thereby in one copy: harness.sqlite.bak belongs to
  // adding server_seq, while harness.pre-learning.bak is taken in both cases.
  struct Row {
    bool has_server_seq;
    std::vector<std::string> copies;
  } rows[] = {
      {false, {"harness.pre-learning.bak", "harness.sqlite.bak"}},
      {true, {"harness.pre-learning.bak"}},
  };
  for (const Row& row : rows) {
    TempHome home;
    fs::path path = home.root() / "harness.sqlite";
    // The parts must run in this order, since the second alters tables that the first creates. The
    // chat row has eight values because project_id has been added as the last column by then.
    std::string sql = std::string(kVersion0Schema) + kVersion1WithoutServerSeq +
                      "INSERT INTO harness_projects VALUES('p','/p','p');"
                      "INSERT INTO harness_chats VALUES('c','/p','orx','m','t',1,2,'p');"
                      "INSERT INTO harness_messages(id,chat_id,role,text,created_at,sync_id) "
                      "VALUES(1,'c','user','x',3,'s1');";
    // ADD COLUMN puts server_seq at the end of the table, the same place that expected_layout()
    // asks for, so both rows can be compared with one layout.
    if (row.has_server_seq) sql += "ALTER TABLE harness_messages ADD COLUMN server_seq INTEGER;";
    ASSERT_EQ(sqlite_cli(path, sql), "");
    ASSERT_TRUE(open_ok(path));
    EXPECT_EQ(sqlite_query(path, "PRAGMA user_version;"), "2\n") << row.has_server_seq;
    EXPECT_EQ(sqlite_query(path, kLayoutQuery), expected_layout()) << row.has_server_seq;
    EXPECT_EQ(backups_in(home.root()), row.copies) << row.has_server_seq;
    // The version-0 data step does not run again.
    EXPECT_EQ(sqlite_query(path,
                           "SELECT count(*) FROM sync_outbox; SELECT sync_id FROM "
                           "harness_messages;"),
              "0\ns1\n");
    if (!row.has_server_seq) {
      // The copy shows the file before the repair: still version 1 and without the column.
      EXPECT_EQ(sqlite_query(home.root() / "harness.sqlite.bak",
                             "PRAGMA user_version; SELECT count(*) FROM "
                             "pragma_table_info('harness_messages') WHERE name='server_seq';"),
                "1\n0\n");
    }
  }
}

TEST(HarnessDb, PreSyncCopyIsTakenOnce) {
  TempHome home;
  fs::path path = home.root() / "harness.sqlite";
  auto service = open_ok(path);
  ASSERT_TRUE(service);
  // The lock is held to the end of the test, and the backup function works on this locked
  // connection instead of taking the lock itself.
  auto db = service->db->lock_ignoring_poison();
  ASSERT_TRUE(db->execute("INSERT INTO sync_state VALUES('first','1')"));
  ASSERT_TRUE(pre_sync_backup(*db));
  fs::path copy = home.root() / "harness.pre-sync.bak";
  // The copy contains the row that was just written over the open connection, along with the
  // version number.
  EXPECT_EQ(sqlite_query(copy, "PRAGMA user_version; SELECT key FROM sync_state;"), "2\nfirst\n");
  ASSERT_TRUE(db->execute("INSERT INTO sync_state VALUES('second','2')"));
  // The second call succeeds without doing anything, because the copy is there already. The row
  // "second" is therefore missing from it.
  ASSERT_TRUE(pre_sync_backup(*db));
  EXPECT_EQ(sqlite_query(copy, "SELECT key FROM sync_state;"), "first\n");

  // A database without a file has nothing to copy.
  auto memory = open_ok(":memory:");
  ASSERT_TRUE(memory);
  EXPECT_TRUE(pre_sync_backup(*memory->db->lock_ignoring_poison()));
}

TEST(HarnessDb, FailuresOfTheFileSystemAndOfSqliteArePassedOn) {
  TempHome home;
  // The parent folder cannot be made: a file is in its way.
  { std::ofstream(home.root() / "blocker") << "x"; }
  // "blocker" is an ordinary file, so no folder can be made at or below that path. The error is
  // handed on with the system's number, which is 17 for "exists" on Linux.
  auto blocked = open_harness_db(home.root() / "blocker" / "sub" / "harness.sqlite");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");

  fs::path junk = home.root() / "harness.sqlite";
  { std::ofstream(junk) << std::string(200, 'j'); }
  // 200 equal letters are not the header of an SQLite file, so SQLite rejects the file when it is
  // first read.
  auto not_a_database = open_harness_db(junk);
  ASSERT_FALSE(not_a_database);
  EXPECT_EQ(not_a_database.error(), "file is not a database");
  // The junk file has content, yet no copy of it is taken: the start gives up before it reaches
  // the backups.
  EXPECT_TRUE(backups_in(home.root()).empty());
}

}  // namespace
}  // namespace velka::harness
