#include "codex/auto_run.hpp"

#include <sys/stat.h>

#include "common/diag.hpp"
#include "platform/files.hpp"

namespace velka::codex {

namespace fs = std::filesystem;

namespace {

// Reads the file's text; nullopt when its metadata cannot be read (above all
// when it does not exist).
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  auto text = platform::read_file(path);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<std::shared_ptr<AutoRunStore>> load_auto_run_store(const fs::path& path) {
  auto store = std::make_shared<AutoRunStore>();
  store->path = path;
  auto text = VELKA_TRY(read_if_present(path));
  if (!text) return store;
  auto map = records::auto_run_from_text(*text);
  if (!map) return fail("Auto-Run-Einstellungen sind beschädigt: " + map.error());
  *store->switches.lock_ignoring_poison() = std::move(*map);
  return store;
}

Result<std::shared_ptr<ResetJournal>> load_reset_journal(const fs::path& path) {
  auto journal = std::make_shared<ResetJournal>();
  journal->path = path;
  auto text = VELKA_TRY(read_if_present(path));
  if (!text) return journal;
  auto map = records::pending_from_text(*text);
  if (!map) return fail("Codex-Rücksetzliste ist beschädigt: " + map.error());
  *journal->entries.lock_ignoring_poison() = std::move(*map);
  return journal;
}

std::shared_ptr<AutoRunStore> empty_auto_run_store_on_load_error(const fs::path& path,
                                                                 const std::string& message) {
  write_stderr_line("Velka: " + message);
  auto store = std::make_shared<AutoRunStore>();
  store->path = path;
  store->load_error = message;
  return store;
}

std::shared_ptr<ResetJournal> empty_reset_journal_on_load_error(const fs::path& path,
                                                                const std::string& message) {
  write_stderr_line("Velka: " + message);
  auto journal = std::make_shared<ResetJournal>();
  journal->path = path;
  journal->load_error = message;
  return journal;
}

}  // namespace velka::codex
