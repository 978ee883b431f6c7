// The folder name rule, the HTML escape of the web template and subfolders
// made inside a project through project_subfolder_create.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/html.hpp"
#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/temp_home.hpp"
#include "workspace/project_folders.hpp"

namespace velka::workspace {
namespace {

namespace fs = std::filesystem;
using records::ProjectKind;
using testing::put;

constexpr const char* kRule1 =
    "Projektname muss 1 bis 64 Zeichen haben und darf nicht mit Leerzeichen oder Punkt enden.";
constexpr const char* kRule2 = "Projektname enthält unzulässige Zeichen.";
constexpr const char* kRule3 = "Dieser Projektname ist unter Windows reserviert.";
constexpr const char* kRule4 =
    "Rust-Projektnamen dürfen nur Buchstaben, Zahlen, - und _ enthalten.";
// This text also answers for an existing component that is a plain file, not just for a link that
// leads outside, as the rows file.txt/x and out/x/y show.
constexpr const char* kLeaves = "Der Pfad verlässt das Projekt.";

// The count is of parts, not bytes: repeat("ä", 32) is 64 bytes long in UTF-8, which the length
// rows below depend on. Zero times gives an empty string.
std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// The table fixes the order of the checks as well as their outcome. Length and edge characters
// come first, so "\tapp" gets the first rule while "a\tb" gets the second. The limit counts UTF-8
// bytes: 32 times "ä" is 64 bytes and passes as a folder name, 33 times is 66 and fails. Reserved
// names are compared without regard to case and without the extension, so "Com3.backup" is
// refused, but "COM10" and "con-app" pass.
TEST(ProjectName, RuleTable) {
  // The name is a std::string because one row holds a NUL; built from a plain literal without its
  // length, that name would shrink to "a". The "\x7f" row is split into two literals because a hex
  // escape would otherwise swallow the following b.
  struct Row {
    std::string name;
    const char* folder;  // expected for "empty" and "web"; "" when it passes
    const char* rust;    // expected for "rust_cli"
  } rows[] = {
      {repeat("a", 64), "", ""},
      {repeat("a", 65), kRule1, kRule1},
      {repeat("ä", 32), "", kRule4},
      {repeat("ä", 33), kRule1, kRule1},
      {"", kRule1, kRule1},
      {".", kRule1, kRule1},
      {"..", kRule1, kRule1},
      {"app ", kRule1, kRule1},
      {"app.", kRule1, kRule1},
      {" app", kRule1, kRule1},
      {"\tapp", kRule1, kRule1},
      {"app\t", kRule1, kRule1},
      {"\u00A0app", kRule1, kRule1},
      {"app\u00A0", kRule1, kRule1},
      {"a\tb", kRule2, kRule2},
      {"a\u0085b", kRule2, kRule2},
      {std::string("a\0b", 3), kRule2, kRule2},
      {"a\x7f"
       "b",
       kRule2, kRule2},
      {"a?b", kRule2, kRule2},
      {"a/b", kRule2, kRule2},
      {"a\\b", kRule2, kRule2},
      {"a|b", kRule2, kRule2},
      {"a\"b", kRule2, kRule2},
      {"Prüfung", "", kRule4},
      {"NUL.md", kRule3, kRule3},
      {"lpt5", kRule3, kRule3},
      {"Com3.backup", kRule3, kRule3},
      {"con.txt", kRule3, kRule3},
      {"Aux", kRule3, kRule3},
      {"CON2", "", ""},
      {"COM0", "", ""},
      {"LPT0", "", ""},
      {"COM10", "", ""},
      {"con-app", "", ""},
      {"my app", "", kRule4},
      {"my-app_2", "", ""},
      {"Tom & Jerry", "", kRule4},
  };
  for (const Row& row : rows) {
    for (ProjectKind kind : {ProjectKind::kEmpty, ProjectKind::kWeb, ProjectKind::kRustCli}) {
      auto result = validate_project_name(row.name, kind);
      // As std::string the comparison is by content; two const char* values would be compared by
      // address.
      std::string want = kind == ProjectKind::kRustCli ? row.rust : row.folder;
      // A passing name is mapped to the empty string, which is how the table writes "no error".
      EXPECT_EQ(result ? std::string() : result.error(), want)
          << "name [" << row.name << "] kind " << static_cast<int>(kind);
    }
  }
}

// The ampersands that the escaping itself adds must not be escaped again: "<" becomes "&lt;", not
// "&amp;lt;". An entity already in the input gets no special treatment, so "&amp;" turns into
// "&amp;amp;". Single quotes stay as they are, so the result suits element text and double-quoted
// attributes, not single-quoted ones.
TEST(ProjectName, HtmlEscape) {
  EXPECT_EQ(escape_html("Tom & Jerry"), "Tom &amp; Jerry");
  EXPECT_EQ(escape_html(R"(<a href="x">'&amp;'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;'&amp;amp;'&lt;/a&gt;");
  EXPECT_EQ(escape_html("Prüfung"), "Prüfung");
}

// Every path below `root`, relative to it, links included and not followed.
std::set<std::string> tree(const fs::path& root) {
  // Directory iteration has no fixed order; the sorted set lets a test compare the whole tree with
  // a literal.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// A registry in a throwaway folder with one registered project P, a folder
// outside it and the two fixed folders.
class Subfolders : public ::testing::Test {
 protected:
  // The base is made canonical first because the replies carry resolved paths, and a temporary
  // folder reached through a link would fail the comparisons. P must exist before project_add
  // registers it, and so must data, where the list is saved.
  void SetUp() override {
    base_ = *canonical_folder(dir_.root());
    project_ = base_ / "P";
    outside_ = base_ / "outside";
    fs::create_directories(project_);
    fs::create_directories(outside_);
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "Chats");
    workspace_ = std::make_shared<Workspace>();
    workspace_->projects_file = base_ / "data" / "projects.json";
    workspace_->chats_dir = base_ / "Chats";
    ASSERT_TRUE(project_add(*workspace_, project_.string()));
    app_ = testing::make_test_app();
    app_->manage(workspace_);
  }

  testing::Reply create(const std::string& project, const std::string& relative) {
    return testing::call(
        *app_, "project_subfolder_create",
        json::to_text(json::Value::object({{"project", project}, {"relative", relative}})));
  }
  // The reply's text, or "error: " with the message.
  std::string made(const std::string& relative) { return made_in(project_.string(), relative); }
  // A successful reply is JSON, so a path arrives in quotes and compares with quoted(); an error
  // is bare text and gets the prefix.
  std::string made_in(const std::string& project, const std::string& relative) {
    auto reply = create(project, relative);
    return reply.ok ? reply.text : "error: " + reply.text;
  }
  static std::string quoted(const fs::path& path) {
    return json::to_text(json::Value(path.string()));
  }

  // Declared first and therefore destroyed last, after the app and the workspace that use paths
  // inside it.
  testing::TempHome dir_;
  fs::path base_, project_, outside_;
  std::shared_ptr<Workspace> workspace_;
  std::unique_ptr<shell::App> app_;
};

// Asking for an existing subfolder is a success with the same reply, not an error. Both separators
// split the path.
TEST_F(Subfolders, LevelByLevelAndAgainWithoutChange) {
  EXPECT_EQ(made("src/components"), quoted(project_ / "src" / "components"));
  EXPECT_EQ(tree(project_), (std::set<std::string>{"src", "src/components"}));
  EXPECT_EQ(made("src/components"), quoted(project_ / "src" / "components"));
  EXPECT_EQ(tree(project_), (std::set<std::string>{"src", "src/components"}));
  EXPECT_EQ(made("a\\b"), quoted(project_ / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(project_ / "a" / "b"));
  // On Linux a backslash is a legal character in a file name, so an unsplit path would show up as
  // one folder with this name.
  EXPECT_FALSE(fs::exists(project_ / "a\\b"));
}

// Each component has to pass the name rule, and an empty one counts as a bad name: "/a", "a/" and
// "a//b" all contain one. The rows starting with "ok/" have a valid first component, which must
// not be left behind when the second is refused. The last row has 17 components, one too many.
TEST_F(Subfolders, RefusedBeforeAnythingIsMade) {
  struct Row {
    std::string relative;
    std::string want;
  } rows[] = {
      {"a//b", kRule1},   {"/a", kRule1},     {"a/", kRule1},
      {"", kRule1},       {"a/../b", kRule1}, {"a/./b", kRule1},
      {"ok/a?b", kRule2}, {"ok/CON", kRule3}, {repeat("x/", 16) + "x", "Ungültiger Unterordner."},
  };
  // The emptiness check holds for the rows together, so the successful call has to stay after this
  // loop.
  for (const Row& row : rows) {
    EXPECT_EQ(made(row.relative), "error: " + row.want) << row.relative;
    EXPECT_TRUE(fs::is_empty(project_)) << row.relative;
  }
  // Sixteen components are the most there may be.
  EXPECT_EQ(made(repeat("x/", 15) + "x"), quoted(project_ / repeat("x/", 15).append("x")));
}

TEST_F(Subfolders, ExistingComponentsMustBeFoldersInsideTheProject) {
  put(project_ / "file.txt", "no folder");
  fs::create_directory_symlink(outside_, project_ / "out");
  fs::create_directories(project_ / "real");
  fs::create_directory_symlink(project_ / "real", project_ / "inner");
  // The target is relative to the folder holding the link, so real/up leads back to the project
  // folder itself.
  fs::create_directory_symlink("..", project_ / "real" / "up");
  fs::create_symlink(project_ / "file.txt", project_ / "file-link");

  EXPECT_EQ(made("file.txt/x"), std::string("error: ") + kLeaves);
  EXPECT_EQ(made("file-link/x"), std::string("error: ") + kLeaves);
  // The name "out" is harmless here: the link of that name sits at the top level, and below "new"
  // an ordinary folder is made.
  EXPECT_EQ(made("new/out"), quoted(project_ / "new" / "out"));
  EXPECT_EQ(made("out/x/y"), std::string("error: ") + kLeaves);
  // An empty target shows that the refusal came before x was created through the link.
  EXPECT_TRUE(fs::is_empty(outside_));
  // A link inside the project is followed; the reply names the real folder.
  EXPECT_EQ(made("inner/deep"), quoted(project_ / "real" / "deep"));
  EXPECT_TRUE(fs::is_directory(project_ / "real" / "deep"));
  // A link back to the project's own folder stays inside it.
  EXPECT_EQ(made("real/up/top"), quoted(project_ / "top"));
}

// Neither fixed folder was registered by SetUp, yet both are accepted as projects. The folder
// "outside" exists right beside P and is still refused, so existing on disk is not enough.
TEST_F(Subfolders, FixedFoldersAreProjectsAndOthersAreRefused) {
  EXPECT_EQ(made_in(workspace_->chats_dir.string(), "x"), quoted(workspace_->chats_dir / "x"));
  fs::path general = general_workspace_dir(*workspace_);
  EXPECT_EQ(made_in(general.string(), "y/z"), quoted(general / "y" / "z"));
  EXPECT_EQ(made_in(outside_.string(), "x"), "error: Projekt ist nicht in Velka registriert.");
  EXPECT_TRUE(fs::is_empty(outside_));
  // The project may be named in any form that resolves to it.
  EXPECT_EQ(made_in(project_.string() + "///", "q"), quoted(project_ / "q"));
}

}  // namespace
}  // namespace velka::workspace
