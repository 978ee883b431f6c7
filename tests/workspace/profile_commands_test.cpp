// The two profile commands the main page calls at load.
#include <gtest/gtest.h>

#include <stdexcept>

#include "json/write.hpp"
#include "platform/files.hpp"
#include "records/profiles.hpp"
#include "support/command_harness.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"
#include "tools/mcp_registry.hpp"
#include "workspace/profile_commands.hpp"

namespace velka::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using tools::profiles_reply;

std::shared_ptr<tools::McpRegistry> registry_in(const fs::path& dir) {
  auto registry = std::make_shared<tools::McpRegistry>();
  registry->servers_file = dir / "mcp-servers.json";
  registry->profiles_file = dir / "profiles.json";
  records::ProfileStore store = records::default_profile_store();
  store.items.push_back({"7c9e6679-7425-40de-944b-e07fc1f90ae7", "Arbeit", "AB", "briefcase"});
  store.active = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  store.startup_profile = "default";
  registry->data.lock_ignoring_poison()->profiles = store;
  return registry;
}

// The reply with `merge` (members with their trailing comma) between the keys
// that sort around "mergeResult".
std::string store_text(std::string_view merge = "") {
  return std::string(R"({"active":"7c9e6679-7425-40de-944b-e07fc1f90ae7","items":[)"
                     R"({"abbreviation":"","icon":"","id":"default","name":"Standard"},)"
                     R"({"abbreviation":"AB","icon":"briefcase",)"
                     R"("id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","name":"Arbeit"}],)"
                     R"("launchRequested":false,)") +
         std::string(merge) + R"("startupProfile":"default"})";
}

TEST(ProfilesReply, StoreInKeyOrderWithTheMergeResultWhenItParses) {
  TempHome home;
  const fs::path result = home.root() / "profile-merge-result.json";
  struct Row {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string merge;
  } rows[] = {
      {"no result file", std::nullopt, ""},
      {"a result", R"({"ok":true,"backup":"/b","error":""})",
       R"("mergeResult":{"backup":"/b","error":"","ok":true},)"},
      {"any JSON value", "[1]", R"("mergeResult":[1],)"},
      {"damaged", R"({"ok":tru)", ""},
      {"not UTF-8", "\"\xff\"", ""},
  };
  auto registry = registry_in(home.root());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::remove_file(result);
    if (row.file) {
      ASSERT_TRUE(platform::write_file(result, *row.file));
    }
    auto reply = profiles_reply(*registry);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(json::to_text(*reply), store_text(row.merge));
    // The result stays for the next call.
    EXPECT_EQ(platform::file_exists(result), row.file.has_value());
  }
  // A folder in the file's place is passed over like a missing file.
  platform::remove_file(result);
  ASSERT_TRUE(platform::create_dirs(result));
  EXPECT_EQ(json::to_text(*profiles_reply(*registry)), store_text());
}

TEST(ProfilesReply, PoisonedLock) {
  TempHome home;
  auto registry = registry_in(home.root());
  try {
    auto guard = registry->data.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  auto reply = profiles_reply(*registry);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "poisoned lock: another task failed inside");
}

TEST(ProfileUiImport, FileStatesAndTheirReplies) {
  TempHome home;
  const fs::path file = home.root() / "profile-ui-import.json";
  EXPECT_EQ(json::to_text(*profile_ui_import(home.root())), "null");

  ASSERT_TRUE(platform::write_file(file, R"({"source":{"velka-theme":"orx"},"id":"m1"})"));
  auto imported = profile_ui_import(home.root());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(json::to_text(*imported), R"({"id":"m1","source":{"velka-theme":"orx"}})");
  EXPECT_TRUE(platform::file_exists(file));

  struct Row {
    const char* name;
    std::string bytes;
    std::string error_start;
  } failures[] = {
      {"damaged", R"({"id":"m1",)", "EOF while parsing"},
      {"not UTF-8", "{\"id\":\"\xc3\"}", "stream did not contain valid UTF-8"},
  };
  for (const Row& row : failures) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(platform::write_file(file, row.bytes));
    auto reply = profile_ui_import(home.root());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().rfind(row.error_start, 0), 0u) << reply.error();
  }
  platform::remove_file(file);
  ASSERT_TRUE(platform::create_dirs(file));
  auto folder = profile_ui_import(home.root());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(ProfileCommands, AnswerThroughTheCommandLayer) {
  TempHome home;
  auto app = testing::make_test_app();
  auto missing = testing::call(*app, "velka_profiles");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "state not managed for field `registry` on command `velka_profiles`. You must call "
            "`.manage()` before using this command");
  app->manage(registry_in(home.root()));
  auto reply = testing::call(*app, "velka_profiles", R"({"registry":1})");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, store_text());
}

TEST(ProfileCommands, UiImportReadsTheActiveDataFolder) {
  TempHome home;
  testing::HeadlessVelka velka(home.env());
  EXPECT_EQ(velka.call("velka_profile_ui_import").ok_text(), "null");
  ASSERT_TRUE(platform::write_file(home.app_dir() / "profile-ui-import.json",
                                   R"({"id":"m2","source":{}})"));
  EXPECT_EQ(velka.call("velka_profile_ui_import").ok_text(), R"({"id":"m2","source":{}})");
  EXPECT_EQ(velka.call("velka_profiles").ok_text(),
            R"({"active":"default","items":[{"abbreviation":"","icon":"","id":"default",)"
            R"("name":"Standard"}],"launchRequested":false,"startupProfile":null})");
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka::workspace
