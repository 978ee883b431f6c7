// The SQLite layer against databases made by the sqlite3 tool: opening,
// binding, typed columns, transactions and the busy time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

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
  // The writer waits for the probes' short read locks below instead of
  // failing its BEGIN when one of them is held at that moment.
  ASSERT_TRUE(writer->write_stdin(".timeout 5000\nBEGIN EXCLUSIVE; INSERT INTO t VALUES('y');\n"));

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

// ---------------------------------------------------------------------------
// Read and write

SqliteConnection open_rw(const fs::path& path) {
  auto db = SqliteConnection::open(path, SqliteOpen::kReadWriteCreate);
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

Result<int64_t> count_rows(SqliteConnection& db, std::string_view table) {
  return db.query_row("SELECT count(*) FROM " + std::string(table), {},
                      [](const SqliteStatement& row) { return row.column_i64(0); });
}

TEST(SqliteReadWrite, OpenCreatesTheFileAndBindsEveryKindOfValue) {
  testing::TempHome dir;
  fs::path path = dir.root() / "new.sqlite";
  auto db = open_rw(path);
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(n INTEGER PRIMARY KEY, v);"));
  std::string owned = "owned";
  struct Row {
    SqlValue value;
    const char* type;
    const char* shown;
  } rows[] = {
      {nullptr, "null", ""},
      {std::optional<int64_t>(), "null", ""},
      {std::optional<int64_t>(-7), "integer", "-7"},
      {INT64_MIN, "integer", "-9223372036854775808"},
      {2.5, "real", "2.5"},
      {std::string_view("Grüße"), "text", "Grüße"},
      {owned, "text", "owned"},
      {"a'b;--", "text", "a'b;--"},
  };
  for (const Row& row : rows) {
    auto changed = db.execute("INSERT INTO t(v) VALUES(?1)", {row.value});
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, 1);
  }
  // What the sqlite3 tool reads back from the file.
  platform::SpawnOptions options;
  options.argv = {"sqlite3", "-batch", path.string(),
                  "SELECT typeof(v) || ':' || coalesce(v, '') FROM t ORDER BY n"};
  auto run = platform::run_child(options, "", std::chrono::seconds(20));
  ASSERT_TRUE(run);
  std::string want;
  for (const Row& row : rows) want += std::string(row.type) + ":" + row.shown + "\n";
  EXPECT_EQ(run->out, want);
}

TEST(SqliteReadWrite, TheUriModeStillTakesEveryPathAsAFileName) {
  testing::TempHome dir;
  // Absolute, and relative with the URI scheme in front: each names the file
  // as written, its query included, and opens it for writing.
  const fs::path absolute = dir.root() / "file:a.sqlite?mode=ro#x";
  const fs::path relative = "file:b.sqlite?mode=ro";
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.root());
  for (const fs::path& path : {absolute, relative}) {
    auto db = SqliteConnection::open(path, SqliteOpen::kReadWriteCreateUriNoMutex);
    ASSERT_TRUE(db) << path << ": " << db.error();
    EXPECT_TRUE(db->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES(1);")) << path;
  }
  fs::current_path(cwd);
  EXPECT_EQ(testing::sqlite_query(absolute, "SELECT x FROM t"), "1\n");
  EXPECT_EQ(testing::sqlite_query(dir.root() / relative, "SELECT x FROM t"), "1\n");
  EXPECT_FALSE(fs::exists(dir.root() / "a.sqlite"));
  EXPECT_FALSE(fs::exists(dir.root() / "b.sqlite"));
}

TEST(SqliteReadWrite, TypedColumnsAndMissingRows) {
  testing::TempHome dir;
  auto db = open_rw(dir.root() / "t.sqlite");
  ASSERT_TRUE(
      db.execute_batch("CREATE TABLE t(n INTEGER, v);"
                       "INSERT INTO t VALUES(1, 42), (2, NULL), (3, 'x'), (4, 1.5);"));
  auto statement = db.prepare("SELECT v AS value FROM t ORDER BY n");
  ASSERT_TRUE(statement);
  struct Want {
    const char* i64;
    const char* optional_i64;
    const char* optional_text;
  } want[] = {
      {"42", "42", "Invalid column type Integer at index: 0, name: value"},
      {"Invalid column type Null at index: 0, name: value", "none", "none"},
      {"Invalid column type Text at index: 0, name: value",
       "Invalid column type Text at index: 0, name: value", "x"},
      {"Invalid column type Real at index: 0, name: value",
       "Invalid column type Real at index: 0, name: value",
       "Invalid column type Real at index: 0, name: value"},
  };
  auto shown = [](const auto& r) -> std::string {
    if (!r) return r.error();
    if constexpr (requires { r->has_value(); }) {
      if (!r->has_value()) return "none";
      if constexpr (std::is_same_v<std::decay_t<decltype(**r)>, std::string>)
        return **r;
      else
        return std::to_string(**r);
    } else {
      return std::to_string(*r);
    }
  };
  for (const Want& w : want) {
    ASSERT_EQ(statement->step(), Result<bool>(true));
    EXPECT_EQ(shown(statement->column_i64(0)), w.i64);
    EXPECT_EQ(shown(statement->column_optional_i64(0)), w.optional_i64);
    EXPECT_EQ(shown(statement->column_optional_text(0)), w.optional_text);
  }
  EXPECT_EQ(shown(statement->column_i64(1)), "Invalid column index: 1");

  auto read = [](const SqliteStatement& row) { return row.column_i64(0); };
  auto missing = db.query_row("SELECT v FROM t WHERE n=?1", {9}, read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");
  EXPECT_EQ(db.query_row("SELECT v FROM t WHERE n=?1", {1}, read), Result<int64_t>(42));
  EXPECT_EQ(db.query_optional("SELECT v FROM t WHERE n=?1", {9}, read),
            Result<std::optional<int64_t>>(std::nullopt));
  auto bad = db.execute("INSERT INTO nowhere VALUES(1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such table: nowhere");
}

TEST(SqliteTransaction, CommitsOrRollsBackAsAWhole) {
  testing::TempHome dir;
  auto db = open_rw(dir.root() / "t.sqlite");
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(v TEXT NOT NULL);"));

  auto ok = db.transaction([&]() -> Result<int> {
    VELKA_TRY(db.execute("INSERT INTO t VALUES('a')"));
    VELKA_TRY(db.execute("INSERT INTO t VALUES('b')"));
    return 7;
  });
  EXPECT_EQ(ok, Result<int>(7));
  EXPECT_EQ(count_rows(db, "t"), Result<int64_t>(2));

  // The first failure is answered; the statement before it is undone.
  auto failed = db.transaction([&]() -> Result<void> {
    VELKA_TRY(db.execute("INSERT INTO t VALUES('c')"));
    VELKA_TRY(db.execute("INSERT INTO t VALUES(NULL)"));
    return db.execute_batch("INSERT INTO t VALUES('never')");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "NOT NULL constraint failed: t.v");
  EXPECT_EQ(count_rows(db, "t"), Result<int64_t>(2));
  EXPECT_TRUE(db.autocommit());

  // A body that throws is rolled back before the exception goes on.
  EXPECT_THROW(db.transaction([&]() -> Result<void> {
    (void)db.execute("INSERT INTO t VALUES('d')");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(count_rows(db, "t"), Result<int64_t>(2));
}

// A COMMIT can fail (here on a deferred foreign key). SQLite then keeps the
// transaction open; it is rolled back so that later writes are not swallowed
// by it, and the COMMIT's own message is answered.
TEST(SqliteTransaction, FailedCommitIsRolledBackAndAnswered) {
  testing::TempHome dir;
  fs::path path = dir.root() / "t.sqlite";
  auto db = open_rw(path);
  ASSERT_TRUE(db.execute_batch(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TABLE log(v TEXT);"));
  auto r = db.transaction([&]() -> Result<void> {
    VELKA_TRY(db.execute("INSERT INTO log VALUES('inside')"));
    VELKA_TRY(db.execute("INSERT INTO child VALUES(99)"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(count_rows(db, "log"), Result<int64_t>(0));

  // A later plain write reaches the file, as another process sees.
  ASSERT_TRUE(db.execute("INSERT INTO log VALUES('after')"));
  platform::SpawnOptions options;
  options.argv = {"sqlite3", "-batch", path.string(), "SELECT v FROM log"};
  auto run = platform::run_child(options, "", std::chrono::seconds(20));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "after\n");
}

TEST(SqliteTransaction, TakesTheWriteLockAtItsStart) {
  testing::TempHome dir;
  fs::path path = dir.root() / "t.sqlite";
  auto db = open_rw(path);
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(v);"));
  auto other = open_rw(path);
  ASSERT_TRUE(other.set_busy_timeout(std::chrono::milliseconds(0)));
  auto r = db.transaction([&]() -> Result<void> {
    // Nothing is written yet, and still another writer is shut out.
    auto blocked = other.execute("INSERT INTO t VALUES(1)");
    if (blocked) return fail("the other connection could write");
    return fail("stop: " + blocked.error());
  });
  EXPECT_EQ(r.error(), "stop: database is locked");
  // A BEGIN that cannot get the lock fails at once, before the body.
  ASSERT_TRUE(other.execute_batch("BEGIN IMMEDIATE"));
  ASSERT_TRUE(db.set_busy_timeout(std::chrono::milliseconds(0)));
  bool ran = false;
  auto refused = db.transaction([&]() -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_EQ(refused.error(), "database is locked");
  EXPECT_FALSE(ran);
  ASSERT_TRUE(other.execute_batch("COMMIT"));
}

TEST(SqliteTransaction, AWriterWaitsForALockHeldBrieflyElsewhere) {
  testing::TempHome dir;
  fs::path path = dir.root() / "t.sqlite";
  auto db = open_rw(path);
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(v);"));
  ASSERT_TRUE(db.set_busy_timeout(std::chrono::milliseconds(5000)));
  std::promise<void> locked;
  std::thread holder([&] {
    auto other = open_rw(path);
    ASSERT_TRUE(other.execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES('other');"));
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(other.execute_batch("COMMIT"));
  });
  locked.get_future().wait();
  auto started = std::chrono::steady_clock::now();
  auto r = db.transaction([&]() -> Result<void> {
    VELKA_TRY(db.execute("INSERT INTO t VALUES('mine')"));
    return {};
  });
  auto waited = std::chrono::steady_clock::now() - started;
  holder.join();
  EXPECT_TRUE(r) << r.error();
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_EQ(count_rows(db, "t"), Result<int64_t>(2));
}

}  // namespace
}  // namespace velka::platform
