// The registry's server list at start: mcp-servers.json, its backup when the
// file is missing or damaged, and the list the active profile sees.
#include "tools/mcp_registry.hpp"

#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using records::McpServer;
using testing::put;
using testing::slurp;
using testing::TempHome;

constexpr const char* kP = "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd";

// The loader takes an App, and the headless backend provides one without a window. Used as
// *app_with_identifier(), the temporary App lives until the end of the full expression, so through
// the whole load call.
std::unique_ptr<shell::App> app_with_identifier() {
  auto context = std::make_shared<shell::Context>();
  context->identifier = "de.orx-systems.velka";
  return std::make_unique<shell::App>(shell::make_headless_backend(), context);
}

// Fills only what the tests tell apart. Loading does not apply the rules for a save, so a stdio
// record without a command is accepted.
McpServer server(std::string id, std::string profile, std::string name) {
  McpServer s;
  s.id = std::move(id);
  s.profile_id = std::move(profile);
  s.name = std::move(name);
  s.transport = "stdio";
  return s;
}

// The indented layout is the one that save_mcp_servers writes, which allows a comparison byte for
// byte after a save.
std::string file_of(const std::vector<McpServer>& servers) {
  return records::serialize_mcp_servers(servers, json::Layout::kIndented);
}

// The damaged file's reader text.
std::string damaged(std::string_view text) {
  // Takes the reason from the parser itself. The tests thus fix the prefix and which of the two
  // files is blamed, not the parser's wording.
  return "MCP-Liste ist beschädigt: " + records::mcp_servers_from_text(text).error();
}

// A readable file wins, even when its list is empty. Otherwise the backup is taken, and if that
// fails too, its error is the one reported. With neither file the registry starts empty.
TEST(McpRegistryLoad, FileBackupOrNothing) {
  const std::vector<McpServer> in_file = {server("a", "default", "docs")};
  // One of the two records belongs to another profile. The outcome "b c" shows that loading keeps
  // the records of all profiles; only the listing filters them.
  const std::vector<McpServer> in_backup = {server("b", "default", "alt"),
                                            server("c", kP, "fremd")};
  const std::string valid = file_of(in_file), backup = file_of(in_backup);
  // The first text is no JSON at all, the second is JSON whose record lacks fields. Their messages
  // can differ, so the row "both damaged" can show that the backup's error is passed on.
  const std::string broken = "{kaputt", other_broken = R"([{"id":"x"}])";
  // An absent optional means that the file is not created, which is different from a file with an
  // empty list.
  struct Row {
    const char* what;
    std::optional<std::string> file, bak;
    // The ids held, or the message.
    std::string outcome;
  } rows[] = {
      {"neither", std::nullopt, std::nullopt, ""},
      {"file", valid, backup, "a"},
      {"empty list", "[]", backup, ""},
      {"damaged file", broken, backup, "b c"},
      {"no file", std::nullopt, backup, "b c"},
      {"object at the top", "{}", std::nullopt, damaged("{}")},
      {"damaged file alone", broken, std::nullopt, damaged(broken)},
      {"damaged backup alone", std::nullopt, other_broken, damaged(other_broken)},
      {"both damaged", broken, other_broken, damaged(other_broken)},
      {"damaged file, object as backup", broken, "{}", damaged("{}")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a new home, so files of an earlier row cannot stand in as a backup.
    TempHome home;
    testing::ScopedEnv env(home.env());
    const fs::path file = home.app_dir() / "mcp-servers.json";
    if (row.file) put(file, *row.file);
    if (row.bak) put(home.app_dir() / "mcp-servers.json.bak", *row.bak);
    auto registry = load_mcp_registry(*app_with_identifier());
    std::string outcome;
    if (!registry) {
      outcome = registry.error();
    } else {
      for (const McpServer& s : (*registry)->data.lock_ignoring_poison()->servers) {
        // Joins the ids with single spaces in the order held, such as "b c". An empty registry
        // gives the empty string.
        outcome += (outcome.empty() ? "" : " ") + s.id;
      }
      EXPECT_EQ((*registry)->servers_file, file);
    }
    EXPECT_EQ(outcome, row.outcome);
    // Loading writes nothing: what was there stays as it was.
    EXPECT_EQ(fs::exists(file), row.file.has_value());
    if (row.file) EXPECT_EQ(slurp(file), *row.file);
    EXPECT_FALSE(fs::exists(home.app_dir() / "mcp-servers.json.tmp"));
    EXPECT_EQ(fs::exists(home.app_dir() / "mcp-servers.json.bak"), row.bak.has_value());
  }
}

// A read that fails for another reason than absence gives the plain system text, without the
// prefix for a damaged list. The expected number 21 is EISDIR on Linux.
TEST(McpRegistryLoad, UnreadableFileGivesTheSystemsText) {
  TempHome home;
  testing::ScopedEnv env(home.env());
  // A folder in the file's place cannot be read as a file.
  fs::create_directories(home.app_dir() / "mcp-servers.json");
  auto registry = load_mcp_registry(*app_with_identifier());
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error(), "Is a directory (os error 21)");
  // The folder is still in the file's place, so this load can only succeed through the backup.
  put(home.app_dir() / "mcp-servers.json.bak", "[]");
  EXPECT_TRUE(load_mcp_registry(*app_with_identifier())) << "the backup stands in";
}

// Loading from the backup repairs nothing on disk. The next save writes the new list and moves the
// damaged text into the backup.
TEST(McpRegistryLoad, ADamagedFileStaysUntilTheNextSave) {
  TempHome home;
  testing::ScopedEnv env(home.env());
  put(home.app_dir() / "mcp-servers.json", "{kaputt");
  put(home.app_dir() / "mcp-servers.json.bak", file_of({server("b", "default", "alt")}));
  auto registry = load_mcp_registry(*app_with_identifier());
  ASSERT_TRUE(registry) << registry.error();
  // A copy of the list: save_mcp_servers gets the records as an argument and works without the
  // registry's lock here.
  std::vector<McpServer> servers = (*registry)->data.lock_ignoring_poison()->servers;
  servers.push_back(server("c", "default", "neu"));
  ASSERT_TRUE(save_mcp_servers((*registry)->servers_file, servers));
  EXPECT_EQ(slurp(home.app_dir() / "mcp-servers.json"), file_of(servers));
  // The save keeps the file it replaces without looking at its content. The former good backup is
  // gone by then, but its record b is part of the new file.
  EXPECT_EQ(slurp(home.app_dir() / "mcp-servers.json.bak"), "{kaputt");
  EXPECT_FALSE(fs::exists(home.app_dir() / "mcp-servers.json.tmp"));
}

TEST(McpRegistryList, TheActiveProfilesServersInFileOrder) {
  TempHome home;
  testing::ScopedEnv env(home.env());
  // The profile id of the fourth record has a blank at the end. It must not be listed, since
  // profile ids are compared exactly and not trimmed.
  const std::vector<McpServer> all = {server("1", kP, "eins"), server("2", "default", "zwei"),
                                      server("3", kP, "drei"),
                                      server("4", std::string(kP) + " ", "vier")};
  put(home.app_dir() / "mcp-servers.json", file_of(all));
  // The active id also appears among the items, so the profile store names a profile that exists.
  put(home.app_dir() / "profiles.json",
      std::string(R"({"active":")") + kP +
          R"(","items":[{"id":"default","name":"Standard"},{"id":")" + kP + R"(","name":"P"}]})");
  auto registry = load_mcp_registry(*app_with_identifier());
  ASSERT_TRUE(registry) << registry.error();
  auto listed = mcp_server_list(**registry);
  ASSERT_TRUE(listed) << listed.error();
  // Records 1 and 3 remain, in the order of the file; the "default" record between them is
  // skipped.
  EXPECT_EQ(*listed, (std::vector<McpServer>{all[0], all[2]}));
  EXPECT_EQ(active_profile_id(**registry), Result<std::string>(kP));

  // A poisoned lock is named by every reader.
  try {
    // The guard is destroyed while the exception unwinds the stack, and this is what poisons the
    // mutex. The exception has to leave the block in which the guard lives.
    auto data = (*registry)->data.lock_ignoring_poison();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  // Both readers turn the poisoned state into an error result instead of handing out data that a
  // failed task may have left half changed.
  EXPECT_EQ(mcp_server_list(**registry).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(active_profile_id(**registry).error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velka::tools
