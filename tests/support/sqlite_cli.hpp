#pragma once
// Makes SQLite fixtures with the sqlite3 command-line tool, so that the files
// under test are written by SQLite itself rather than by the code under test.

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace velka::testing {

// Runs `sql` against the database file; "" on success, else what went wrong.
inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  platform::SpawnOptions options;
  options.argv = {"sqlite3", "-batch", "-bail", db.string()};
  auto run = platform::run_child(options, sql, std::chrono::seconds(20));
  if (!run) return run.error();
  if (!run->status.success()) return "sqlite3 failed: " + run->err;
  return "";
}

// What the sqlite3 tool prints for `sql` (columns split by "|", one line per
// row), or "error: …".
inline std::string sqlite_query(const std::filesystem::path& db, const std::string& sql) {
  platform::SpawnOptions options;
  options.argv = {"sqlite3", "-batch", "-bail", db.string()};
  auto run = platform::run_child(options, sql, std::chrono::seconds(20));
  if (!run) return "error: " + run.error();
  if (!run->status.success()) return "error: " + run->err;
  return run->out;
}

// The tables of the Codex CLI's state database that the program reads.
inline constexpr const char* kCodexStateSchema =
    "CREATE TABLE projects(id INTEGER PRIMARY KEY, name TEXT, position INTEGER);"
    "CREATE TABLE project_roots(project_id INTEGER, path TEXT, position INTEGER);"
    "CREATE TABLE threads(id INTEGER PRIMARY KEY, cwd TEXT, archived INTEGER, source TEXT);";

// An SQL text literal.
inline std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace velka::testing
