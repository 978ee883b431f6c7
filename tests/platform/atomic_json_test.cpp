// Whole-file replacement of the JSON registries: file names per variant, the
// backup that each save leaves, what a failed save leaves, and the reader's
// fall-back to the backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/atomic_json.hpp"
#include "support/temp_home.hpp"

namespace velka::platform {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// The order of directory_iterator is unspecified, so the names are sorted to allow comparison with
// a fixed list. The whole folder is listed, so a temporary file left behind by a save makes the
// comparison fail.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicJson, NamesBesideTheTarget) {
  struct Row {
    AtomicWrite variant;
    const char* target;
    const char* temp;
    const char* backup;  // nullptr: none
  } rows[] = {
      {AtomicWrite::kMovedBackup, "/d/projects.json", "/d/projects.json.tmp",
       "/d/projects.json.bak"},
      {AtomicWrite::kCopiedBackup, "/d/profiles.json", "/d/profiles.tmp", "/d/profiles.bak"},
      {AtomicWrite::kStartupRewrite, "/d/profiles.json", "/d/profiles.startup.tmp", nullptr},
      {AtomicWrite::kNoBackup, "/d/speech.json", "/d/speech.json.tmp", nullptr},
  };
  for (const Row& row : rows) {
    // Some variants append to the full name and others replace the extension: kMovedBackup turns
    // projects.json into projects.json.tmp, while kCopiedBackup turns profiles.json into
    // profiles.tmp. Files already on disk depend on these names.
    EXPECT_EQ(atomic_temp_path(row.target, row.variant), fs::path(row.temp));
    auto backup = atomic_backup_path(row.target, row.variant);
    if (row.backup == nullptr) {
      EXPECT_FALSE(backup) << row.target;
    } else {
      EXPECT_EQ(backup, fs::path(row.backup));
    }
  }
}

// A first save has nothing to replace and so leaves no backup in any variant. Only the second one
// shows whether a variant keeps the old content.
TEST(AtomicJson, EachVariantLeavesItsFiles) {
  struct Row {
    AtomicWrite variant;
    const char* file;
    // Both lists must be written in sorted order, as names_in returns them: profiles.bak stands
    // before profiles.json because 'b' sorts before 'j'.
    std::vector<std::string> after_first;   // folder listing after the first save
    std::vector<std::string> after_second;  // and after the second
    const char* backup;                     // its content after the second save
  } rows[] = {
      {AtomicWrite::kMovedBackup,
       "projects.json",
       {"projects.json"},
       {"projects.json", "projects.json.bak"},
       "projects.json.bak"},
      {AtomicWrite::kCopiedBackup,
       "profiles.json",
       {"profiles.json"},
       {"profiles.bak", "profiles.json"},
       "profiles.bak"},
      {AtomicWrite::kStartupRewrite,
       "profiles.json",
       {"profiles.json"},
       {"profiles.json"},
       nullptr},
      {AtomicWrite::kNoBackup, "speech.json", {"speech.json"}, {"speech.json"}, nullptr},
  };
  for (const Row& row : rows) {
    // A new folder for each row, since two variants use the same target name and would otherwise
    // see each other's files.
    testing::TempHome dir;
    fs::path target = dir.root() / row.file;
    ASSERT_TRUE(write_atomic(target, "[1]", row.variant));
    EXPECT_EQ(names_in(dir.root()), row.after_first) << row.file;
    ASSERT_TRUE(write_atomic(target, "[2]", row.variant));
    EXPECT_EQ(names_in(dir.root()), row.after_second) << row.file;
    EXPECT_EQ(slurp(target), "[2]");
    if (row.backup) {
      EXPECT_EQ(slurp(dir.root() / row.backup), "[1]") << row.file;
    }
  }
}

// Only one generation is kept. After the second save the backup holds "[1]"; the third moves "[2]"
// over it, and "[1]" is gone.
TEST(AtomicJson, MovedBackupHoldsTheContentBeforeTheLastSave) {
  testing::TempHome dir;
  fs::path target = dir.root() / "mcp-servers.json";
  for (const char* content : {"[1]", "[2]", "[3]"}) {
    ASSERT_TRUE(write_atomic(target, content, AtomicWrite::kMovedBackup));
  }
  EXPECT_EQ(slurp(target), "[3]");
  EXPECT_EQ(slurp(dir.root() / "mcp-servers.json.bak"), "[2]");
  EXPECT_EQ(names_in(dir.root()),
            (std::vector<std::string>{"mcp-servers.json", "mcp-servers.json.bak"}));
}

TEST(AtomicJson, CopiedBackupIsAByteCopyOfTheReplacedFile) {
  testing::TempHome dir;
  fs::path target = dir.root() / "profiles.json";
  const std::string odd = "{ \"active\" :\t\"x\" }\n\n";  // not as the writer would write it
  // The target is put there directly instead of being saved, so its odd spacing can only reach the
  // backup if the bytes are copied without parsing. The older backup has to give way to it.
  put(target, odd);
  put(dir.root() / "profiles.bak", "older backup");
  ASSERT_TRUE(write_atomic(target, "{}", AtomicWrite::kCopiedBackup));
  EXPECT_EQ(slurp(dir.root() / "profiles.bak"), odd);
  EXPECT_EQ(slurp(target), "{}");
}

TEST(AtomicJson, FailedWriteOfTheTemporaryFileLeavesTargetAndBackup) {
  for (AtomicWrite variant : {AtomicWrite::kMovedBackup, AtomicWrite::kCopiedBackup,
                              AtomicWrite::kStartupRewrite, AtomicWrite::kNoBackup}) {
    testing::TempHome dir;
    fs::path target = dir.root() / "profiles.json";
    put(target, "old");
    // A folder in the place of the temporary file makes opening it for writing fail with EISDIR,
    // which is 21 on Linux. Unlike a write-protected folder, this also works when the tests run as
    // root.
    fs::create_directory(atomic_temp_path(target, variant));
    auto written = write_atomic(target, "new", variant);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Is a directory (os error 21)");
    EXPECT_EQ(slurp(target), "old");
    // No backup existed beforehand, so finding one here would mean that the old file was moved or
    // copied before the new content was safely written. The temporary file has to come first.
    if (auto backup = atomic_backup_path(target, variant)) {
      EXPECT_FALSE(fs::exists(*backup));
    }
  }
}

TEST(AtomicJson, ReadFallsBackToTheBackup) {
  // A typed null pointer, so that the table reads clearly: this file is not created in that row.
  constexpr const char* missing = nullptr;
  struct Row {
    const char* target;  // nullptr: no such file
    const char* backup;
    const char* taken;  // the text parsed last, "" when none
    // The message expected for each file, null when that file gave no error. A file that is absent
    // gives none, so a missing target with a bad backup reports only the backup.
    const char* target_error;
    const char* backup_error;
    // Tells whether any text was accepted. With both files missing the outcome is a success
    // holding false, which lets a caller tell a first start from damaged data.
    bool read;
  } rows[] = {
      {missing, missing, "", nullptr, nullptr, false},
      {"good:t", missing, "good:t", nullptr, nullptr, true},
      {"good:t", "good:b", "good:t", nullptr, nullptr, true},
      {"bad:t", "good:b", "good:b", nullptr, nullptr, true},
      {missing, "good:b", "good:b", nullptr, nullptr, true},
      {missing, "bad:b", "", nullptr, "bad:b", false},
      {"bad:t", missing, "", "bad:t", nullptr, false},
      {"bad:t", "bad:b", "", "bad:t", "bad:b", false},
  };
  for (const Row& row : rows) {
    testing::TempHome dir;
    fs::path target = dir.root() / "artifacts.json";
    if (row.target) put(target, row.target);
    if (row.backup) put(dir.root() / "artifacts.json.bak", row.backup);
    std::string taken;
    // The parser decides what counts as damaged: it refuses text beginning with "bad" and sets
    // taken only when it accepts. A good target therefore leaves "good:t", and a second call for
    // the backup would show as "good:b".
    auto outcome = read_with_backup(target, [&](std::string_view text) -> Result<void> {
      if (text.starts_with("bad")) return fail(std::string(text));
      taken = std::string(text);
      return {};
    });
    std::string label =
        std::string(row.target ? row.target : "-") + "/" + (row.backup ? row.backup : "-");
    EXPECT_EQ(taken, row.taken) << label;
    if (row.target_error || row.backup_error) {
      ASSERT_FALSE(outcome) << label;
      // The errors are optional. Replacing an absent one with "none" on both sides lets a single
      // comparison cover both a wrong message and an unexpected one.
      EXPECT_EQ(outcome.error().target.value_or("none"),
                row.target_error ? row.target_error : "none")
          << label;
      EXPECT_EQ(outcome.error().backup.value_or("none"),
                row.backup_error ? row.backup_error : "none")
          << label;
    } else {
      ASSERT_TRUE(outcome) << label;
      EXPECT_EQ(*outcome, row.read) << label;
    }
    // The reader never repairs the target.
    if (row.target) {
      EXPECT_EQ(slurp(target), row.target) << label;
    }
  }
}

TEST(AtomicJson, UnreadableTargetCountsAsDamaged) {
  testing::TempHome dir;
  fs::path target = dir.root() / "ssh-profiles.json";
  fs::create_directory(target);
  // This parser accepts everything, so the failure can only come from reading the target. No
  // backup exists, hence its error stays empty.
  auto outcome = read_with_backup(target, [](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().target, "Is a directory (os error 21)");
  EXPECT_FALSE(outcome.error().backup);
}

TEST(AtomicJson, SaveAfterADamagedTargetMovesTheDamageToTheBackup) {
  testing::TempHome dir;
  fs::path target = dir.root() / "projects.json";
  put(target, "{kaputt");
  put(dir.root() / "projects.json.bak", "[]");
  // The save does not look at the content it moves aside. The good "[]" in the backup is
  // overwritten by the damaged text, and from then on the new target is the only readable copy.
  ASSERT_TRUE(write_atomic(target, "[1]", AtomicWrite::kMovedBackup));
  EXPECT_EQ(slurp(target), "[1]");
  EXPECT_EQ(slurp(dir.root() / "projects.json.bak"), "{kaputt");
}

}  // namespace
}  // namespace velka::platform
