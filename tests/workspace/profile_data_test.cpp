// Profiles and their data folders: profile ids, the profile store's file,
// the store the MCP registry starts with, and the profile a start opens.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/profiles.hpp"
#include "shell/context.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/headless_velka.hpp"
#include "support/scoped_env.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"
#include "tools/mcp_registry.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/workspace.hpp"

namespace velka::workspace {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::put;
using testing::slurp;
using testing::TempHome;

std::unique_ptr<shell::App> app_with_identifier() {
  auto context = std::make_shared<shell::Context>();
  context->identifier = "de.orx-systems.velka";
  return std::make_unique<shell::App>(shell::make_headless_backend(), context);
}

TEST(ProfileDir, ValidIdsAndTheirFolders) {
  const char* invalid = "Ungültige Profil-ID.";
  struct Row {
    const char* id;
    const char* folder;  // below the base, or the error
  } rows[] = {
      {"default", ""},
      {"3f2c1a9e-8b7d-4c6e-9f01-23456789abcd", "profiles/3f2c1a9e-8b7d-4c6e-9f01-23456789abcd"},
      {"3F2C1A9E-8B7D-4C6E-9F01-23456789ABCD", "profiles/3F2C1A9E-8B7D-4C6E-9F01-23456789ABCD"},
      {"3f2c1a9e8b7d4c6e9f0123456789abcd", "profiles/3f2c1a9e8b7d4c6e9f0123456789abcd"},
      {"{3f2c1a9e-8b7d-4c6e-9f01-23456789abcd}", "profiles/{3f2c1a9e-8b7d-4c6e-9f01-23456789abcd}"},
      {"urn:uuid:3f2c1a9e-8b7d-4c6e-9f01-23456789abcd",
       "profiles/urn:uuid:3f2c1a9e-8b7d-4c6e-9f01-23456789abcd"},
      {"DEFAULT", invalid},
      {"Default", invalid},
      {"x", invalid},
      {"", invalid},
      {"../default", invalid},
      {"3f2c1a9e-8b7d-4c6e-9f01-23456789abcg", invalid},
      {"3f2c1a9e-8b7d-4c6e-9f01-23456789abc", invalid},
      {"3f2c1a9e8-b7d-4c6e-9f01-23456789abcd", invalid},
      {"3f2c1a9e-8b7d-4c6e-9f01-23456789abcd ", invalid},
      {"{3f2c1a9e-8b7d-4c6e-9f01-23456789abcd", invalid},
      {"{3f2c1a9e8b7d4c6e9f0123456789abcd}", invalid},
      {"urn:uuid:3f2c1a9e8b7d4c6e9f0123456789abcd", invalid},
      {"3f2c1a9e8b7d4c6e9f0123456789abc/", invalid},
  };
  const fs::path base = "/data/velka";
  for (const Row& row : rows) {
    auto folder = profile_dir(base, row.id);
    std::string got = folder ? fs::relative(*folder, base).string() : folder.error();
    if (folder && *folder == base) got = "";
    EXPECT_EQ(got, row.folder) << row.id;
    EXPECT_EQ(is_profile_id(row.id), folder.has_value()) << row.id;
  }
  // The ids the profile commands make are valid.
  EXPECT_TRUE(is_profile_id(uuid_v4()));
}

TEST(ProfileStoreFile, SaveWritesIndentedAndKeepsACopyOfThePreviousFile) {
  TempHome dir;
  fs::path target = dir.root() / "profiles.json";
  records::ProfileStore store = records::default_profile_store();
  ASSERT_TRUE(save_profile_store(store, target));
  // The store's indented text, whose exact form the profile store's own
  // tests pin.
  const std::string first = json::to_text(store, json::Layout::kIndented);
  ASSERT_EQ(first.rfind("{\n  \"active\": \"default\",\n", 0), 0u) << first;
  EXPECT_EQ(slurp(target), first);
  EXPECT_FALSE(fs::exists(dir.root() / "profiles.bak")) << "no previous file, no backup";

  store.startup_profile = "default";
  store.launch_requested = true;
  ASSERT_TRUE(save_profile_store(store, target));
  EXPECT_EQ(slurp(dir.root() / "profiles.bak"), first);
  std::string second = slurp(target);
  EXPECT_NE(second.find("\"startupProfile\": \"default\",\n  \"launchRequested\": true\n}"),
            std::string::npos)
      << second;
  EXPECT_FALSE(fs::exists(dir.root() / "profiles.tmp"));
}

TEST(ProfileStoreFile, FailedSaveLeavesTheFileAsItWas) {
  TempHome dir;
  fs::path target = dir.root() / "profiles.json";
  put(target, "previous");
  fs::create_directory(dir.root() / "profiles.tmp");
  auto saved = save_profile_store(records::default_profile_store(), target);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(target), "previous");
}

TEST(McpRegistryProfiles, StartsWithTheDefaultStoreWithoutWritingIt) {
  TempHome home;
  testing::ScopedEnv env(home.env());
  auto app = app_with_identifier();
  auto registry = tools::load_mcp_registry(*app);
  ASSERT_TRUE(registry) << registry.error();
  EXPECT_EQ(
      json::to_text((*registry)->data.lock_ignoring_poison()->profiles),
      R"({"active":"default","items":[{"id":"default","name":"Standard","abbreviation":"","icon":""}],"startupProfile":null,"launchRequested":false})");
  EXPECT_EQ((*registry)->profiles_file, home.app_dir() / "profiles.json");
  EXPECT_FALSE(fs::exists(home.app_dir() / "profiles.json"));
}

TEST(McpRegistryProfiles, StoreThatCannotBeUsedEndsTheLoad) {
  struct Row {
    const char* file;
    std::string outcome;  // the active id, or the error
  } rows[] = {
      {R"({"active":"a","items":[{"id":"a","name":"A"}],"x":1})", "a"},
      {R"({"active":"b","items":[{"id":"a","name":"A"}]})", "Aktives Profil fehlt."},
      {"{",
       "Profile konnten nicht gelesen werden: " + records::profile_store_from_text("{").error()},
      {R"({"active":"a"})",
       "Profile konnten nicht gelesen werden: missing field `items` at line 1 column 14"},
  };
  for (const Row& row : rows) {
    TempHome home;
    testing::ScopedEnv env(home.env());
    put(home.app_dir() / "profiles.json", row.file);
    auto app = app_with_identifier();
    auto registry = tools::load_mcp_registry(*app);
    EXPECT_EQ(
        registry ? (*registry)->data.lock_ignoring_poison()->profiles.active : registry.error(),
        row.outcome)
        << row.file;
  }
}

TEST(AgentHomes, NoneForTheDefaultProfile) {
  TempHome home;
  testing::ScopedEnv env(home.env());
  auto app = app_with_identifier();
  for (const char* name : {"claude", "codex", "dsh"}) {
    auto agent_home = profile_agent_home(*app, name);
    ASSERT_TRUE(agent_home);
    EXPECT_FALSE(*agent_home) << name;
  }
  EXPECT_FALSE(fs::exists(home.app_dir()));
  EXPECT_EQ(active_profile_id(), "default");
  EXPECT_EQ(active_data_dir(*app), Result<fs::path>(home.app_dir()));
}

// The start, in the program itself: the profile is settled once per process.

// The text of a folder below the home, whose own folder may be reached
// through a link.
std::string canonical_text(const TempHome& home, const fs::path& below) {
  return (*canonical_folder(home.root()) / below).string();
}

std::string project(const std::string& path, const std::string& name) {
  return json::to_text(records::Project{path, name});
}

TEST(ProfileStart, EmptyDataFolderOpensTheDefaultProfileAndWritesNoProfileFile) {
  TempHome home;
  HeadlessVelka velka(home.env());
  EXPECT_EQ(velka.call("chat_workspace").ok_text(),
            project(canonical_text(home, "Documents/Velka/Chats"), "Chats"));
  EXPECT_EQ(velka.call("general_workspace").ok_text(),
            project((home.app_dir() / "Allgemein").string(), "Velka Chat"));
  fs::create_directories(home.root() / "w" / "App");
  velka.call("project_add", json::Value::object({{"path", (home.root() / "w" / "App").string()}}));
  EXPECT_EQ(velka.close_and_wait().code, 0);
  EXPECT_EQ(velka.stderr_text(), "");
  EXPECT_TRUE(fs::exists(home.app_dir() / "projects.json"))
      << "the data folder is the application folder";
  EXPECT_FALSE(fs::exists(home.app_dir() / "profiles.json"));
  EXPECT_FALSE(fs::exists(home.app_dir() / "profiles"));
  for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
    EXPECT_NE(entry.path().filename(), "profile-context.json") << entry.path();
  }
}

TEST(ProfileStart, LaunchRequestOpensTheActiveProfileOnceAndRewritesTheFile) {
  TempHome home;
  const std::string p = "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd";
  fs::path profile = home.app_dir() / "profiles" / p;
  put(home.app_dir() / "profiles.json",
      R"({"x":1,"launchRequested":true,"startupProfile":"default","active":")" + p +
          R"(","items":[{"id":"default","name":"Standard"},{"id":")" + p +
          R"(","name":"Arbeit"}]})");
  // The profile's own Codex home is read, not CODEX_HOME.
  fs::path w = home.root() / "w";
  for (const char* name : {"Gamma", "Zeta", "App"}) fs::create_directories(w / name);
  std::string thread = std::string(testing::kCodexStateSchema) +
                       "INSERT INTO threads(cwd, archived, source) VALUES(";
  fs::create_directories(profile / "codex");
  ASSERT_EQ(
      testing::sqlite_cli(profile / "codex" / "state_1.sqlite",
                          thread + testing::sql_text((w / "Gamma").string()) + ", 0, 'cli');"),
      "");
  fs::create_directories(home.root() / ".codex");
  ASSERT_EQ(testing::sqlite_cli(home.root() / ".codex" / "state_1.sqlite",
                                thread + testing::sql_text((w / "Zeta").string()) + ", 0, 'cli');"),
            "");
  fs::path base = *canonical_folder(home.root());
  {
    HeadlessVelka velka(home.env());
    EXPECT_EQ(velka.call("chat_workspace").ok_text(),
              project(canonical_text(home, fs::relative(profile / "Chats", home.root())), "Chats"));
    EXPECT_EQ(velka.call("project_list").ok_text(),
              "[" + project((base / "w" / "Gamma").string(), "Gamma") + "]");
    EXPECT_EQ(
        velka.call("project_add", json::Value::object({{"path", (w / "App").string()}})).ok_text(),
        project((base / "w" / "App").string(), "App"));
    EXPECT_EQ(velka.close_and_wait().code, 0);
    EXPECT_EQ(velka.stderr_text(), "");
  }
  EXPECT_EQ(slurp(home.app_dir() / "profiles.json"),
            "{\n"
            "  \"active\": \"" +
                p +
                "\",\n"
                "  \"items\": [\n"
                "    {\n"
                "      \"id\": \"default\",\n"
                "      \"name\": \"Standard\"\n"
                "    },\n"
                "    {\n"
                "      \"id\": \"" +
                p +
                "\",\n"
                "      \"name\": \"Arbeit\"\n"
                "    }\n"
                "  ],\n"
                "  \"launchRequested\": false,\n"
                "  \"startupProfile\": \"default\",\n"
                "  \"x\": 1\n"
                "}");
  EXPECT_FALSE(fs::exists(home.app_dir() / "profiles.startup.tmp"));
  EXPECT_FALSE(fs::exists(home.app_dir() / "profiles.bak"));
  EXPECT_EQ(
      slurp(profile / "profile-context.json"),
      R"({"profileId":")" + p + R"(","registryDirectory":")" + home.app_dir().string() + "\"}");
  EXPECT_TRUE(fs::exists(profile / "projects.json"));
  EXPECT_FALSE(fs::exists(home.app_dir() / "projects.json"));
  EXPECT_TRUE(fs::is_directory(profile / "codex"));

  // The request is used up: the next start opens the start profile.
  HeadlessVelka again(home.env());
  EXPECT_EQ(again.call("chat_workspace").ok_text(),
            project(canonical_text(home, "Documents/Velka/Chats"), "Chats"));
  EXPECT_EQ(again.call("project_list").ok_text(),
            "[" + project((base / "w" / "Zeta").string(), "Zeta") + "]");
  EXPECT_EQ(again.close_and_wait().code, 0);
}

TEST(ProfileStart, ProfileFilesThatEndTheStart) {
  const std::string known = "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd";
  const std::string unknown = "0b7c8a3e-1d2f-4e5a-8b9c-0d1e2f3a4b5c";
  const std::string items =
      R"("items":[{"id":"default","name":"Standard"},{"id":")" + known + R"(","name":"K"}])";
  struct Row {
    std::string file;
    std::string error;
  } rows[] = {
      {R"({"active":"default","startupProfile":"x",)" + items + "}", "Ungültige Profil-ID."},
      {R"({"active":"default","launchRequested":false,"startupProfile":")" + unknown + "\"," +
           items + "}",
       "Startprofil fehlt."},
      {R"({"active":"default","startupProfile":"DEFAULT",)" + items + "}", "Ungültige Profil-ID."},
      {"[]", "Aktives Profil fehlt."},
      {R"({"launchRequested":true,"active":5,"startupProfile":"default",)" + items + "}",
       "Aktives Profil fehlt."},
      {R"({"active":"default","items":{"id":"default"}})", "Startprofil fehlt."},
      {R"({"active":"default","items":[{"id":"default","name":"Standard"}]} x)", ""},
  };
  for (const Row& row : rows) {
    TempHome home;
    put(home.app_dir() / "profiles.json", row.file);
    HeadlessVelka velka(home.env());
    auto status = velka.close_and_wait();
    EXPECT_EQ(status.code, 101) << row.file;
    // An empty error stands for the parser's own text.
    std::string error = row.error.empty() ? json::parse(row.file).error() : row.error;
    EXPECT_EQ(velka.stderr_text(), "Fehler beim Starten der Velka-App: " + error + "\n")
        << row.file;
    EXPECT_EQ(slurp(home.app_dir() / "profiles.json"), row.file) << "left as it was";
  }
}

TEST(ProfileStart, LaunchRequestGivenAsTextIsNoRequest) {
  TempHome home;
  const std::string p = "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd";
  put(home.app_dir() / "profiles.json",
      R"({"launchRequested":"true","active":")" + p +
          R"(","startupProfile":null,"items":[{"id":")" + p +
          R"(","name":"P"},{"id":"default","name":"Standard"}]})");
  // startupProfile is null, so `active` opens either way; the text "true" is
  // replaced by false.
  HeadlessVelka velka(home.env());
  EXPECT_EQ(velka.call("chat_workspace").ok_text(),
            project(canonical_text(
                        home, fs::relative(home.app_dir() / "profiles" / p / "Chats", home.root())),
                    "Chats"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
  auto rewritten = json::parse(slurp(home.app_dir() / "profiles.json"));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten->find("launchRequested"), json::Value(false));
  EXPECT_TRUE(rewritten->find("startupProfile")->is_null());

  TempHome other;
  put(other.app_dir() / "profiles.json",
      R"({"launchRequested":"true","active":")" + p +
          R"(","startupProfile":"default","items":[{"id":")" + p +
          R"(","name":"P"},{"id":"default","name":"Standard"}]})");
  HeadlessVelka second(other.env());
  EXPECT_EQ(second.call("chat_workspace").ok_text(),
            project(canonical_text(other, "Documents/Velka/Chats"), "Chats"))
      << "the start profile opens, not the active one";
  EXPECT_EQ(second.close_and_wait().code, 0);
  EXPECT_FALSE(fs::exists(other.app_dir() / "profiles" / p));
}

}  // namespace
}  // namespace velka::workspace
