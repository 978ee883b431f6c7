// A project that came from another device gets its folder here through the
// program's command, and the synced memories answer through the same
// program; the file is checked with the sqlite3 tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless_velka.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::sql_text;
using testing::sqlite_cli;
using testing::sqlite_query;
using testing::TempHome;

// Stored in lower case. The letters a to f in it matter, because the test later sends an
// upper-case form that must not match the stored text.
constexpr const char* kProjectId = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(HarnessSyncMapProject, MovesTheProjectAndItsChatsToTheRegisteredFolder) {
  TempHome home;
  fs::path db = home.app_dir() / "harness.sqlite";
  HeadlessVelka velka(home.env());
  // Creates the folder, registers it and hands back the path from the reply rather than the one it
  // sent, because that text is later compared with the stored cwd. A refused call records a
  // failure and yields an empty string.
  auto registered = [&](const char* name) {
    fs::create_directories(home.root() / "p" / name);
    auto reply = velka.call("project_add",
                            json::Value::object({{"path", (home.root() / "p" / name).string()}}));
    const json::Value* path = reply.find("ok") ? reply.find("ok")->find("path") : nullptr;
    EXPECT_TRUE(path != nullptr) << reply.raw;
    return path ? path->as_string() : std::string();
  };
  std::string demo = registered("demo");
  std::string other = registered("other");
  // The seed is written past the program: one project with a NULL folder, a second that already
  // holds the other folder, and a chat with an empty cwd. Empty output from the tool means the
  // statements ran.
  ASSERT_EQ(sqlite_cli(db, std::string("INSERT INTO harness_projects VALUES('") + kProjectId +
                               "',NULL,'Fern');"
                               "INSERT INTO harness_projects VALUES('p-other'," +
                               sql_text(other) +
                               ",'other');"
                               "INSERT INTO harness_chats(id,cwd,project_id,provider,model,title,"
                               "created_at,updated_at) VALUES('c1','','" +
                               kProjectId + "','orx','m','T',1,1);"),
            "");
  // Folds both outcomes into one string: "null" for success, otherwise the error text, so one
  // comparison covers either case.
  auto map = [&](const std::string& id, const std::string& cwd) {
    auto reply = velka.call("harness_sync_map_project",
                            json::Value::object({{"cwd", cwd}, {"projectId", id}}));
    return reply.ok_text() == "null" ? "null" : reply.error();
  };
  std::string upper = kProjectId;
  // The cast to unsigned char comes first because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "xyz" is refused as an id. The upper-case and the braced form get past that check but find no
  // row.
  EXPECT_EQ(map("xyz", demo), "Ungültige Projekt-ID.");
  EXPECT_EQ(map(upper, demo), "Synchronisiertes Projekt nicht gefunden.");
  EXPECT_EQ(map(std::string("{") + kProjectId + "}", demo),
            "Synchronisiertes Projekt nicht gefunden.");
  // The parent folder exists on disk but was not passed to project_add, so existing is not enough.
  EXPECT_EQ(map(kProjectId, (home.root() / "p").string()),
            "Projekt ist nicht in Velka registriert.");

  ASSERT_EQ(map(kProjectId, demo), "null");
  // Two statements give two lines, the project's folder and then the chat's. The coalesce makes an
  // unset folder show as NULL instead of an empty line.
  std::string state = "SELECT coalesce(cwd,'NULL') FROM harness_projects WHERE project_id='" +
                      std::string(kProjectId) + "'; SELECT cwd FROM harness_chats;";
  EXPECT_EQ(sqlite_query(db, state), demo + "\n" + demo + "\n");

  // A folder that another project holds changes nothing and reports nothing.
  EXPECT_EQ(map(kProjectId, other), "UNIQUE constraint failed: harness_projects.cwd");
  EXPECT_EQ(sqlite_query(db, state), demo + "\n" + demo + "\n");

  // The memories of the mapped project follow it to its folder.
  auto add = velka.call("harness_memory_add",
                        json::Value::object({{"cwd", demo}, {"scope", "project"}, {"text", "x"}}));
  EXPECT_EQ(add.ok_text(), "null");
  // The row carries the synced id, and the payload names the project Fern, its stored name,
  // although the folder is called demo.
  EXPECT_EQ(
      sqlite_query(db,
                   "SELECT project_id FROM harness_memories;"
                   "SELECT payload FROM sync_outbox WHERE kind='harness.memory.upsert';"),
      std::string(kProjectId) + "\n" +
          R"({"projectName":"Fern","scope":"project","source":"Nutzer in Velka","text":"x"})" +
          "\n");

  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka
