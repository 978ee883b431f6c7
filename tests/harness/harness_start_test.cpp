// The program opens harness.sqlite in the active profile's data folder while
// it starts; a file it cannot use ends the start.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless_velka.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::sqlite_cli;
using testing::sqlite_query;
using testing::TempHome;

// Looks only at the folder's own entries and their last extension, so "harness.sqlite.bak" counts.
// The folder must exist, or the iterator throws.
bool has_backup(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".bak") return true;
  }
  return false;
}

TEST(HarnessStart, EmptyProfileGetsTheStoreAndAnUnconfiguredStatus) {
  TempHome home;
  fs::path path = home.app_dir() / "harness.sqlite";
  {
    // The inner scope ends the program before the file is read from outside.
    HeadlessVelka velka(home.env());
    EXPECT_EQ(velka.call("harness_sync_status").ok_text(),
              R"({"configured":false,"conflicts":0,"cursor":0,"lastError":null,)"
              R"("lastSuccess":null,"pending":0,"serverUrl":null,"unmappedProjects":[]})");
    // A negative start time is accepted and answers an empty list, not an error.
    EXPECT_EQ(velka.call("usage_since", json::Value::object({{"sinceMs", -5}})).ok_text(), "[]");
    EXPECT_EQ(velka.close_and_wait().code, 0);
    EXPECT_EQ(velka.stderr_text(), "");
  }
  EXPECT_EQ(sqlite_query(path, "PRAGMA user_version; SELECT * FROM velka_learning_settings;"),
            "2\n1|1\n");
  EXPECT_FALSE(has_backup(home.app_dir()));

  // The cursor as the download applier stores it, read at the next start.
  struct Row {
    const char* stored;
    // The stored cursor is text. "+12" reads as 12, while 9223372036854775808 is one more than a
    // signed 64-bit number can hold and falls back to 0 without stopping the start.
    const char* shown;
  } rows[] = {{"+12", R"("cursor":12,)"}, {"9223372036854775808", R"("cursor":0,)"}};
  for (const Row& row : rows) {
    // The row is written while no program is running, because the value is meant to be found at
    // the next start.
    ASSERT_EQ(sqlite_cli(path, std::string("INSERT OR REPLACE INTO sync_state VALUES('cursor','") +
                                   row.stored + "');"),
              "");
    HeadlessVelka velka(home.env());
    std::string status = velka.call("harness_sync_status").ok_text();
    EXPECT_NE(status.find(row.shown), std::string::npos) << status;
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
  // The later starts opened an existing store of version 2, and that made no backup copy either.
  EXPECT_FALSE(has_backup(home.app_dir()));
}

TEST(HarnessStart, UnknownVersionEndsTheStartWithoutACopy) {
  TempHome home;
  fs::create_directories(home.app_dir());
  fs::path path = home.app_dir() / "harness.sqlite";
  // The file is a readable database with a table of its own, so only its version number can be the
  // reason for the refusal.
  ASSERT_EQ(sqlite_cli(path, "CREATE TABLE t(x); PRAGMA user_version=4;"), "");
  HeadlessVelka velka(home.env());
  auto status = velka.close_and_wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 101);
  EXPECT_EQ(
      velka.stderr_text().rfind(
          "Fehler beim Starten der Velka-App: Harness-Datenbank hat unbekannte Version 4.", 0),
      0u)
      << velka.stderr_text();
  EXPECT_FALSE(has_backup(home.app_dir()));
  // The refused start must leave the file's version as it was, not stamp it with its own.
  EXPECT_EQ(sqlite_query(path, "PRAGMA user_version;"), "4\n");
}

}  // namespace
}  // namespace velka
