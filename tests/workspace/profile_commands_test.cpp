// The profile commands: the two the main page calls at load, saving a
// profile and choosing the start profile.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "json/parse.hpp"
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

// The items of the velka_profiles reply, and of profiles.json (whose members
// stand in declared order), as compact texts in key order.
std::string reply_items(testing::HeadlessVelka& velka) {
  auto reply = json::parse(velka.call("velka_profiles").ok_text());
  return reply ? json::to_text(*reply->find("items")) : "unreadable reply";
}
std::string file_items(const TempHome& home) {
  auto file = json::parse(testing::slurp(home.app_dir() / "profiles.json"));
  return file ? json::to_text(*file->find("items")) : "unreadable file";
}

json::Value save_args(std::optional<std::string> id, std::string name,
                      std::optional<std::string> abbreviation = std::nullopt,
                      std::optional<std::string> icon = std::nullopt) {
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
  };
  return json::Value::object({{"id", or_null(id)},
                              {"name", std::move(name)},
                              {"abbreviation", or_null(abbreviation)},
                              {"icon", or_null(icon)}});
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ProfileSave, RulesAndMessagesInTheirOrder) {
  TempHome home;
  testing::HeadlessVelka velka(home.env());
  const fs::path file = home.app_dir() / "profiles.json";
  const fs::path backup = home.app_dir() / "profiles.bak";

  auto first =
      velka.call("velka_profile_save",
                 *json::parse(R"({"id":null,"name":"  Arbeit ","abbreviation":"ßa","icon":null})"));
  const std::string id = first.value.find("ok") && first.value.find("ok")->is_string()
                             ? first.value.find("ok")->as_string()
                             : "";
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first.raw;
  const std::string stored =
      R"({"abbreviation":"SSA","icon":"","id":")" + id + R"(","name":"Arbeit"})";
  EXPECT_EQ(file_items(home),
            R"([{"abbreviation":"","icon":"","id":"default","name":"Standard"},)" + stored + "]");
  EXPECT_FALSE(fs::exists(backup)) << "the first save replaces nothing";
  const std::string before_edit = testing::slurp(file);

  struct Row {
    json::Value args;
    std::string want;  // the reply's "ok" text, or the error text
  } rows[] = {
      // The same call with the id edits the profile.
      {save_args(id, "Arbeit", "ßa"), json::quote(id)},
      {save_args("n1", repeat("ä", 20) + repeat("b", 20)), R"("n1")"},
      {save_args("n2", repeat("ä", 20) + repeat("b", 21)),
       "Profilname muss 1 bis 40 Zeichen enthalten."},
      {save_args("n2", " \u3000 "), "Profilname muss 1 bis 40 Zeichen enthalten."},
      {save_args("n2", "ärger"), R"("n2")"},
      {save_args("n3", "ÄRGER"), "Dieser Profilname ist bereits vergeben."},
      {save_args("n3", "Straße"), R"("n3")"},
      {save_args("n4", "STRASSE"), R"("n4")"},
      {save_args("n2", "ÄRGER"), R"("n2")"},  // its own name in other case
      {save_args("n5", "x", "a-b"), "Kürzel: maximal drei Buchstaben oder Zahlen."},
      {save_args("n5", "x", "abcd"), "Kürzel: maximal drei Buchstaben oder Zahlen."},
      {save_args("n5", "x", "ßßß"), "Kürzel: maximal drei Buchstaben oder Zahlen."},
      {save_args("n5", "x", "äö"), R"("n5")"},
      {save_args("n6", "y", "7"), R"("n6")"},
      {save_args("n7", "z", ""), R"("n7")"},
      {save_args("n8", "w", std::nullopt, "star"), "Unbekanntes Profilsymbol."},
      {save_args("n8", "w", std::nullopt, "briefcase"), R"("n8")"},
  };
  for (const Row& row : rows) {
    auto reply = velka.call("velka_profile_save", row.args);
    std::string got = reply.find("ok") ? reply.ok_text() : reply.error();
    EXPECT_EQ(got, row.want) << json::to_text(row.args);
    EXPECT_EQ(reply_items(velka), file_items(home)) << json::to_text(row.args);
    if (&row == &rows[0]) {
      EXPECT_EQ(testing::slurp(backup), before_edit) << "a later save keeps the file it replaced";
    }
  }
  auto items = json::parse(file_items(home));
  ASSERT_TRUE(items);
  std::string names;
  for (const auto& item : items->as_array())
    names += item.find("name")->as_string() + "|" + item.find("abbreviation")->as_string() + " ";
  EXPECT_EQ(names, "Standard| Arbeit|SSA " + repeat("ä", 20) + repeat("b", 20) +
                       "| ÄRGER| Straße| STRASSE| x|ÄÖ y|7 z| w| ");

  // Up to 30 profiles; an edit of one of them still passes.
  for (int i = static_cast<int>(items->as_array().size()); i < 30; ++i) {
    ASSERT_EQ(velka.call("velka_profile_save", save_args(std::nullopt, "P" + std::to_string(i)))
                      .find("ok") != nullptr,
              true);
  }
  EXPECT_EQ(velka.call("velka_profile_save", save_args(std::nullopt, "P31")).error(),
            "Maximal 30 Profile.");
  EXPECT_EQ(velka.call("velka_profile_save", save_args("n8", "w2")).ok_text(), R"("n8")");
  EXPECT_EQ(reply_items(velka), file_items(home));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(ProfileSave, FailedWriteChangesNeitherFileNorMemory) {
  TempHome home;
  testing::HeadlessVelka velka(home.env());
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  ASSERT_EQ(velka.call("velka_profile_save", save_args(id, "Eins")).ok_text(), json::quote(id));
  const std::string file = testing::slurp(home.app_dir() / "profiles.json");
  const std::string reply = velka.call("velka_profiles").ok_text();
  fs::create_directories(home.app_dir() / "profiles.tmp");
  EXPECT_EQ(velka.call("velka_profile_save", save_args("a2", "Zwei")).error(),
            "Is a directory (os error 21)");
  EXPECT_EQ(velka.call("velka_profile_default", json::Value::object({{"id", id}})).error(),
            "Is a directory (os error 21)");
  EXPECT_EQ(testing::slurp(home.app_dir() / "profiles.json"), file);
  EXPECT_EQ(velka.call("velka_profiles").ok_text(), reply);
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(ProfileDefault, KnownIdsBecomeTheStartProfile) {
  TempHome home;
  testing::HeadlessVelka velka(home.env());
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  ASSERT_EQ(velka.call("velka_profile_save", save_args(id, "Arbeit")).ok_text(), json::quote(id));
  ASSERT_EQ(velka.call("velka_profile_save", save_args("abc", "Kaputt")).ok_text(), R"("abc")");
  const std::string before = testing::slurp(home.app_dir() / "profiles.json");
  struct Row {
    const char* id;
    const char* error;
  } refused[] = {
      {"7c9e6679-7425-40de-944b-e07fc1f90ae8", "Profil nicht gefunden."},
      {"abc", "Ungültige Profil-ID."},
  };
  for (const Row& row : refused) {
    EXPECT_EQ(velka.call("velka_profile_default", json::Value::object({{"id", row.id}})).error(),
              row.error);
    EXPECT_EQ(testing::slurp(home.app_dir() / "profiles.json"), before) << row.id;
  }
  EXPECT_EQ(velka.call("velka_profile_default", json::Value::object({{"id", id}})).ok_text(),
            "null");
  auto reply = json::parse(velka.call("velka_profiles").ok_text());
  auto file = json::parse(testing::slurp(home.app_dir() / "profiles.json"));
  ASSERT_TRUE(reply && file);
  EXPECT_EQ(*reply->find("startupProfile"), json::Value(id));
  EXPECT_EQ(*file->find("startupProfile"), json::Value(id));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka::workspace
