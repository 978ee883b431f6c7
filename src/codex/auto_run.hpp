#pragma once
// The auto-run switches per project (auto-run.json) and the Codex threads whose
// permissions still have to be reset (codex-auto-run-pending.json), both in
// the active data folder. A store that failed to load keeps the message and
// answers every later read or write with it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "records/auto_run.hpp"

namespace velka::codex {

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

}  // namespace velka::codex
