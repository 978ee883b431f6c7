// The read-only SQLite layer against databases made by the sqlite3 tool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/process.hpp"
#include "platform/sqlite.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"

namespace velka::platform {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;

TEST(Sqlite, ReadOnlyOpenNeverCreatesAFile) {
  testing::TempHome dir;
  fs::path path = dir.root() / "none.sqlite";
  auto db = SqliteConnection::open(path, SqliteOpen::kReadOnly);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "unable to open database file");
  EXPECT_FALSE(fs::exists(path));
}

TEST(Sqlite, ReadOnlyConnectionRefusesWrites) {
  testing::TempHome dir;
  fs::path path = dir.root() / "t.sqlite";
  ASSERT_EQ(sqlite_cli(path, "CREATE TABLE t(a TEXT); INSERT INTO t VALUES('x');"), "");
  auto db = SqliteConnection::open(path, SqliteOpen::kReadOnly);
  ASSERT_TRUE(db) << db.error();
  auto insert = db->prepare("INSERT INTO t VALUES('y')");
  ASSERT_TRUE(insert) << insert.error();
  auto stepped = insert->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error(), "attempt to write a readonly database");
}

TEST(Sqlite, PrepareFailuresCarrySqlitesText) {
  testing::TempHome dir;
  fs::path path = dir.root() / "t.sqlite";
  ASSERT_EQ(sqlite_cli(path, "CREATE TABLE t(a TEXT);"), "");
  auto db = SqliteConnection::open(path, SqliteOpen::kReadOnly);
  ASSERT_TRUE(db);
  struct Row {
    const char* sql;
    const char* error;
  } rows[] = {
      {"SELECT a FROM missing", "no such table: missing"},
      {"SELECT b FROM t", "no such column: b"},
      {"SELEC a FROM t", "near \"SELEC\": syntax error"},
      {"  -- nothing", "no SQL statement in the text"},
  };
  for (const Row& row : rows) {
    auto statement = db->prepare(row.sql);
    ASSERT_FALSE(statement) << row.sql;
    EXPECT_EQ(statement.error(), row.error);
  }
}

TEST(Sqlite, FileThatIsNoDatabaseOpensButCannotBeQueried) {
  testing::TempHome dir;
  fs::path path = dir.root() / "junk.sqlite";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("this is not a database, just some text that is long enough to have a header", f);
    std::fclose(f);
  }
  auto db = SqliteConnection::open(path, SqliteOpen::kReadOnly);
  ASSERT_TRUE(db) << db.error();
  auto statement = db->prepare("SELECT 1 FROM t");
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error(), "file is not a database");
}

TEST(Sqlite, TextColumnsAndTypeMismatches) {
  testing::TempHome dir;
  fs::path path = dir.root() / "t.sqlite";
  ASSERT_EQ(sqlite_cli(path,
                       "CREATE TABLE t(n INTEGER, v);"
                       "INSERT INTO t VALUES(1, 'Grüße');"
                       "INSERT INTO t VALUES(2, '');"
                       "INSERT INTO t VALUES(3, NULL);"
                       "INSERT INTO t VALUES(4, 42);"
                       "INSERT INTO t VALUES(5, 1.5);"
                       "INSERT INTO t VALUES(6, x'00ff');"),
            "");
  auto db = SqliteConnection::open(path, SqliteOpen::kReadOnly);
  ASSERT_TRUE(db);
  auto statement = db->prepare("SELECT v AS cwd FROM t ORDER BY n");
  ASSERT_TRUE(statement);
  const char* want[] = {
      "ok:Grüße",
      "ok:",
      "Invalid column type Null at index: 0, name: cwd",
      "Invalid column type Integer at index: 0, name: cwd",
      "Invalid column type Real at index: 0, name: cwd",
      "Invalid column type Blob at index: 0, name: cwd",
  };
  for (const char* expected : want) {
    ASSERT_EQ(statement->step(), Result<bool>(true));
    auto text = statement->column_text(0);
    EXPECT_EQ(text ? "ok:" + *text : text.error(), expected);
  }
  EXPECT_EQ(statement->step(), Result<bool>(false));
  EXPECT_EQ(statement->column_count(), 1);
  EXPECT_EQ(statement->column_name(0), "cwd");
}

TEST(Sqlite, BusyTimeoutWaitsForAWriter) {
  testing::TempHome dir;
  fs::path path = dir.root() / "t.sqlite";
  ASSERT_EQ(sqlite_cli(path, "CREATE TABLE t(a TEXT); INSERT INTO t VALUES('x');"), "");
  // Another process holds the exclusive lock for a while.
  SpawnOptions options;
  options.argv = {"sqlite3", path.string()};
  options.stdout_mode = options.stderr_mode = Stdio::kNull;
  auto writer = spawn(options);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->write_stdin("BEGIN EXCLUSIVE; INSERT INTO t VALUES('y');\n"));

  auto db = SqliteConnection::open(path, SqliteOpen::kReadOnly);
  ASSERT_TRUE(db);
  // Wait until the writer holds the lock: a query without waiting fails then.
  auto locked = [&] {
    auto s = db->prepare("SELECT count(*) FROM t");
    return !s || !s->step();
  };
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!locked() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(locked()) << "the writer never took its lock";

  ASSERT_TRUE(db->set_busy_timeout(std::chrono::milliseconds(300)));
  auto started = std::chrono::steady_clock::now();
  auto statement = db->prepare("SELECT a FROM t");
  Result<bool> stepped = statement ? statement->step() : Result<bool>(fail(statement.error()));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(250));

  // Once the writer is gone the read goes through.
  ASSERT_TRUE(writer->write_stdin("COMMIT;\n.quit\n"));
  writer->wait();
  auto again = db->prepare("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->step(), Result<bool>(true));
  EXPECT_EQ(again->column_text(0), Result<std::string>("x"));
}

}  // namespace
}  // namespace velka::platform
