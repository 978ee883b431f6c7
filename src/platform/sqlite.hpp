#pragma once
// A thin RAII layer over SQLite's C API. Failures carry SQLite's own message
// for the connection ("unable to open database file", "no such table: x");
// what SQLite has no message for (a column of the wrong type, a required row
// that is missing) is worded here.
//
// A statement keeps its connection's handle, and a connection closes only once
// its last statement is gone. A connection is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velka::platform {

enum class SqliteOpen {
  // An existing database, never created or written.
  kReadOnly,
  // Read and write; the file is created when missing.
  kReadWriteCreate,
  // Read and write with creation, URI file names allowed and without SQLite's
  // serialising mutex: the connection stays on the thread that opened it. A
  // path that could be read as a URI ("file:…") is taken as a file name all
  // the same.
  kReadWriteCreateUriNoMutex,
};

// How a transaction takes its locks: the write lock at once, or (deferred) the
// read lock at its first read and the write lock at its first write.
enum class TransactionStart { kImmediate, kDeferred };

// The text for a required row that a query did not find.
inline constexpr const char* kNoRowsText = "Query returned no rows";

// One value bound to a statement parameter. Texts are copied by SQLite when
// bound, so a view only has to live until the bind.
class SqlValue {
 public:
  SqlValue(std::nullptr_t) {}
  SqlValue(int v) : data_(static_cast<int64_t>(v)) {}
  SqlValue(long v) : data_(static_cast<int64_t>(v)) {}
  SqlValue(long long v) : data_(static_cast<int64_t>(v)) {}
  SqlValue(double v) : data_(v) {}
  SqlValue(std::string_view v) : data_(v) {}
  SqlValue(const std::string& v) : data_(std::string_view(v)) {}
  SqlValue(const char* v) : data_(std::string_view(v)) {}
  SqlValue(std::optional<int64_t> v) {
    if (v) data_ = *v;
  }
  // No text binds NULL.
  SqlValue(const std::optional<std::string>& v) {
    if (v) data_ = std::string_view(*v);
  }

  const std::variant<std::monostate, int64_t, double, std::string_view>& data() const {
    return data_;
  }

 private:
  std::variant<std::monostate, int64_t, double, std::string_view> data_;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binds parameter `index` (1-based, as ?1 is).
  Result<void> bind(int index, const SqlValue& value);
  // Binds the values to ?1, ?2, … in order.
  Result<void> bind_all(std::initializer_list<SqlValue> values);

  // Runs to the next row: true when a row is ready, false when the statement
  // is done; a failure gives SQLite's message.
  Result<bool> step();
  // Makes the statement ready to run again; the bindings stay.
  void reset();

  int column_count() const;
  std::string column_name(int index) const;
  // The column of the current row, which must hold text: NULL, a number or a
  // blob there is a type mismatch ("Invalid column type Null at index: 0,
  // name: cwd"). The bytes come back as stored.
  Result<std::string> column_text(int index) const;
  // The same for NULL or text.
  Result<std::optional<std::string>> column_optional_text(int index) const;
  // The column as an integer: anything but an integer is a type mismatch.
  Result<int64_t> column_i64(int index) const;
  // NULL or an integer.
  Result<std::optional<int64_t>> column_optional_i64(int index) const;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_index(int index) const;
  std::string type_mismatch(int index) const;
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
  // Prepares the statement and binds the values to ?1, ?2, ….
  Result<SqliteStatement> prepare(std::string_view sql, std::initializer_list<SqlValue> values);

  // Runs every statement of `sql` in turn, stopping at the first failure.
  Result<void> execute_batch(std::string_view sql);
  // Runs one statement to its end; answers the number of rows it changed.
  Result<int64_t> execute(std::string_view sql, std::initializer_list<SqlValue> values = {});

  // The first row of the query, read by `read(statement)`; a query without
  // rows fails with kNoRowsText.
  template <class F>
  auto query_row(std::string_view sql, std::initializer_list<SqlValue> values, F&& read)
      -> std::invoke_result_t<F&, const SqliteStatement&>;
  // The first row, or none when there is none.
  template <class F>
  auto query_optional(std::string_view sql, std::initializer_list<SqlValue> values, F&& read)
      -> Result<
          std::optional<typename std::invoke_result_t<F&, const SqliteStatement&>::value_type>>;

  // Runs `body` as one transaction that takes the write lock at its start
  // ("BEGIN IMMEDIATE"), so that it never fails halfway for want of the lock;
  // kDeferred starts it with "BEGIN DEFERRED" instead, where a store's rules
  // ask for a transaction that takes its locks as its statements need them.
  // A failure of the body rolls back and is answered. So is a failing COMMIT:
  // it is rolled back too, so that the connection is never left inside an open
  // transaction that would swallow every later write. The result of ROLLBACK
  // itself is ignored: the first failure is the one worth reporting.
  template <class F>
  auto transaction(F&& body, TransactionStart start = TransactionStart::kImmediate)
      -> std::invoke_result_t<F&>;

  // True outside an explicit transaction.
  bool autocommit() const;

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  void rollback_quietly();
  sqlite3* db_ = nullptr;
};

template <class F>
auto SqliteConnection::query_row(std::string_view sql, std::initializer_list<SqlValue> values,
                                 F&& read) -> std::invoke_result_t<F&, const SqliteStatement&> {
  auto statement = VELKA_TRY(prepare(sql, values));
  if (!VELKA_TRY(statement.step())) return fail(kNoRowsText);
  return read(std::as_const(statement));
}

template <class F>
auto SqliteConnection::query_optional(std::string_view sql, std::initializer_list<SqlValue> values,
                                      F&& read)
    -> Result<
        std::optional<typename std::invoke_result_t<F&, const SqliteStatement&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const SqliteStatement&>::value_type;
  auto statement = VELKA_TRY(prepare(sql, values));
  if (!VELKA_TRY(statement.step())) return std::optional<T>();
  return std::optional<T>(VELKA_TRY(read(std::as_const(statement))));
}

template <class F>
auto SqliteConnection::transaction(F&& body, TransactionStart start) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  VELKA_TRY(
      execute_batch(start == TransactionStart::kDeferred ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE"));
  R result = [&]() -> R {
    try {
      return body();
    } catch (...) {
      rollback_quietly();
      throw;
    }
  }();
  if (!result) {
    rollback_quietly();
    return result;
  }
  if (auto committed = execute_batch("COMMIT"); !committed) {
    rollback_quietly();
    return fail(std::move(committed).error());
  }
  return result;
}

}  // namespace velka::platform
