// The reset journal codex-auto-run-pending.json: its file form, its changes
// and what a failed write or a damaged file leaves behind.
#include <gtest/gtest.h>

#include <fstream>

#include "codex/auto_run.hpp"
#include "platform/files.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using codex::JournalEntry;

// A file that cannot be read yields "(missing)", so a failed comparison prints that word instead
// of reading an empty result.
std::string read(const fs::path& path) {
  return platform::read_file(path).value_or("(missing)");
}

// Looks only at direct entries of the folder, and the iterator throws if the folder does not
// exist.
std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

// Uses EXPECT because ASSERT macros return without a value and so only compile in void functions.
// The error text is evaluated only when the expectation fails, so error() is not asked of a
// successful load. A failed load yields null.
std::shared_ptr<codex::ResetJournal> load(const fs::path& path) {
  auto journal = codex::load_reset_journal(path);
  EXPECT_TRUE(journal) << journal.error();
  return journal ? *journal : nullptr;
}

// Walks one journal through add, replace and remove, and compares the file text or a second load
// with memory after the changes.
TEST(ResetJournal, ChangesRewriteTheWholeFile) {
  testing::TempHome home;
  const fs::path path = home.root() / "data" / "codex-auto-run-pending.json";
  auto journal = load(path);
  EXPECT_FALSE(fs::exists(path)) << "loading a missing journal creates nothing";

  ASSERT_TRUE(codex::reset_journal_add(*journal, "t1", "/tmp/w/App"));
  EXPECT_EQ(read(path), "{\n  \"t1\": {\n    \"cwd\": \"/tmp/w/App\"\n  }\n}\n");
  ASSERT_TRUE(codex::reset_journal_add(*journal, "t0", "C:\\Ä \"q\""));
  // A second add for t1 replaces its folder rather than adding an entry.
  ASSERT_TRUE(codex::reset_journal_add(*journal, "t1", "/tmp/w/Other"));
  // t1 was added before t0 but is listed after it: entries come in the order of their ids, not of
  // insertion.
  EXPECT_EQ(*codex::reset_journal_entries(*journal),
            (std::vector<JournalEntry>{{"t0", "C:\\Ä \"q\""}, {"t1", "/tmp/w/Other"}}));
  // The second load parses the file afresh, so the backslash, the quotes and the umlaut must
  // survive writing and reading. Each side locks its own journal, so holding both guards in one
  // expression cannot deadlock.
  EXPECT_EQ(*load(path)->entries.lock_ignoring_poison(), *journal->entries.lock_ignoring_poison())
      << "the file holds what memory holds";
  EXPECT_TRUE(*codex::reset_journal_contains(*journal, "t0"));
  // "t" begins both stored ids, so this fails if the lookup matched prefixes.
  EXPECT_FALSE(*codex::reset_journal_contains(*journal, "t"));

  // Taking out the last entry leaves an empty object in the file; the file itself stays.
  ASSERT_TRUE(codex::reset_journal_remove(*journal, "t0"));
  ASSERT_TRUE(codex::reset_journal_remove(*journal, "t1"));
  EXPECT_EQ(read(path), "{}\n");
  // Deleted by hand, so the text read below can only come from the removal that follows.
  fs::remove(path);
  ASSERT_TRUE(codex::reset_journal_remove(*journal, "absent"));
  EXPECT_EQ(read(path), "{}\n") << "removing an absent thread writes the file all the same";
  EXPECT_TRUE(temp_files(path.parent_path()).empty());
  // The mask keeps the nine permission bits and drops set-id and sticky bits; what remains must be
  // exactly 0600.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The rows are a wrong top-level type, a number where the folder text belongs, and an object whose
// last brace is absent. The load error is handed on to a substitute journal, which must answer it
// unchanged from all four operations.
TEST(ResetJournal, DamagedFileLocksEveryOperationAndStaysAsItIs) {
  testing::TempHome home;
  const fs::path path = home.root() / "codex-auto-run-pending.json";
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {"[]", "Codex-Rücksetzliste ist beschädigt: "},
      {R"({"t1":{"cwd":1}})", "Codex-Rücksetzliste ist beschädigt: "},
      {R"({"t1":{"cwd":"/a"})", "Codex-Rücksetzliste ist beschädigt: "},
  };
  for (const Row& row : rows) {
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // load. Opening it also truncates the previous row's text.
    std::ofstream(path) << row.text;
    auto loaded = codex::load_reset_journal(path);
    ASSERT_FALSE(loaded) << row.text;
    EXPECT_TRUE(loaded.error().starts_with(row.error)) << loaded.error();
    EXPECT_GT(loaded.error().size(), std::string_view(row.error).size())
        << "with the reader's text";
    auto journal = codex::empty_reset_journal_on_load_error(path, loaded.error());
    EXPECT_EQ(codex::reset_journal_entries(*journal).error(), loaded.error());
    EXPECT_EQ(codex::reset_journal_contains(*journal, "t1").error(), loaded.error());
    EXPECT_EQ(codex::reset_journal_add(*journal, "t1", "/a").error(), loaded.error());
    EXPECT_EQ(codex::reset_journal_remove(*journal, "t1").error(), loaded.error());
    // The refused add and remove must not have rewritten the file, or the damaged content would be
    // lost.
    EXPECT_EQ(read(path), row.text);
  }
}

// One journal is pointed at three unusable paths in turn. Its entries are checked after the first
// two failures, so an add that changed memory before a successful write would show up.
TEST(ResetJournal, FailedWriteKeepsFileAndMemory) {
  testing::TempHome home;
  // The target is a folder: the rename fails after the temporary file was
  // written.
  const fs::path folder_target = home.root() / "journal-is-a-folder";
  // Creating the inner folder creates the target as well and makes it non-empty.
  fs::create_directories(folder_target / "inside");
  auto journal = std::make_shared<codex::ResetJournal>();
  journal->path = folder_target;
  auto failed = codex::reset_journal_add(*journal, "t1", "/a");
  ASSERT_FALSE(failed);
  // Only the marker of a system error is compared, not its number or wording.
  EXPECT_NE(failed.error().find("(os error"), std::string::npos) << failed.error();
  EXPECT_TRUE(codex::reset_journal_entries(*journal)->empty());
  EXPECT_TRUE(temp_files(home.root()).empty()) << "the temporary file is deleted";

  // The folder cannot be made: a file stands where it should be.
  std::ofstream(home.root() / "plain") << "x";
  journal->path = home.root() / "plain" / "codex-auto-run-pending.json";
  auto no_folder = codex::reset_journal_add(*journal, "t1", "/a");
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().find("(os error"), std::string::npos) << no_folder.error();
  EXPECT_TRUE(codex::reset_journal_entries(*journal)->empty());

  // A bare file name has an empty parent path, which is answered with a fixed text instead of a
  // system error.
  journal->path = "codex-auto-run-pending.json";
  EXPECT_EQ(codex::reset_journal_add(*journal, "t1", "/a").error(),
            "Codex-Rücksetzpfad ohne Verzeichnis");
}

TEST(ResetJournal, PoisonedLockAnswersItsText) {
  testing::TempHome home;
  auto journal = load(home.root() / "j.json");
  try {
    // The guard is destroyed while the exception unwinds the block, and that poisons the lock. A
    // guard taken with lock_ignoring_poison poisons it just the same.
    auto guard = journal->entries.lock_ignoring_poison();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(codex::reset_journal_entries(*journal).error(), kPoisonedLockText);
  EXPECT_EQ(codex::reset_journal_add(*journal, "t", "/").error(), kPoisonedLockText);
  // The refused add must stop before it writes, so no file appears.
  EXPECT_FALSE(fs::exists(home.root() / "j.json"));
}

}  // namespace
}  // namespace velka
