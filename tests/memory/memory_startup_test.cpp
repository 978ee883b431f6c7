// The program opens memory.sqlite in the data folder at start: a fresh folder
// gets the layout, an empty file is kept as a backup first, and a file of an
// unknown version ends the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/sqlite.hpp"
#include "support/headless_velka.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::TempHome;

int64_t user_version(const fs::path& path) {
  auto db = platform::SqliteConnection::open(path, platform::SqliteOpen::kReadOnly);
  EXPECT_TRUE(db) << db.error();
  if (!db) return -1;
  auto version = db->query_row("PRAGMA user_version", {},
                               [](const platform::SqliteStatement& r) { return r.column_i64(0); });
  return version ? *version : -1;
}

TEST(MemoryStartup, EmptyDataFolderGetsTheStoreAndTheCommandsWork) {
  TempHome home;
  HeadlessVelka velka(home.env());
  auto added = velka.call(
      "memory_add",
      json::Value::object({{"cwd", nullptr}, {"scope", "personal"}, {"text", "  Wort\n"}}));
  std::string text = added.ok_text();
  EXPECT_EQ(text.rfind(R"({"id":1,"scope":"personal","project":null,"text":"Wort",)"
                       R"("source":"Nutzer in Velka","status":"active","created_at":)",
                       0),
            0u)
      << text;
  EXPECT_EQ(velka.call("memory_list", json::Value::object({{"cwd", nullptr}})).ok_text(),
            "[" + text + "]");
  EXPECT_EQ(velka.close_and_wait().code, 0);
  EXPECT_EQ(user_version(home.app_dir() / "memory.sqlite"), 1);
  EXPECT_FALSE(fs::exists(home.app_dir() / "memory.sqlite.bak"));
}

TEST(MemoryStartup, EmptyExistingFileIsKeptAsBackup) {
  TempHome home;
  fs::create_directories(home.app_dir());
  std::ofstream(home.app_dir() / "memory.sqlite").close();
  HeadlessVelka velka(home.env());
  EXPECT_TRUE(velka.call("memory_list").find("ok"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
  ASSERT_TRUE(fs::exists(home.app_dir() / "memory.sqlite.bak"));
  EXPECT_EQ(fs::file_size(home.app_dir() / "memory.sqlite.bak"), 0u);
  EXPECT_EQ(user_version(home.app_dir() / "memory.sqlite"), 1);
}

TEST(MemoryStartup, UnknownVersionEndsTheStart) {
  TempHome home;
  fs::create_directories(home.app_dir());
  ASSERT_EQ(testing::sqlite_cli(home.app_dir() / "memory.sqlite", "PRAGMA user_version=2;"), "");
  HeadlessVelka velka(home.env());
  // A test waiting for a reply learns how the program ended.
  try {
    velka.call("velka_snapshot");
    ADD_FAILURE() << "a reply from a program that failed its start";
  } catch (const std::runtime_error& e) {
    // The call fails at its write or while waiting, whichever the end meets.
    EXPECT_TRUE(std::string(e.what()).ends_with(
        "; velka ended with exit code 101, its last lines of standard error:\n  Fehler beim "
        "Starten der Velka-App: Gedächtnisdatenbank hat unbekannte Version 2."))
        << e.what();
  }
  auto status = velka.close_and_wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 101);
  EXPECT_EQ(velka.stderr_text(),
            "Fehler beim Starten der Velka-App: Gedächtnisdatenbank hat unbekannte Version 2.\n");
}

}  // namespace
}  // namespace velka
