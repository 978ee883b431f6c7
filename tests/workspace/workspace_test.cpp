// The project registry: the comparison rule, resolution, registering, the
// merged list with the Codex CLI's projects, and the registry's start.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "codex/codex_projects.hpp"
#include "json/write.hpp"
#include "shell/context.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::workspace {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::sql_text;
using testing::sqlite_cli;

// Only a to z change. The bytes of a multi-byte UTF-8 character lie outside that range and stay
// intact, which matches the comparison rule: it ignores case for ASCII letters but keeps Ä and ä
// apart.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string backslashed(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// A success yields a fixed text instead of a call to error(), so an unexpected success fails the
// comparison with a readable message.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("(no error)") : result.error();
}

std::string project_json(const std::string& path, const std::string& name) {
  return json::to_text(records::Project{path, name});
}

// The rule works on the text alone and does not ask the file system. For c:/work/app/ the
// separators are unified, the trailing slash dropped and ASCII case ignored, which makes it equal
// to C:\Work\App. A "." component, a relative path or a short name such as WORK~1 is not resolved,
// so those rows differ even where the disk might lead to the same folder.
TEST(SamePath, ComparisonRule) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {R"(C:\Work\App)", R"(C:\Work\App)", true},
      {R"(c:/work/app/)", R"(C:\Work\App)", true},
      {R"(\\?\C:\Work\App)", R"(C:\Work\App)", true},
      {R"(C:\Work\App\\\)", R"(C:\Work\App)", true},
      {R"(C:\Work\.\App)", R"(C:\Work\App)", false},
      {R"(Work\App)", R"(C:\Work\App)", false},
      {R"(C:\WORK~1\App)", R"(C:\Work\App)", false},
      {R"(\\?\UNC\srv\share\p)", R"(\\srv\share\p)", true},
      {"//?/C:", "C:", true},
      {R"(C:\Ä)", R"(C:\ä)", false},
      {R"(C:\A)", R"(C:\a)", true},
      {"\\", "", true},
      {"///", "", true},
      {"/tmp/w/App///", "/tmp/w/App", true},
      {R"(\tmp\w\App)", "/tmp/w/App", true},
      {"/TMP/W/APP", "/tmp/w/App", true},
      {"/tmp/w/./App", "/tmp/w/App", false},
      {"/tmp/w/App2", "/tmp/w/App", false},
      {"/tmp/w/Ap", "/tmp/w/App", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(same_path(row.a, row.b), row.same) << row.a << " | " << row.b;
    // Comparing keys must give the same answer as same_path for both equal and unequal pairs,
    // otherwise a lookup by key would disagree with a direct comparison.
    EXPECT_EQ(same_path_key(row.a) == same_path_key(row.b), row.same) << row.a << " | " << row.b;
  }
}

// Case is kept here, unlike in the comparison. \\?\UNC\srv\share turns into //srv/share, while
// //?/UNC without a closing slash merely loses the //?/ prefix and leaves UNC. Trailing slashes
// go, even if nothing remains, but doubled slashes inside stay: a//b// becomes a//b.
TEST(SamePath, NormalForm) {
  struct Row {
    const char* text;
    const char* normal;
  } rows[] = {
      {R"(\\?\UNC\srv\share)", "//srv/share"},
      {"//?/UNC/", ""},
      {"//?/UNC", "UNC"},
      {R"(\\?\C:\x\)", "C:/x"},
      {"//?/", ""},
      {"a//b//", "a//b"},
      {"/", ""},
      {"C:\\", "C:"},
      {"//server/share/", "//server/share"},
  };
  for (const Row& row : rows) EXPECT_EQ(normalize_path(row.text), row.normal) << row.text;
}

// A registry in a throwaway home: the data folder, the chats folder, a Codex
// home and a few folders to register.
class Registry : public ::testing::Test {
 protected:
  // App and APP are meant to be two separate folders, which takes a case-sensitive file system.
  // The general workspace folder is left out on purpose, since several tests check when it comes
  // into being.
  void SetUp() override {
    base_ = *canonical_folder(dir_.root());
    data_ = base_ / "data";
    fs::create_directories(data_);
    fs::create_directories(base_ / "Documents" / "Velka" / "Chats");
    fs::create_directories(base_ / "codex");
    for (const char* name : {"App", "APP", "Other", "Gamma"}) fs::create_directories(w(name));
    put(w("file.txt"), "no folder");
    workspace_ = std::make_shared<Workspace>();
    workspace_->projects_file = data_ / "projects.json";
    workspace_->chats_dir = base_ / "Documents" / "Velka" / "Chats";
    workspace_->codex_home = base_ / "codex";
    workspace_->read_codex_projects = codex::read_codex_projects;
    app_ = testing::make_test_app();
    app_->manage(workspace_);
  }

  // An empty name gives the path of the folder w with a trailing slash, which the row with the NUL
  // byte builds on.
  std::string w(const std::string& name) const { return (base_ / "w" / name).string(); }
  std::string chats() const { return workspace_->chats_dir.string(); }
  std::string general() const { return (data_ / "Allgemein").string(); }

  testing::Reply add(const std::string& path) {
    return testing::call(*app_, "project_add",
                         json::to_text(json::Value::object({{"path", path}})));
  }
  std::string list() {
    auto reply = testing::call(*app_, "project_list");
    return reply.ok ? reply.text : "error: " + reply.text;
  }
  // Writes a Codex state database with one unarchived thread per folder, in the given order and
  // with duplicates kept. A failed ASSERT_EQ ends just this helper; the calling test runs on.
  void codex_threads(const std::vector<std::string>& folders) {
    std::string sql = testing::kCodexStateSchema;
    for (const auto& folder : folders) {
      sql +=
          "INSERT INTO threads(cwd, archived, source) VALUES(" + sql_text(folder) + ", 0, 'cli');";
    }
    ASSERT_EQ(sqlite_cli(base_ / "codex" / "state_5.sqlite", sql), "");
  }

  testing::TempHome dir_;
  fs::path base_, data_;
  // Shared with the app, so a test that changes a field here, such as codex_home, changes what the
  // commands see.
  std::shared_ptr<Workspace> workspace_;
  std::unique_ptr<shell::App> app_;
};

// The trailing slash of the request must not reach the stored path. A first save has no earlier
// list to keep, hence no .bak, and the temporary file must be gone once the save is done.
TEST_F(Registry, AddWritesTheListIndentedWithoutABackupAtFirst) {
  auto reply = add(w("App") + "/");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, project_json(w("App"), "App"));
  // Spelled out by hand, not through project_json, because the layout on disk is the subject: two
  // spaces of indent and no newline at the end.
  EXPECT_EQ(slurp(data_ / "projects.json"),
            "[\n  {\n    \"path\": " + json::quote(w("App")) + ",\n    \"name\": \"App\"\n  }\n]");
  EXPECT_FALSE(fs::exists(data_ / "projects.json.bak"));
  EXPECT_FALSE(fs::exists(data_ / "projects.json.tmp"));
}

// The spellings reach the same entry in different ways: Other/../App through the canonical path,
// and APP, a folder of its own on disk, through the comparison rule. In both cases the answer
// carries the stored spelling.
TEST_F(Registry, AddOfARegisteredFolderAnswersTheStoredProjectAndWritesNothing) {
  ASSERT_TRUE(add(w("App")).ok);
  std::string before = slurp(data_ / "projects.json");
  // The time catches a rewrite with identical content, which comparing the text alone would miss.
  auto mtime = fs::last_write_time(data_ / "projects.json");
  for (const std::string& again : {w("App"), w("App") + "//", w("APP"), w("Other") + "/../App"}) {
    auto reply = add(again);
    ASSERT_TRUE(reply.ok) << again << ": " << reply.text;
    EXPECT_EQ(reply.text, project_json(w("App"), "App")) << again;
  }
  EXPECT_EQ(slurp(data_ / "projects.json"), before);
  EXPECT_EQ(fs::last_write_time(data_ / "projects.json"), mtime);
  EXPECT_FALSE(fs::exists(data_ / "projects.json.bak"));
}

// The backup is the list as it stood before the latest save, so it holds App alone while the
// current list has both.
TEST_F(Registry, SecondProjectLeavesThePreviousListAsBackup) {
  ASSERT_TRUE(add(w("App")).ok);
  std::string first = slurp(data_ / "projects.json");
  ASSERT_TRUE(add(w("Other")).ok);
  EXPECT_EQ(slurp(data_ / "projects.json.bak"), first);
  EXPECT_EQ(list(),
            "[" + project_json(w("App"), "App") + "," + project_json(w("Other"), "Other") + "]");
}

// Each system error keeps its own text and number: a missing folder gives 2, a path that continues
// below a file 20, a NUL byte 22. A file that does exist passes the lookup and is refused
// afterwards with a message of its own.
TEST_F(Registry, AddRefusesWhatIsNoFolder) {
  struct Row {
    std::string path;
    std::string error;
  } rows[] = {
      {w("file.txt"), "Der Projektpfad ist kein Ordner."},
      {w("Missing"), "Projektordner nicht gefunden: No such file or directory (os error 2)"},
      {w("file.txt") + "/sub", "Projektordner nicht gefunden: Not a directory (os error 20)"},
      {"", "Projektordner nicht gefunden: No such file or directory (os error 2)"},
      // The system would stop reading the name at the NUL, at an existing folder.
      {w("") + std::string("\0junk", 5),
       "Projektordner nicht gefunden: Invalid argument (os error 22)"},
  };
  fs::create_directories(base_ / "w");
  for (const Row& row : rows) {
    auto reply = add(row.path);
    EXPECT_FALSE(reply.ok) << row.path;
    EXPECT_EQ(reply.text, row.error) << row.path;
  }
  // Without the key the call fails while its arguments are being read, before any folder is looked
  // up.
  auto reply = testing::call(*app_, "project_add", "{}");
  EXPECT_EQ(reply.text,
            "invalid args `path` for command `project_add`: command project_add missing required "
            "key path");
  // None of the refused calls may have saved a list, not even an empty one.
  EXPECT_FALSE(fs::exists(data_ / "projects.json"));
}

// The name is the last component of the resolved path, so the link is stored as Other. The root
// folder has no last component and gets the name "Projekt".
TEST_F(Registry, AddTakesTheCanonicalFolderAndItsName) {
  fs::create_directory_symlink(w("Other"), w("link"));
  // The byte 0xFF cannot occur in UTF-8, yet Linux accepts it in a file name.
  std::string odd = std::string("Ordner-") + '\xff';
  fs::create_directories(base_ / "w" / odd);
  struct Row {
    std::string path;
    std::string reply;
  } rows[] = {
      {w("link"), project_json(w("Other"), "Other")},
      {w("Gamma") + "/./../Gamma", project_json(w("Gamma"), "Gamma")},
      {"/", project_json("/", "Projekt")},
  };
  for (const Row& row : rows) {
    auto reply = add(row.path);
    EXPECT_EQ(reply.text, row.reply) << row.path;
  }
  // A page cannot send such a name (its arguments are JSON); the registry
  // still names the folder "Projekt" and shows the path with U+FFFD.
  auto added = project_add(*workspace_, w(odd));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(json::to_text(*added), project_json(w("Ordner-\uFFFD"), "Projekt"));
}

// A save that fails must leave the list in memory as it was. Otherwise Other would show up in the
// listing now and be written to disk by the next successful save.
TEST_F(Registry, FailedSaveLeavesTheProjectOut) {
  ASSERT_TRUE(add(w("App")).ok);
  // A folder in the place of the temporary file makes the write fail reliably, even for a user
  // whom file permissions would not stop.
  fs::create_directory(data_ / "projects.json.tmp");
  auto reply = add(w("Other"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "Is a directory (os error 21)");
  EXPECT_EQ(list(), "[" + project_json(w("App"), "App") + "]");
  fs::remove(data_ / "projects.json.tmp");
  // The next save carries no trace of the failed one.
  ASSERT_TRUE(add(w("Gamma")).ok);
  EXPECT_EQ(list(),
            "[" + project_json(w("App"), "App") + "," + project_json(w("Gamma"), "Gamma") + "]");
}

// The given text is matched by the comparison rule and not made canonical first, so w/./App is
// refused although it names the registered folder on disk. A match returns the stored spelling,
// not the one asked for. Gamma is known solely through its Codex thread.
TEST_F(Registry, Resolution) {
  ASSERT_TRUE(add(w("App")).ok);
  codex_threads({w("Gamma")});
  struct Row {
    std::string cwd;
    // Successful results are absolute paths starting with a slash, so a leading "!" cannot be
    // mistaken for one.
    std::string result;  // "!" + error text for a failure
  } rows[] = {
      {w("App") + "///", w("App")},
      {backslashed(w("App")), w("App")},
      {upper_ascii(w("App")), w("App")},
      {w("App"), w("App")},
      {base_.string() + "/w/./App", "!Projekt ist nicht in Velka registriert."},
      {"w/App", "!Projekt ist nicht in Velka registriert."},
      {w("Other"), "!Projekt ist nicht in Velka registriert."},
      {"", "!Projekt ist nicht in Velka registriert."},
      {w("Gamma") + "/", w("Gamma")},
      {chats() + "/", chats()},
      {upper_ascii(general()), general()},
  };
  for (const Row& row : rows) {
    auto resolved = resolve_project(*workspace_, row.cwd);
    EXPECT_EQ(resolved ? *resolved : "!" + resolved.error(), row.result) << row.cwd;
    // Both functions have to agree on each row. An unknown folder is an error for resolve_project,
    // but a successful answer of false here.
    auto registered = registered_project(*workspace_, row.cwd);
    ASSERT_TRUE(registered);
    EXPECT_EQ(*registered, row.result[0] != '!') << row.cwd;
  }
  EXPECT_TRUE(fs::is_directory(general())) << "resolving the general workspace creates it";
}

// The counterpart to resolving: the general workspace counts as registered even while its folder
// is absent, and asking must not create it.
TEST_F(Registry, CheckingTheGeneralWorkspaceCreatesNothing) {
  auto registered = registered_project(*workspace_, general());
  ASSERT_TRUE(registered);
  EXPECT_TRUE(*registered);
  EXPECT_FALSE(fs::exists(general()));
}

// Asking for the chats folder leaves the general one untouched; the general command creates its
// folder. Its display name is "Velka Chat", not the folder name Allgemein.
TEST_F(Registry, FixedFoldersAreCommandsToo) {
  EXPECT_EQ(testing::call(*app_, "chat_workspace").text, project_json(chats(), "Chats"));
  EXPECT_FALSE(fs::exists(general()));
  auto reply = testing::call(*app_, "general_workspace");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, project_json(general(), "Velka Chat"));
  EXPECT_TRUE(fs::is_directory(general()));
}

// Of the six Codex entries one survives. APP equals the registered App, the chats folder is in the
// list already, the general workspace is left out, Missing is not on disk, and the second Gamma
// differs by just a slash.
TEST_F(Registry, ListMergesTheCodexProjectsBehindTheRegisteredOnes) {
  ASSERT_TRUE(add(w("App")).ok);
  // A registered folder equal to the chats folder stays in the list.
  ASSERT_TRUE(add(chats()).ok);
  // The folder has to exist here, or it could be dropped merely for being absent, like Missing.
  fs::create_directories(general());
  // The Codex CLI's folder APP exists apart from App, but names the same
  // folder by the comparison rule.
  codex_threads({w("APP"), w("Gamma"), chats(), general(), w("Missing"), w("Gamma") + "/"});
  EXPECT_EQ(list(), "[" + project_json(w("App"), "App") + "," + project_json(chats(), "Chats") +
                        "," + project_json(w("Gamma"), "Gamma") + "]");
}

// Here the chats folder is not registered, so its absence shows that a Codex thread alone does not
// bring it into the list. The slash after the general folder makes no difference.
TEST_F(Registry, CodexFolderEqualToTheChatsFolderIsNeverListed) {
  fs::create_directories(general());
  codex_threads({chats(), general() + "/", w("Gamma")});
  EXPECT_EQ(list(), "[" + project_json(w("Gamma"), "Gamma") + "]");
}

TEST_F(Registry, CodexFailureIsOneLineAndTheRegisteredProjectsRemain) {
  ASSERT_TRUE(add(w("App")).ok);
  codex_threads({w("Gamma")});
  // The dangling link takes precedence over the readable state_5 database. Its failure does not
  // lead back to the older file, which is why Gamma is missing below.
  fs::create_symlink(base_ / "gone.sqlite", base_ / "codex" / "state_6.sqlite");
  ::testing::internal::CaptureStderr();
  std::string listed = list();
  auto resolved = resolve_project(*workspace_, w("Gamma"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(listed, "[" + project_json(w("App"), "App") + "]");
  EXPECT_EQ(error_of(resolved), "Projekt ist nicht in Velka registriert.");
  // Two lines for two calls: the listing and the resolution each read the Codex projects and each
  // report the failure once.
  EXPECT_EQ(err,
            "Velka: Codex-Projekte konnten nicht gelesen werden: unable to open database file\n"
            "Velka: Codex-Projekte konnten nicht gelesen werden: unable to open database file\n");
}

// The database with Gamma is present, so its absence from the list comes from the unset home and
// not from missing data.
TEST_F(Registry, WithoutACodexHomeOnlyTheRegisteredProjects) {
  codex_threads({w("Gamma")});
  workspace_->codex_home.reset();
  ASSERT_TRUE(add(w("App")).ok);
  EXPECT_EQ(list(), "[" + project_json(w("App"), "App") + "]");
}

// Whatever needs the list reports the poisoned lock as its error, including the lookup of a
// project registered before. The fixed folders are still resolved, because their answer does not
// depend on the list.
TEST_F(Registry, PoisonedListFailsAllButTheFixedFolders) {
  ASSERT_TRUE(add(w("App")).ok);
  try {
    // The exception destroys the guard during unwinding, and that poisons the list, even though
    // the guard came from the call that ignores existing poison.
    auto guard = workspace_->projects.lock_ignoring_poison();
    throw std::runtime_error("a task failed while holding the list");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(list(), "error: " + poisoned);
  EXPECT_EQ(add(w("Other")).text, poisoned);
  EXPECT_EQ(error_of(resolve_project(*workspace_, w("App"))), poisoned);
  EXPECT_EQ(error_of(registered_project(*workspace_, w("App"))), poisoned);
  // With value_or a failure becomes an empty string and so a plain mismatch, not an access to a
  // missing value.
  EXPECT_EQ(resolve_project(*workspace_, chats()).value_or(""), chats());
  EXPECT_EQ(resolve_project(*workspace_, general()).value_or(""), general());
}

// The first candidate lies below a file and the second is that file, so neither can become a
// folder. The third is created through the link and returned by its real path. The search ends
// there, and the fourth must not be created.
TEST(ChatsFolder, FirstCandidateThatCanBeMade) {
  testing::TempHome dir;
  fs::path base = *canonical_folder(dir.root());
  put(base / "blocked", "a file where a folder should be");
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  ::testing::internal::CaptureStderr();
  fs::path chosen =
      chats_dir_from_candidates({base / "blocked" / "Velka" / "Chats", base / "blocked",
                                 base / "link" / "Chats", base / "later"});
  // Skipped candidates are not reported as long as a later one works.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(chosen, base / "real" / "Chats") << "created, then in canonical form";
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_FALSE(fs::exists(base / "later"));
}

TEST(ChatsFolder, NoCandidateGivesTheLastOneUnchangedWithADiagnostic) {
  testing::TempHome dir;
  put(dir.root() / "blocked", "");
  // The "." component shows that the fallback comes back unchanged, since paths are compared
  // component by component and a tidied one would differ.
  fs::path last = dir.root() / "blocked" / "." / "Chats";
  ::testing::internal::CaptureStderr();
  fs::path chosen = chats_dir_from_candidates({dir.root() / "blocked", last});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Velka: Chatordner konnte nicht angelegt oder kanonisiert werden, verwende "
            "unkanonisierten Fallback-Pfad: " +
                last.string() + "\n");
  EXPECT_EQ(chosen, last);
}

// load_workspace in this process, with the default profile (no profile is
// settled in the test program).
class LoadRegistry : public ::testing::Test {
 protected:
  Result<std::shared_ptr<Workspace>> load() {
    // The environment has to be switched before the app is built and codex_home() is read, and it
    // stays so until load() returns. Without it the test would work on the real home folder.
    testing::ScopedEnv env(home_.env());
    auto context = std::make_shared<shell::Context>();
    context->identifier = "de.orx-systems.velka";
    shell::App app(shell::make_headless_backend(), context);
    return load_workspace(app, codex::codex_home(), codex::read_codex_projects);
  }
  testing::TempHome home_;
};

TEST_F(LoadRegistry, EmptyStartCreatesTheDataFolderAndTheChatsFolderUnderDocuments) {
  auto workspace = load();
  ASSERT_TRUE(workspace) << workspace.error();
  EXPECT_TRUE(fs::is_directory(home_.app_dir()));
  EXPECT_EQ((*workspace)->projects_file, home_.app_dir() / "projects.json");
  EXPECT_EQ((*workspace)->chats_dir,
            *canonical_folder(home_.root() / "Documents" / "Velka" / "Chats"));
  EXPECT_EQ((*workspace)->codex_home, home_.root() / ".codex");
  EXPECT_TRUE((*workspace)->projects.lock_ignoring_poison()->empty());
  // Loading prepares the folders but does not save; the list file appears with the first
  // registered project.
  EXPECT_FALSE(fs::exists(home_.app_dir() / "projects.json"));
}

// A readable list wins over the backup; a missing or damaged one falls back to it. With neither
// present the start is empty, but damage that no backup makes good ends the load, so that an empty
// list does not pass for the user's projects. If both are damaged, the error carries both reasons.
TEST_F(LoadRegistry, ProjectFileAndBackup) {
  const std::string good = R"([{"path":"/p","name":"P"}])";
  const std::string other = R"([{"path":"/b","name":"B"}])";
  // A null pointer means the file is not written at all, which is a different case from a file
  // with damaged content.
  constexpr const char* none = nullptr;
  struct Row {
    const char* file;
    const char* backup;
    // The messages are compared down to the position. For "[]x" the list itself is complete after
    // two characters, so the complaint is about column 3.
    std::string outcome;  // the first project's name, "-" for none, or the error
  } rows[] = {
      {none, none, "-"},
      {good.c_str(), other.c_str(), "P"},
      {none, other.c_str(), "B"},
      {"{kaputt", other.c_str(), "B"},
      {none, "[1]",
       "Projekt-Backup ist beschädigt: invalid type: integer `1`, expected struct Project at line "
       "1 column 2"},
      {"{kaputt", none,
       "Projektliste ist beschädigt: invalid type: map, expected a sequence at line 1 column 0"},
      {"[]x", "{",
       "Projektliste ist beschädigt: trailing characters at line 1 column 3; Backup: invalid type: "
       "map, expected a sequence at line 1 column 0"},
  };
  for (const Row& row : rows) {
    // Clears what the previous row and its load left behind; a leftover backup would otherwise
    // rescue a later row.
    fs::remove_all(home_.app_dir());
    if (row.file) put(home_.app_dir() / "projects.json", row.file);
    if (row.backup) put(home_.app_dir() / "projects.json.bak", row.backup);
    auto workspace = load();
    std::string outcome;
    if (!workspace) {
      outcome = workspace.error();
    } else {
      // The guard keeps the list locked until the end of this block, so the name is copied while
      // it is held.
      auto projects = (*workspace)->projects.lock_ignoring_poison();
      outcome = projects->empty() ? "-" : projects->front().name;
    }
    EXPECT_EQ(outcome, row.outcome)
        << (row.file ? row.file : "-") << " / " << (row.backup ? row.backup : "-");
  }
}

TEST_F(LoadRegistry, DataFolderThatCannotBeMadeEndsTheLoad) {
  // With a file in its place the folder cannot be created, and the load passes on the system's
  // error instead of starting with an empty list.
  put(home_.data_home(), "a file where the data folders should be");
  auto workspace = load();
  ASSERT_FALSE(workspace);
  EXPECT_EQ(workspace.error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace velka::workspace
