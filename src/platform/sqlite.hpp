#pragma once
// A thin RAII layer over SQLite's C API. Failures carry SQLite's own message
// for the connection ("unable to open database file", "no such table: x");
// a column of the wrong type, for which SQLite has no message, is worded here.
//
// A statement keeps its connection's handle, and a connection closes only once
// its last statement is gone. A connection is used by one thread at a time.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velka::platform {

enum class SqliteOpen {
  // An existing database, never created or written.
  kReadOnly,
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Runs to the next row: true when a row is ready, false when the statement
  // is done; a failure gives SQLite's message.
  Result<bool> step();

  int column_count() const;
  std::string column_name(int index) const;
  // The column of the current row, which must hold text: NULL, a number or a
  // blob there is a type mismatch ("Invalid column type Null at index: 0,
  // name: cwd"). The bytes come back as stored.
  Result<std::string> column_text(int index) const;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection {
 public:
  static Result<SqliteConnection> open(const std::filesystem::path& path, SqliteOpen mode);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // How long a statement waits for another connection's lock before it fails
  // with "database is locked".
  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Prepares the first statement of `sql`.
  Result<SqliteStatement> prepare(std::string_view sql);

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace velka::platform
