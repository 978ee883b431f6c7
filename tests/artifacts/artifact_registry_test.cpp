// The registered project files through their commands: the file and its
// backup, the path checks, the records, the preview and the image path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "artifacts/artifact_registry.hpp"
#include "common/ascii.hpp"
#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::Reply;
using testing::slurp;

// The system's error text with its number, here ENOENT. The tests expect such texts to reach the
// caller unchanged.
constexpr const char* kMissing = "No such file or directory (os error 2)";
constexpr const char* kInside = "Dateipfad muss innerhalb des Projekts liegen.";
// Given when the folder part of the path leads outside, as with "outdir/secret.md". The next
// constant answers registering a link that itself points outside, or a path that is a folder.
constexpr const char* kLeaves = "Datei verlässt das Projekt.";
constexpr const char* kLeavesOrMissing = "Datei verlässt das Projekt oder fehlt.";
constexpr const char* kExists = "Datei existiert bereits.";
constexpr const char* kDuplicate = "Datei ist bereits als Artefakt eingetragen.";

// A registered project P (with docs/a.md), a folder outside it, and the
// registry in data/ with the app that serves the commands.
class ArtifactFiles : public ::testing::Test {
 protected:
  // The order matters: the folders must exist before project_add is given P, and both stores must
  // have their file paths before the app serves a command.
  void SetUp() override {
    base_ = *workspace::canonical_folder(home_.root());
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "Chats");
    fs::create_directories(base_ / "P" / "docs");
    put(base_ / "P" / "docs" / "a.md", "# a\n");
    put(base_ / "Outside" / "secret.md", "secret");
    workspace_ = std::make_shared<workspace::Workspace>();
    workspace_->projects_file = base_ / "data" / "projects.json";
    workspace_->chats_dir = base_ / "Chats";
    // project_ takes the path as project_add returns it, so the tests compare records with the
    // registered spelling and not with their own.
    project_ = workspace::project_add(*workspace_, (base_ / "P").string())->path;
    registry_ = std::make_shared<ArtifactRegistry>();
    registry_->file = base_ / "data" / "artifacts.json";
    app_ = testing::make_test_app();
    // The app gets the same shared objects that the fixture keeps, so a test can look at the list
    // in registry_ after a command has changed it.
    app_->manage(workspace_);
    app_->manage(registry_);
  }

  fs::path p(const std::string& relative = "") const { return base_ / "P" / relative; }
  fs::path file() const { return registry_->file; }

  Reply create(const std::string& relative, const std::string& content = "text",
               const std::string& project = "") {
    // An empty project argument stands for the registered project, so this helper cannot send an
    // empty project to the command.
    return testing::call(
        *app_, "artifact_create",
        json::to_text(json::Value::object({{"project", project.empty() ? project_ : project},
                                           {"relativePath", relative},
                                           {"content", content}})));
  }
  Reply register_file(const std::string& relative) {
    return testing::call(
        *app_, "artifact_register",
        json::to_text(json::Value::object({{"project", project_}, {"relativePath", relative}})));
  }
  Reply by_id(const std::string& cmd, const std::string& id) {
    return testing::call(*app_, cmd, json::to_text(json::Value::object({{"id", id}})));
  }
  Reply list(const std::string& project) {
    return testing::call(*app_, "artifact_list",
                         json::to_text(json::Value::object({{"project", project}})));
  }
  // The record a successful reply holds.
  static records::Artifact record(const Reply& reply) {
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failure
    // an empty record comes back, and the caller's comparisons fail in turn.
    EXPECT_TRUE(reply.ok) << reply.text;
    auto parsed = json::from_text<records::Artifact>(reply.text);
    return parsed ? *parsed : records::Artifact{};
  }
  static std::string error(const Reply& reply) {
    // An unexpected success becomes "ok: ..." and so cannot equal an expected error text; the
    // failure message then shows the reply.
    return reply.ok ? "ok: " + reply.text : reply.text;
  }

  // Members are destroyed in reverse order, so app_ goes first and the home folder last, after the
  // objects whose paths lie in it.
  testing::TempHome home_;
  fs::path base_;
  std::string project_;
  std::shared_ptr<workspace::Workspace> workspace_;
  std::shared_ptr<ArtifactRegistry> registry_;
  std::unique_ptr<shell::App> app_;
};

TEST_F(ArtifactFiles, TheFileIsReplacedWholeWithTheFormerOneAsBackup) {
  // Registering takes a file that already exists; the record's name is the last component of its
  // path.
  records::Artifact first = record(register_file("docs/a.md"));
  EXPECT_EQ(first.project, project_);
  EXPECT_EQ(first.relative_path, "docs/a.md");
  EXPECT_EQ(first.name, "a.md");
  EXPECT_TRUE(is_uuid_text(first.id));
  // Equal to its own lower-case form, so the id holds no capital hex digits; the check above is
  // not relied on for that.
  EXPECT_EQ(first.id, ascii_lower(first.id));
  const std::string first_text = slurp(file());
  // The file's layout is fixed byte for byte: two spaces per level, this key order and no newline
  // at the end. The project path goes through the JSON writer so that its escapes match.
  EXPECT_EQ(first_text,
            "[\n  {\n    \"id\": \"" + first.id +
                "\",\n    \"project\": " + json::to_text(json::Value(project_)) +
                ",\n    \"relativePath\": \"docs/a.md\",\n    \"name\": \"a.md\"\n  }\n]");
  EXPECT_FALSE(fs::exists(file().string() + ".bak"));

  records::Artifact second = record(create("b.txt", "bee"));
  EXPECT_EQ(slurp(p("b.txt")), "bee");
  // The second save must leave the first save's exact text as the backup, not a newly written form
  // of it.
  EXPECT_EQ(slurp(file().string() + ".bak"), first_text);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  EXPECT_EQ(*records::artifacts_from_text(slurp(file())),
            (std::vector<records::Artifact>{first, second}));

  // A save that fails leaves the list, the file and its backup as they were.
  const std::string second_text = slurp(file());
  // A folder at the temporary file's path makes opening it for writing fail with EISDIR (21),
  // which stops the save before it touches the registry or its backup.
  fs::create_directories(file().string() + ".tmp");
  EXPECT_EQ(error(create("c.txt")), "Is a directory (os error 21)");
  // create must not leave its new file behind when the record could not be saved.
  EXPECT_FALSE(fs::exists(p("c.txt")));
  EXPECT_EQ(slurp(file()), second_text);
  EXPECT_EQ(slurp(file().string() + ".bak"), first_text);
  // The list in memory still has two entries as well; a third one kept there would reach the disk
  // with the next successful save.
  EXPECT_EQ(registry_->artifacts.lock_ignoring_poison()->size(), 2u);
}

TEST_F(ArtifactFiles, PathsStayInsideTheProject) {
  // The rows below need a plain folder, a link to a file outside, a link to a folder outside, and
  // a link whose target does not exist.
  fs::create_directories(p("sub"));
  fs::create_symlink(base_ / "Outside" / "secret.md", p("out.md"));
  fs::create_symlink(base_ / "Outside", p("outdir"));
  fs::create_symlink(p("nowhere.md"), p("dangling.md"));
  // 300 bytes in three components (a file name has at most 255).
  const std::string a(100, 'a'), b(100, 'b');
  // The parent folders are made beforehand because create does not make them, as the row
  // "missing/x.md" shows.
  fs::create_directories(p(a + "/" + b));
  const std::string long_path = a + "/" + b + "/" + std::string(94, 'c') + ".txt";
  // 100 + 1 + 100 + 1 + 98 = 300, where the last name is 94 letters and ".txt". The row with one
  // more "x" is 301 bytes and is refused.
  ASSERT_EQ(long_path.size(), 300u);

  // Says which command a row is tried with; kBoth passes both conditions in the loop below.
  enum Op { kCreate, kRegister, kBoth };
  // Dots are refused by the text of the path: "docs/../docs/a.md" would resolve to a file inside
  // the project and is still turned down. Drive letters, a leading separator of either kind and
  // "." components are refused the same way on every platform.
  struct Row {
    std::string relative;
    Op op;
    // The text differs by command where the disk decides: for "dangling.md", create finds the link
    // itself and says that the file exists, while register follows it and finds nothing.
    std::string want;
  } rows[] = {
      {"", kBoth, "Ungültiger Dateipfad."},
      {long_path + "x", kBoth, "Ungültiger Dateipfad."},
      {"..", kBoth, kInside},
      {"../x.md", kBoth, kInside},
      {"docs/../docs/a.md", kBoth, kInside},
      {"docs\\..\\x.md", kBoth, kInside},
      {".", kBoth, kInside},
      {"./docs/a.md", kBoth, kInside},
      {"docs/./a.md", kBoth, kInside},
      {"C:x.md", kBoth, kInside},
      {"C:/x.md", kBoth, kInside},
      {"c:\\x.md", kBoth, kInside},
      {"/etc/hostname", kBoth, kInside},
      {"\\x.md", kBoth, kInside},
      {"//server/share/x.md", kBoth, kInside},
      {"out.md", kRegister, kLeavesOrMissing},
      {"sub", kRegister, kLeavesOrMissing},
      {"docs", kRegister, kLeavesOrMissing},
      {"outdir/secret.md", kRegister, kLeaves},
      {"outdir/new.md", kCreate, kLeaves},
      {"dangling.md", kCreate, kExists},
      {"docs/a.md", kCreate, kExists},
      {"out.md", kCreate, kExists},
      {"missing/x.md", kCreate, kMissing},
      {"missing.md", kRegister, kMissing},
      {"dangling.md", kRegister, kMissing},
  };
  for (const Row& row : rows) {
    if (row.op != kRegister) {
      EXPECT_EQ(error(create(row.relative)), row.want) << "create " << row.relative;
    }
    if (row.op != kCreate) {
      EXPECT_EQ(error(register_file(row.relative)), row.want) << "register " << row.relative;
    }
  }
  // The refused create left no parent folder behind.
  EXPECT_FALSE(fs::exists(p("missing")));
  EXPECT_FALSE(fs::exists(base_ / "Outside" / "new.md"));
  // Writing through the dangling link would have created its target, so this shows that create did
  // not follow it.
  EXPECT_FALSE(fs::exists(p("nowhere.md")));
  EXPECT_EQ(slurp(base_ / "Outside" / "secret.md"), "secret");
  // No row got as far as a save, so the registry file has not come into being.
  EXPECT_FALSE(fs::exists(file()));

  // 300 bytes pass, and "\" separates components like "/".
  EXPECT_EQ(record(create(long_path, "long")).name, std::string(94, 'c') + ".txt");
  EXPECT_EQ(record(create("docs\\b.md", "bee")).name, "b.md");
  // The backslash was turned into a folder step on disk; on Linux it could otherwise have become
  // part of a single file name.
  EXPECT_EQ(slurp(p("docs/b.md")), "bee");
}

TEST_F(ArtifactFiles, RecordsOfOneFile) {
  // On a file system that tells letter case apart this is a second file beside docs/a.md, with
  // content of its own.
  put(p("docs/A.md"), "# A\n");
  records::Artifact a = record(register_file("docs/a.md"));
  // Duplicates are found by the path without regard to letter case, so the second file is refused
  // although it is a different one on disk.
  EXPECT_EQ(error(register_file("docs/A.md")), kDuplicate);
  // The separator is not evened out in that comparison: the same file written with "\" gets a
  // second record with its own id and keeps the spelling it was given.
  records::Artifact back = record(register_file("docs\\a.md"));
  EXPECT_EQ(back.relative_path, "docs\\a.md");
  EXPECT_EQ(back.name, "a.md");
  EXPECT_NE(back.id, a.id);
  EXPECT_TRUE(record(create("x.md", "x")).relative_path == "x.md");

  // Listed by project, also in other letter case, in list order; the record of
  // a deleted file stays, and its preview gives the system's text.
  const std::string all = list(project_).text;
  // The three records are docs/a.md, docs\a.md and x.md; the refused docs/A.md added none.
  EXPECT_EQ(json::parse(all)->as_array().size(), 3u);
  // No folder named "p" was made, so the match is against the registered project's text and not
  // the disk. The next line adds a trailing slash.
  EXPECT_EQ(list(base_.string() + "/p").text, all);
  EXPECT_EQ(list(base_.string() + "/P/").text, all);
  fs::remove(p("docs/a.md"));
  EXPECT_EQ(list(project_).text, all);
  EXPECT_EQ(list(base_.string() + "/p").text, all);
  EXPECT_EQ(error(by_id("artifact_preview", a.id)), kMissing);
  EXPECT_EQ(error(by_id("artifact_image_path", a.id)), kMissing);
  // The folder exists but was not added as a project, and that alone decides the answer.
  EXPECT_EQ(error(list(base_.string() + "/Outside")), "Projekt ist nicht in Velka registriert.");

  // Created again after the registered file was deleted: written, refused as a
  // duplicate, and deleted again.
  fs::remove(p("x.md"));
  // With x.md gone from disk the check for an existing file passes, so the refusal comes from the
  // record that is still in the list. Otherwise the text would be kExists.
  EXPECT_EQ(error(create("x.md", "again")), kDuplicate);
  EXPECT_FALSE(fs::exists(p("x.md")));
  EXPECT_EQ(list(project_).text, all);
}

TEST_F(ArtifactFiles, SizeLimits) {
  // 2,000,000 bytes are still accepted; the limit is inclusive.
  EXPECT_EQ(record(create("big.txt", std::string(2'000'000, 'x'))).name, "big.txt");
  EXPECT_EQ(fs::file_size(p("big.txt")), 2'000'000u);
  EXPECT_EQ(error(create("bigger.txt", std::string(2'000'001, 'x'))), "Artefakt ist zu groß.");
  // The size is checked before the project: with both wrong, the size error wins, and the next
  // call shows the project error once the content is small.
  EXPECT_EQ(error(create("bigger.txt", std::string(2'000'001, 'x'), "/no/such/project")),
            "Artefakt ist zu groß.");
  EXPECT_EQ(error(create("bigger.txt", "x", "/no/such/project")),
            "Projekt ist nicht in Velka registriert.");

  // Each umlaut takes two bytes, so "äöü " is 7 bytes and the whole text is 200,000. Counted in
  // characters it would be 199,997, and over.txt would wrongly fit.
  const std::string text = "äöü " + std::string(200'000 - 7, 'x');
  ASSERT_EQ(text.size(), 200'000u);
  put(p("fits.txt"), text);
  put(p("over.txt"), text + "x");
  // The length 16 must be given: without it the string would end at the first NUL, after 8 bytes.
  // The capital extension checks that image names are recognized in any letter case.
  put(p("image.PNG"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  std::string fits = record(register_file("fits.txt")).id;
  std::string over = record(register_file("over.txt")).id;
  std::string image = record(register_file("image.PNG")).id;
  // The reply is a JSON string, so it is parsed before the comparison; at exactly the limit the
  // text comes back whole.
  EXPECT_EQ(json::parse(by_id("artifact_preview", fits).text)->as_string(), text);
  EXPECT_EQ(error(by_id("artifact_preview", over)), "Datei ist für die Vorschau zu groß.");
  EXPECT_EQ(error(by_id("artifact_preview", image)),
            "Nur Textdateien können direkt angezeigt werden.");

  // An image's reply is the absolute path of the file, not its content.
  Reply path = by_id("artifact_image_path", image);
  ASSERT_TRUE(path.ok) << path.text;
  EXPECT_EQ(json::parse(path.text)->as_string(), p("image.PNG").string());
  EXPECT_EQ(error(by_id("artifact_image_path", fits)), "Dieses Artefakt ist kein Bild.");
  // A well-formed id that no record has; both commands must answer it alike.
  for (const char* cmd : {"artifact_preview", "artifact_image_path"}) {
    EXPECT_EQ(error(by_id(cmd, "00000000-0000-4000-8000-000000000000")),
              "Artefakt nicht gefunden.");
  }
}

}  // namespace
}  // namespace velka::artifacts
