// The Codex CLI's project record: which state database is read, the order of
// its rows, what is skipped, and the two failures that reach the caller.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "codex/codex_projects.hpp"
#include "json/write.hpp"
#include "support/headless_velka.hpp"
#include "support/scoped_env.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::codex {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::sql_text;
using testing::sqlite_cli;

// Turns the list into one text, so that a single comparison covers order, paths and names and a
// failure prints both lists.
std::string listed(const std::vector<records::Project>& projects) {
  return json::to_text(projects);
}

// The part between `state_` and `.sqlite` must be a 32-bit unsigned number. One plus sign and
// leading zeros are accepted, so `+7` and `007` both give 7. 4294967295 is the largest value;
// 4294967296 gives no number instead of wrapping to 0. Prefix and ending are case-sensitive.
TEST(CodexProjects, StateDatabaseNames) {
  struct Row {
    const char* name;
    std::optional<uint32_t> number;
  } rows[] = {
      {"state_3.sqlite", 3},
      {"state_12.sqlite", 12},
      {"state_+7.sqlite", 7},
      {"state_007.sqlite", 7},
      {"state_0.sqlite", 0},
      {"state_4294967295.sqlite", 4294967295u},
      {"state_4294967296.sqlite", std::nullopt},
      {"state_99999999999999999999.sqlite", std::nullopt},
      {"state_x.sqlite", std::nullopt},
      {"state_.sqlite", std::nullopt},
      {"state_+.sqlite", std::nullopt},
      {"state_-1.sqlite", std::nullopt},
      {"state_++1.sqlite", std::nullopt},
      {"state_ 1.sqlite", std::nullopt},
      {"state_1.sqlite-wal", std::nullopt},
      {"State_1.sqlite", std::nullopt},
      {"state_1.SQLITE", std::nullopt},
      {"xstate_1.sqlite", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(state_database_number(row.name), row.number) << row.name;
}

// A non-empty CODEX_HOME is taken as it stands, even when relative, and needs no HOME. An empty
// one counts as unset and falls back to `.codex` under HOME. An empty HOME, unlike an unset one,
// still gives the relative `.codex`.
TEST(CodexProjects, HomeFolder) {
  struct Row {
    std::optional<std::string> codex_home;
    std::optional<std::string> home;
    std::optional<std::string> want;
  } rows[] = {
      {"/c/home", "/h", "/c/home"}, {"relative/codex", "/h", "relative/codex"},
      {"", "/h", "/h/.codex"},      {std::nullopt, "/h", "/h/.codex"},
      {std::nullopt, "", ".codex"}, {std::nullopt, std::nullopt, std::nullopt},
      {"/c", std::nullopt, "/c"},
  };
  for (const Row& row : rows) {
    // USERPROFILE is set in every row, so the row with neither CODEX_HOME nor HOME also shows that
    // it is not used as a substitute.
    testing::ScopedEnv env(
        {{"CODEX_HOME", row.codex_home}, {"HOME", row.home}, {"USERPROFILE", "/u"}});
    auto home = codex_home();
    EXPECT_EQ(home ? std::optional<std::string>(home->string()) : std::nullopt, row.want)
        << row.codex_home.value_or("(unset)") << " " << row.home.value_or("(unset)");
  }
}

// A Codex home with projects, threads and saved workspace roots in a folder
// tree of existing and missing folders.
class CodexHome : public ::testing::Test {
 protected:
  // The base is made canonical first because expected paths are compared as text with resolved
  // ones. `Missing` is left out of the folders on purpose: tests use it as a path that does not
  // exist.
  void SetUp() override {
    base_ = *workspace::canonical_folder(dir_.root());
    home_ = base_ / "codex";
    fs::create_directories(home_);
    for (const char* name : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Old", "Exec", "Zeta"}) {
      fs::create_directories(w(name));
    }
    put(w("file.txt"), "a file, no folder");
    // Gives `Delta` a second path, so a thread recorded under the link must be listed under the
    // real folder.
    fs::create_directory_symlink(w("Delta"), w("link-delta"));
  }

  // Only builds the path text and does not check that it exists, so it also serves for `Missing`.
  std::string w(const std::string& name) const { return (base_ / "w" / name).string(); }

  // The expected text of one entry, made by the same JSON writer as `listed`, so escaping cannot
  // differ between the two sides.
  std::string project(const std::string& name, const std::string& shown) const {
    return json::to_text(records::Project{w(name), shown});
  }

  testing::TempHome dir_;
  fs::path base_;
  fs::path home_;
};

TEST_F(CodexHome, ReadsTheNewestDatabaseInItsOrder) {
  // Project 1 has two roots: `Missing` is skipped and `Alpha` is listed. Of the threads, `Old` is
  // archived, `Exec` has the source `exec`, `file.txt` is no folder and `Alpha` is already listed
  // through its project. The last path differs from `Beta` only in letter case and must add no
  // entry. That leaves `Gamma`, given twice but listed once, and `Delta` through its link.
  std::string sql = std::string(testing::kCodexStateSchema) +
                    // Project 2 comes first by position; its name is spaces only.
                    "INSERT INTO projects VALUES(1, 'Alpha-Projekt', 2), (2, '   ', 1);"
                    "INSERT INTO project_roots VALUES"
                    "(1, " +
                    sql_text(w("Missing")) +
                    ", 0),"
                    "(1, " +
                    sql_text(w("Alpha")) +
                    ", 1),"
                    "(2, " +
                    sql_text(w("Beta") + "/") +
                    ", 0);"
                    "INSERT INTO threads(cwd, archived, source) VALUES"
                    "(" +
                    sql_text(w("link-delta")) +
                    ", 0, 'appServer'),"
                    "(" +
                    sql_text(w("Gamma")) +
                    ", 0, 'cli'),"
                    "(" +
                    sql_text(w("Gamma")) +
                    ", 0, 'vscode'),"
                    "(" +
                    sql_text(w("Alpha")) +
                    ", 0, 'app-server'),"
                    "(" +
                    sql_text(w("Old")) +
                    ", 1, 'cli'),"
                    "(" +
                    sql_text(w("Exec")) +
                    ", 0, 'exec'),"
                    "(" +
                    sql_text(w("file.txt")) +
                    ", 0, 'cli'),"
                    "(" +
                    sql_text(base_.string() + "/W/beta") + ", 0, 'cli');";
  // `sqlite_cli` must return an empty text; anything else means the database was not set up as
  // intended, and the test stops.
  ASSERT_EQ(sqlite_cli(home_ / "state_12.sqlite", sql), "");
  // Older, unparsable or out-of-range names are not read.
  std::string zeta = std::string(testing::kCodexStateSchema) +
                     "INSERT INTO threads(cwd, archived, source) VALUES(" + sql_text(w("Zeta")) +
                     ", 0, 'cli');";
  // `Zeta` occurs only in these files, so it would show up in the list if one of them were read.
  // Numbers are compared as numbers: 12 beats 3, although `state_3` sorts after `state_12` as
  // text.
  for (const char* other :
       {"state_3.sqlite", "state_x.sqlite", "state_4294967296.sqlite", "state_.sqlite"}) {
    ASSERT_EQ(sqlite_cli(home_ / other, zeta), "");
  }
  // Of the five saved roots, 5 and null are no strings, `Gamma` is already listed and `Missing`
  // does not exist, so only `Epsilon` is added.
  put(home_ / ".codex-global-state.json",
      R"({"other":1,"electron-saved-workspace-roots":[)" + json::quote(w("Epsilon")) + ",5,null," +
          json::quote(w("Gamma")) + "," + json::quote(w("Missing")) + "]}");

  auto projects = read_codex_projects(home_);
  ASSERT_TRUE(projects) << projects.error();
  // Projects come first, then threads, then saved roots. `Beta` leads with position 1 against 2,
  // shows its folder name in place of the blank one, and loses the trailing slash. `Gamma`
  // precedes `Delta` although its rows were inserted later.
  EXPECT_EQ(listed(*projects), "[" + project("Beta", "Beta") + "," +
                                   project("Alpha", "Alpha-Projekt") + "," +
                                   project("Gamma", "Gamma") + "," + project("Delta", "Delta") +
                                   "," + project("Epsilon", "Epsilon") + "]");
}

TEST_F(CodexHome, WithoutProjectTablesTheThreadsStillCount) {
  ASSERT_EQ(sqlite_cli(home_ / "state_1.sqlite",
                       "CREATE TABLE threads(cwd TEXT, archived INTEGER, source TEXT);"
                       "INSERT INTO threads VALUES(" +
                           sql_text(w("Gamma")) + ", 0, 'cli');"),
            "");
  // The absent `projects` and `project_roots` tables count as having no rows, and reading goes on
  // with the threads.
  auto projects = read_codex_projects(home_);
  ASSERT_TRUE(projects) << projects.error();
  EXPECT_EQ(listed(*projects), "[" + project("Gamma", "Gamma") + "]");
}

TEST_F(CodexHome, SavedRootsAloneWithoutADatabase) {
  put(home_ / ".codex-global-state.json",
      R"({"electron-saved-workspace-roots":[)" + json::quote(w("Zeta")) + "]}");
  auto projects = read_codex_projects(home_);
  ASSERT_TRUE(projects);
  EXPECT_EQ(listed(*projects), "[" + project("Zeta", "Zeta") + "]");
}

// Each of these states must give a successful, empty list rather than an error. A junk file
// belongs here, while a database that cannot be opened is a failure that reaches the caller.
TEST_F(CodexHome, SilentlySkipped) {
  struct Row {
    const char* what;
    std::function<void()> make;
  } rows[] = {
      {"a missing home", [&] { fs::remove_all(home_); }},
      {"an empty home", [] {}},
      {"a junk database", [&] { put(home_ / "state_5.sqlite", std::string(200, 'j')); }},
      {"an empty database file", [&] { put(home_ / "state_5.sqlite", ""); }},
      {"a damaged global state", [&] { put(home_ / ".codex-global-state.json", "{kaputt"); }},
      {"roots that are no list",
       [&] {
         put(home_ / ".codex-global-state.json", R"({"electron-saved-workspace-roots":"/w"})");
       }},
      {"a global state that is a list", [&] { put(home_ / ".codex-global-state.json", "[1]"); }},
  };
  for (const Row& row : rows) {
    // The home is rebuilt before each row so that no file of an earlier row remains. `make` runs
    // after that, which lets the first row remove the home again.
    fs::remove_all(home_);
    fs::create_directories(home_);
    row.make();
    auto projects = read_codex_projects(home_);
    ASSERT_TRUE(projects) << row.what << ": " << projects.error();
    EXPECT_EQ(listed(*projects), "[]") << row.what;
  }
}

TEST_F(CodexHome, FailuresThatReachTheCaller) {
  // The NULL row stands before a valid `Gamma` row: the bad row ends the whole read with an error
  // instead of being skipped.
  std::string null_cwd = std::string(testing::kCodexStateSchema) +
                         "INSERT INTO threads(cwd, archived, source) VALUES(NULL, 0, 'cli'), (" +
                         sql_text(w("Gamma")) + ", 0, 'cli');";
  std::string null_name = std::string(testing::kCodexStateSchema) +
                          "INSERT INTO projects VALUES(1, NULL, 0);"
                          "INSERT INTO project_roots VALUES(1, " +
                          sql_text(w("Alpha")) + ", 0);";
  // A column without a declared type keeps a number a number.
  std::string number_path =
      "CREATE TABLE projects(id INTEGER, name TEXT, position INTEGER);"
      "CREATE TABLE project_roots(project_id INTEGER, path, position INTEGER);"
      "INSERT INTO projects VALUES(1, 'A', 0);"
      "INSERT INTO project_roots VALUES(1, 17, 0);";
  struct Row {
    const char* what;
    std::function<void()> make;
    std::string error;
  } rows[] = {
      {"a dangling link as the newest database",
       [&] {
         // A failed ASSERT in these lambdas leaves only the lambda, not the test; the checks in
         // the loop below still run.
         ASSERT_EQ(sqlite_cli(home_ / "state_1.sqlite", testing::kCodexStateSchema), "");
         // Number 2 makes the link the newest database. The error shows that reading does not fall
         // back to the intact `state_1.sqlite`.
         fs::create_symlink(home_ / "gone.sqlite", home_ / "state_2.sqlite");
       },
       "Codex-Projekte konnten nicht gelesen werden: unable to open database file"},
      {"a NULL cwd", [&] { ASSERT_EQ(sqlite_cli(home_ / "state_1.sqlite", null_cwd), ""); },
       "Invalid column type Null at index: 0, name: cwd"},
      {"a NULL project name",
       [&] { ASSERT_EQ(sqlite_cli(home_ / "state_1.sqlite", null_name), ""); },
       "Invalid column type Null at index: 0, name: name"},
      {"a number as a root path",
       [&] { ASSERT_EQ(sqlite_cli(home_ / "state_1.sqlite", number_path), ""); },
       "Invalid column type Integer at index: 1, name: path"},
  };
  for (const Row& row : rows) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    row.make();
    // Every row also has a valid saved root. The expected error therefore shows that a failed
    // database read discards the saved roots too, instead of returning a partial list.
    put(home_ / ".codex-global-state.json",
        R"({"electron-saved-workspace-roots":[)" + json::quote(w("Zeta")) + "]}");
    auto projects = read_codex_projects(home_);
    ASSERT_FALSE(projects) << row.what;
    EXPECT_EQ(projects.error(), row.error) << row.what;
  }
}

TEST_F(CodexHome, AddingCandidates) {
  CodexProjectList list;
  // A name that is not blank is kept unchanged, including its outer spaces.
  add_codex_project(list, w("Alpha"), std::string_view("  Mein Alpha "));
  // Without the trailing slash this is the same folder again; the first entry stays and its name
  // is not replaced.
  add_codex_project(list, w("Alpha") + "/", std::string_view("zweiter Name"));
  // The ideographic space U+3000 counts as blank like the space and the tab, so the folder name is
  // shown.
  add_codex_project(list, w("Beta"), std::string_view(" \t\u3000"));
  add_codex_project(list, w("Gamma"), std::string_view(""));
  add_codex_project(list, w("Missing"), std::nullopt);
  add_codex_project(list, w("file.txt"), std::nullopt);
  // The root has no last path part to use as a name, so the whole path is shown.
  add_codex_project(list, "/", std::nullopt);
  // Resolves to `Gamma`, which is already listed, so duplicates are found by the resolved folder
  // and not by the text passed in.
  add_codex_project(list, w("Beta") + "/../Gamma", std::nullopt);
  EXPECT_EQ(listed(list.projects), "[" + project("Alpha", "  Mein Alpha ") + "," +
                                       project("Beta", "Beta") + "," + project("Gamma", "Gamma") +
                                       R"(,{"path":"/","name":"/"}])");
}

// The program with CODEX_HOME set: the list as the pages get it, and the one
// diagnostic line when the newest state database cannot be read.
TEST(CodexProjectsInTheProgram, ListedBehindTheRegisteredProjects) {
  // `codex_listed` is false where reading the newest database ends in an error: then no Codex
  // project is listed, not even the saved root, and one diagnostic line is written. The junk file
  // is no such error, so the saved root stays and nothing is written.
  struct Row {
    const char* what;
    const char* newest;  // "db", "dangling", "junk" or "null"
    bool codex_listed;
    std::string diagnostic;
  } rows[] = {
      {"a readable database", "db", true, ""},
      {"a junk file that opens but cannot be queried", "junk", true, ""},
      {"a dangling link", "dangling", false,
       "Velka: Codex-Projekte konnten nicht gelesen werden: unable to open database file\n"},
      {"a NULL cwd", "null", false, "Velka: Invalid column type Null at index: 0, name: cwd\n"},
  };
  for (const Row& row : rows) {
    testing::TempHome home;
    fs::path base = *workspace::canonical_folder(home.root());
    fs::path codex = home.root() / ".codex";
    fs::path w = base / "w";
    for (const char* name : {"App", "Gamma", "Epsilon"}) fs::create_directories(w / name);
    // A thread in this folder is put into the database but is missing from every expected list,
    // since the chats folder must not appear as a project.
    fs::path chats = base / "Documents" / "Velka" / "Chats";
    fs::create_directories(chats);
    fs::create_directories(codex);
    auto thread = [](const fs::path& cwd) {
      return "INSERT INTO threads(cwd, archived, source) VALUES(" + sql_text(cwd.string()) +
             ", 0, 'cli');";
    };
    // Of these four threads only `Gamma` adds an entry: `App` is already registered, the chats
    // folder is left out and `Missing` does not exist.
    std::string sql = std::string(testing::kCodexStateSchema) + thread(w / "Gamma") +
                      thread(w / "App") + thread(chats) + thread(w / "Missing");
    ASSERT_EQ(sqlite_cli(codex / "state_12.sqlite", sql), "");
    ASSERT_EQ(sqlite_cli(codex / "state_3.sqlite",
                         std::string(testing::kCodexStateSchema) + thread(w / "Epsilon")),
              "");
    // Number 13 outranks the readable `state_12.sqlite`. If the program fell back to that one,
    // `Gamma` would appear in the list. In the `db` row no file is added and 12 stays the newest.
    if (std::string_view(row.newest) == "dangling") {
      fs::create_symlink(codex / "gone.sqlite", codex / "state_13.sqlite");
    } else if (std::string_view(row.newest) == "junk") {
      put(codex / "state_13.sqlite", std::string(300, 'j'));
    } else if (std::string_view(row.newest) == "null") {
      ASSERT_EQ(
          sqlite_cli(codex / "state_13.sqlite",
                     std::string(testing::kCodexStateSchema) +
                         "INSERT INTO threads(cwd, archived, source) VALUES(NULL, 0, 'cli');" +
                         thread(w / "Gamma")),
          "");
    }
    put(codex / ".codex-global-state.json",
        R"({"electron-saved-workspace-roots":[)" + json::quote((w / "Epsilon").string()) + "]}");

    testing::HeadlessVelka velka(home.env());
    // The reply is not checked here; a failed registration would show in the list below, which
    // must begin with `App`.
    velka.call("project_add", json::Value::object({{"path", (w / "App").string()}}));
    std::string registered = json::to_text(records::Project{(w / "App").string(), "App"});
    std::string want = "[" + registered;
    if (row.codex_listed) {
      bool junk = std::string_view(row.newest) == "junk";
      // A junk newest file yields no rows: only the saved roots remain.
      if (!junk) want += "," + json::to_text(records::Project{(w / "Gamma").string(), "Gamma"});
      // `Epsilon` comes from the saved roots, which are read in the junk row as well, and so it
      // follows the thread folders.
      want += "," + json::to_text(records::Project{(w / "Epsilon").string(), "Epsilon"});
    }
    want += "]";
    EXPECT_EQ(velka.call("project_list").ok_text(), want) << row.what;
    // The program is closed before its error text is compared, so that a line written during
    // shutdown is included. An empty diagnostic requires complete silence.
    EXPECT_EQ(velka.close_and_wait().code, 0);
    EXPECT_EQ(velka.stderr_text(), row.diagnostic) << row.what;
  }
}

}  // namespace
}  // namespace velka::codex
