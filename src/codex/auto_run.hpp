#pragma once
// The auto-run switches per project (auto-run.json) and the Codex threads whose
// permissions still have to be reset (codex-auto-run-pending.json), both in
// the active data folder. A store that failed to load keeps the message and
// answers every later read or write with it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "records/auto_run.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::codex {

struct CodexService;

struct AutoRunStore {
  std::filesystem::path path;
  std::optional<std::string> load_error;
  PoisonMutex<records::AutoRunMap> switches;
};

struct ResetJournal {
  std::filesystem::path path;
  std::optional<std::string> load_error;
  PoisonMutex<records::PendingMap> entries;
};

// A missing file gives an empty store; an unreadable one the system's text; a
// damaged one "Auto-Run-Einstellungen sind beschädigt: <detail>".
Result<std::shared_ptr<AutoRunStore>> load_auto_run_store(const std::filesystem::path& path);
// The same for the journal ("Codex-Rücksetzliste ist beschädigt: <detail>").
Result<std::shared_ptr<ResetJournal>> load_reset_journal(const std::filesystem::path& path);

// Writes "Velka: <message>" to the error stream and gives an empty store that
// keeps the message as its load error.
std::shared_ptr<AutoRunStore> empty_auto_run_store_on_load_error(const std::filesystem::path& path,
                                                                 const std::string& message);
std::shared_ptr<ResetJournal> empty_reset_journal_on_load_error(const std::filesystem::path& path,
                                                                const std::string& message);

// One thread whose permissions still have to be reset, and its project.
struct JournalEntry {
  std::string thread_id;
  std::string cwd;

  bool operator==(const JournalEntry&) const = default;
};

// The journal's changes hold its lock through the whole file write, so file
// and memory never disagree; a failed write leaves both as they were. While a
// load error is set every operation fails with its text.
Result<void> reset_journal_add(ResetJournal& journal, std::string_view thread_id,
                               std::string_view cwd);
Result<void> reset_journal_remove(ResetJournal& journal, std::string_view thread_id);
// The entries in ascending order of thread ids.
Result<std::vector<JournalEntry>> reset_journal_entries(ResetJournal& journal);
Result<bool> reset_journal_contains(ResetJournal& journal, std::string_view thread_id);

// Writes the whole journal to a hidden temporary file of a random name in the
// same folder, flushes it to disk and renames it over `path`; no backup.
Result<void> save_reset_journal(const std::filesystem::path& path,
                                const records::PendingMap& entries);

// Writes the whole switch map as auto-run.json through a hidden temporary file
// of a random name in the same folder, flushed to disk; no backup.
Result<void> save_auto_run_file(const std::filesystem::path& path,
                                const records::AutoRunMap& switches);

// The project's switches; three false flags for a project never switched.
// A store with a load error answers it before anything else.
Result<records::ProviderFlags> auto_run_get(AutoRunStore& store, workspace::Workspace& workspace,
                                            std::string_view cwd);

// Sets one switch of the project and writes the file, under the store's lock
// from the copy to the rename; memory changes only when the file did.
Result<void> save_auto_run_store(AutoRunStore& store, workspace::Workspace& workspace,
                                 std::string_view cwd, records::Provider provider, bool enabled);

// Command `auto_run_set`. Switching Codex on first checks that no permission
// reset of the project is pending and that the Codex administrator
// requirements allow auto-run; every other change is taken at once.
Result<records::ProviderFlags> auto_run_set(shell::App& app, AutoRunStore& store,
                                            workspace::Workspace& workspace, ResetJournal& journal,
                                            CodexService& service, std::string_view cwd,
                                            records::Provider provider, bool enabled);

// Whether the journal holds a thread of the project (by the registry's path
// comparison).
Result<bool> reset_pending_for_project(ResetJournal& journal, std::string_view project);

}  // namespace velka::codex
