#include "platform/sqlite.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace velka::platform {

namespace {

std::string error_text(sqlite3* db, int code) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

// Only the third mode allows URI names; open() makes sure a path never
// reaches SQLite as one.
int open_flags(SqliteOpen mode) {
  switch (mode) {
    case SqliteOpen::kReadOnly:
      return SQLITE_OPEN_READONLY;
    case SqliteOpen::kReadWriteCreateUriNoMutex:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    case SqliteOpen::kReadWriteCreate:
      break;
  }
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
}

// SQLite reads a name as a URI only when it starts with "file:"; such a
// relative path gets "./" in front, which names the same file.
std::string file_name_text(const std::filesystem::path& path, SqliteOpen mode) {
  std::string text = path.string();
  if (mode == SqliteOpen::kReadWriteCreateUriNoMutex && text.starts_with("file:")) {
    text.insert(0, "./");
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statements

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

Result<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_text(db_, rc));
}

int SqliteStatement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string SqliteStatement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

Result<void> SqliteStatement::bind(int index, const SqlValue& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<V, double>) {
          return sqlite3_bind_double(stmt_, index, v);
        } else {
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        }
      },
      value.data());
  if (rc != SQLITE_OK) return fail(error_text(db_, rc));
  return {};
}

Result<void> SqliteStatement::bind_all(std::initializer_list<SqlValue> values) {
  int index = 1;
  for (const SqlValue& value : values) VELKA_TRY(bind(index++, value));
  return {};
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
}

Result<void> SqliteStatement::check_index(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail("Invalid column index: " + std::to_string(index));
  }
  return {};
}

std::string SqliteStatement::type_mismatch(int index) const {
  return std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, index)) +
         " at index: " + std::to_string(index) + ", name: " + column_name(index);
}

Result<std::string> SqliteStatement::column_text(int index) const {
  VELKA_TRY(check_index(index));
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(type_mismatch(index));
  const auto* bytes = sqlite3_column_text(stmt_, index);
  if (bytes == nullptr) return fail(error_text(db_, sqlite3_errcode(db_)));  // out of memory
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
}

Result<std::optional<std::string>> SqliteStatement::column_optional_text(int index) const {
  VELKA_TRY(check_index(index));
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>();
  return std::optional<std::string>(VELKA_TRY(column_text(index)));
}

Result<int64_t> SqliteStatement::column_i64(int index) const {
  VELKA_TRY(check_index(index));
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return fail(type_mismatch(index));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<int64_t>> SqliteStatement::column_optional_i64(int index) const {
  VELKA_TRY(check_index(index));
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<int64_t>();
  return std::optional<int64_t>(VELKA_TRY(column_i64(index)));
}

// ---------------------------------------------------------------------------
// Connections

Result<SqliteConnection> SqliteConnection::open(const std::filesystem::path& path,
                                                SqliteOpen mode) {
  sqlite3* db = nullptr;
  const std::string name = file_name_text(path, mode);
  int rc = sqlite3_open_v2(name.c_str(), &db, open_flags(mode), nullptr);
  if (rc != SQLITE_OK) {
    std::string message = error_text(db, rc);
    sqlite3_close(db);
    return fail(std::move(message));
  }
  return SqliteConnection(db);
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 defers the close until the last statement is finalised, so a
// statement that is destroyed later still finds its connection.
SqliteConnection::~SqliteConnection() {
  sqlite3_close_v2(db_);
}

Result<void> SqliteConnection::set_busy_timeout(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms < 0) ms = 0;
  if (ms > INT32_MAX) ms = INT32_MAX;
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms));
  if (rc != SQLITE_OK) return fail(error_text(db_, rc));
  return {};
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_text(db_, rc));
  }
  // Text of comments or white space alone compiles to no statement.
  if (stmt == nullptr) return fail("no SQL statement in the text");
  return SqliteStatement(db_, stmt);
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql,
                                                  std::initializer_list<SqlValue> values) {
  auto statement = VELKA_TRY(prepare(sql));
  VELKA_TRY(statement.bind_all(values));
  return statement;
}

Result<void> SqliteConnection::execute_batch(std::string_view sql) {
  // sqlite3_exec wants a terminated string.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(error_text(db_, rc));
  return {};
}

Result<int64_t> SqliteConnection::execute(std::string_view sql,
                                          std::initializer_list<SqlValue> values) {
  auto statement = VELKA_TRY(prepare(sql, values));
  while (VELKA_TRY(statement.step())) {
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

bool SqliteConnection::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

void SqliteConnection::rollback_quietly() {
  // Only inside a transaction: a ROLLBACK without one would only fail.
  if (!autocommit()) (void)execute_batch("ROLLBACK");
}

}  // namespace velka::platform
