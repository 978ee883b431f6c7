// The registered project files and the project builds in the program itself,
// through the headless shell: artifacts.json and its backup at the start, and
// builds with Debian's cargo and the real npm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "records/artifact_windows.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::Line;
using testing::put;
using testing::slurp;
using testing::TempHome;

// A throwaway home with the project folder P, and the program's PATH with
// /usr/bin first: a rustup cargo found first would look for its toolchains
// in the throwaway HOME.
struct Home {
  // home is declared before p because members are initialized in this order and p's initializer
  // reads home.root().
  TempHome home;
  // The canonical form matters because the tests compare this path as text with what the program
  // returns and stores.
  fs::path p = *workspace::canonical_folder(home.root()) / "P";
  Home() { fs::create_directories(p); }
  fs::path registry() const { return home.app_dir() / "artifacts.json"; }
  // Starts from the environment of the throwaway home and replaces PATH only. A PATH of "/a:/b"
  // becomes "/usr/bin:/a:/b"; with no PATH set the result is "/usr/bin:/bin".
  std::map<std::string, std::optional<std::string>> env() const {
    auto env = home.env();
    const char* path = std::getenv("PATH");
    env["PATH"] = std::string("/usr/bin:") + (path != nullptr ? path : "/bin");
    return env;
  }
};

void add_project(HeadlessVelka& velka, const fs::path& path) {
  // ASSERT_TRUE returns from this helper only, so after a failed registration the calling test
  // still runs on and its later checks fail too.
  ASSERT_TRUE(velka.call("project_add", json::Value::object({{"path", path.string()}})).find("ok"));
}

TEST(ArtifactRegistryStart, NoFileIsAnEmptyListAndTheFirstSaveMakesNoBackup) {
  Home h;
  put(h.p / "a.md", "a");
  HeadlessVelka velka(h.env());
  add_project(velka, h.p);
  // Listing before any save answers from an empty list and must not create the file, which the
  // next check confirms.
  EXPECT_EQ(velka.call("artifact_list", json::Value::object({{"project", h.p.string()}})).ok_text(),
            "[]");
  EXPECT_FALSE(fs::exists(h.registry()));
  Line added =
      velka.call("artifact_register",
                 json::Value::object({{"project", h.p.string()}, {"relativePath", "a.md"}}));
  auto a = json::from_text<records::Artifact>(added.ok_text());
  ASSERT_TRUE(a) << added.raw;
  // The reply's record, written again by the library's own writer, must give the file's exact
  // text, so reply and disk cannot differ in any field.
  EXPECT_EQ(slurp(h.registry()), records::artifacts_to_text({*a}));
  // A backup holds the former file, and before this first save there was none to keep. The
  // temporary file must be gone as well.
  EXPECT_FALSE(fs::exists(h.registry().string() + ".bak"));
  EXPECT_FALSE(fs::exists(h.registry().string() + ".tmp"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(ArtifactRegistryStart, DamagedFileFallsBackToTheBackup) {
  Home h;
  // a.md is deliberately not created in this test: the record must be listed even though its file
  // does not exist.
  const records::Artifact kept{"8c4f0c1e-4a4e-4c1a-9a55-1d2b3c4d5e6f", h.p.string(), "a.md",
                               "a.md"};
  put(h.p / "b.md", "b");
  // The array is never closed, so the main file fails to parse and the list has to come from the
  // valid .bak beside it.
  put(h.registry(), "[{kaputt");
  put(h.registry().string() + ".bak", records::artifacts_to_text({kept}));

  HeadlessVelka velka(h.env());
  add_project(velka, h.p);
  Line listed = velka.call("artifact_list", json::Value::object({{"project", h.p.string()}}));
  EXPECT_EQ(listed.ok_text(), "[" + json::to_text(kept) + "]");
  Line added =
      velka.call("artifact_register",
                 json::Value::object({{"project", h.p.string()}, {"relativePath", "b.md"}}));
  auto b = json::from_text<records::Artifact>(added.ok_text());
  ASSERT_TRUE(b) << added.raw;
  // The new record is appended to the list recovered from the backup; had the start begun with an
  // empty list, kept would be lost here.
  EXPECT_EQ(*records::artifacts_from_text(slurp(h.registry())),
            (std::vector<records::Artifact>{kept, *b}));
  // The save turns whatever the main file held into the backup, damaged or not. The good list
  // survives because it is now in the main file.
  EXPECT_EQ(slurp(h.registry().string() + ".bak"), "[{kaputt");
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(ArtifactRegistryStart, DamagedFilesEndTheStart) {
  // The expected texts come from the parser itself, so the test fixes which file's error is
  // reported and not its wording. "[{kaputt" is broken JSON, while "{}" is valid JSON but no list.
  const std::string main_error = records::artifacts_from_text("[{kaputt").error();
  const std::string backup_error = records::artifacts_from_text("{}").error();
  struct Row {
    // nullptr means that no backup file is written at all.
    const char* backup;
    // Without a backup the main file's error is reported; with an unreadable backup, the backup's
    // error takes its place.
    std::string want;
  } rows[] = {{nullptr, main_error}, {"{}", backup_error}};
  for (const Row& row : rows) {
    Home h;
    put(h.registry(), "[{kaputt");
    if (row.backup != nullptr) put(h.registry().string() + ".bak", row.backup);
    HeadlessVelka velka(h.env());
    auto status = velka.close_and_wait();
    // The program has to end by its own exit with code 101, not by a signal, even though no
    // command was sent.
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 101);
    EXPECT_NE(velka.stderr_text().find("Fehler beim Starten der Velka-App: " + row.want),
              std::string::npos)
        << velka.stderr_text();
  }
}

std::string build(HeadlessVelka& velka, const fs::path& project, const std::string& recipe) {
  // A real build on a busy machine may take a while.
  Line line = velka.call("artifact_build",
                         json::Value::object({{"project", project.string()}, {"recipe", recipe}}),
                         "main", std::chrono::minutes(4));
  // Success gets the prefix "ok: " and failure is the bare error text, so one string comparison
  // tells both the outcome and the message.
  if (const json::Value* ok = line.find("ok")) return "ok: " + ok->as_string();
  return line.error();
}

TEST(ArtifactBuild, RealCargoAndNpm) {
  Home h;
  // The dependency table stays empty, so cargo has no crates to fetch for the build.
  const std::string crate =
      "[package]\nname = \"probe\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n";
  put(h.p / "Cargo.toml", crate);
  put(h.p / "src" / "main.rs", "fn main() { println!(\"hallo\"); }\n");
  // package.json is made as a folder here: the node recipe below must report it as absent although
  // the path exists.
  fs::create_directories(h.p / "package.json");
  HeadlessVelka velka(h.env());
  add_project(velka, h.p);

  std::string built = build(velka, h.p, "rust");
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves
  // cargo's own output, which varies, open.
  EXPECT_EQ(built.rfind("ok: Build erfolgreich.\n", 0), 0u) << built;
  EXPECT_TRUE(fs::is_regular_file(h.p / "target" / "debug" / "probe"));

  // A string assigned to an i32 makes rustc report E0308; finding that code in the reply shows
  // that the compiler's output is passed on.
  put(h.p / "src" / "main.rs", "fn main() { let x: i32 = \"a\"; }\n");
  std::string broken = build(velka, h.p, "rust");
  EXPECT_EQ(broken.rfind("Build fehlgeschlagen:\n\n", 0), 0u) << broken;
  EXPECT_NE(broken.find("error[E0308]"), std::string::npos) << broken;

  // Recipe names are matched with their letter case, so "Rust" is unknown although "rust" has just
  // been built.
  EXPECT_EQ(build(velka, h.p, "Rust"), "Unbekannte Build-Vorlage.");
  EXPECT_EQ(build(velka, h.p, "node"), "package.json fehlt in diesem Projekt.");
  // The shell-app recipe looks only in its sub-folder.
  EXPECT_EQ(build(velka, h.p, "desktop"), "Cargo.toml fehlt in diesem Projekt.");
  // The same crate now sits in the sub-folder, and its build must land in that folder's own target
  // directory.
  put(h.p / "src-desktop" / "Cargo.toml", crate);
  put(h.p / "src-desktop" / "src" / "main.rs", "fn main() {}\n");
  std::string app = build(velka, h.p, "desktop");
  EXPECT_EQ(app.rfind("ok: Build erfolgreich.\n", 0), 0u) << app;
  EXPECT_TRUE(fs::is_regular_file(h.p / "src-desktop" / "target" / "debug" / "probe"));

  // The empty folder has to go first, since a file cannot be written at a path that a folder
  // occupies.
  fs::remove(h.p / "package.json");
  put(h.p / "package.json",
      R"({"name":"probe","version":"1.0.0","scripts":{"build":"node -e \"console.log('gebaut')\""}})");
  std::string npm = build(velka, h.p, "node");
  EXPECT_EQ(npm.rfind("ok: Build erfolgreich.\n", 0), 0u) << npm;
  // The newlines on both sides matter: npm also echoes the script's command, which contains the
  // word, so only a line of its own proves that the script ran.
  EXPECT_NE(npm.find("\ngebaut\n"), std::string::npos) << npm;

  // This folder was neither created nor registered; the answer is the registration error, not one
  // about Cargo.toml.
  EXPECT_EQ(build(velka, h.home.root() / "elsewhere", "rust"),
            "Projekt ist nicht in Velka registriert.");
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka::artifacts
