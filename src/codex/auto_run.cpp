/*
 * Keeps two small files with their copies in memory: the auto-run switches per project and the
 * journal of Codex threads whose reset is still pending. Every change is made on a copy, written
 * through a temporary file and taken over in memory only after the write succeeded, so file and
 * memory do not drift apart on a failed write. A store whose file could not be loaded carries the
 * error text and refuses reads and changes alike. Switching Codex on must first pass the journal
 * and the requirements reported by the app server.
 */
#include "codex/auto_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "codex/codex_auto_run.hpp"
#include "codex/codex_service.hpp"
#include "common/diag.hpp"
#include "common/ids.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "workspace/workspace.hpp"

namespace velka::codex {

namespace fs = std::filesystem;

namespace {

// Reads the file's text; nullopt when its metadata cannot be read (above all
// when it does not exist).
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  struct stat st {};
  // A missing file is no error: the loaders then start with an empty map.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  auto text = platform::read_file(path);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Writes the bytes to the open file, flushes them to disk and closes it; the
// system's text of the first failure.
Result<void> write_synced_and_close(int fd, std::string_view bytes) {
  // The error text is taken before the close, which may overwrite errno.
  auto failed = [fd] {
    std::string error = platform::last_os_error_text();
    ::close(fd);
    return fail(error);
  };
  if (auto written = platform::write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  // Flushed before the later rename, so that after a crash the final name does not point to
  // content that never reached the disk.
  if (::fsync(fd) != 0) return failed();
  // The descriptor is not closed a second time on failure, since its number may already belong to
  // another file.
  if (::close(fd) != 0) return fail(platform::last_os_error_text());
  return {};
}

// Writes the bytes to a new hidden file of a random name beside `path`,
// flushes it to disk and renames it over `path`; no backup. A failed write or
// rename deletes the temporary file, which this call created.
Result<void> replace_through_temp(const fs::path& path, std::string_view prefix,
                                  std::string_view no_folder_text, std::string_view bytes) {
  fs::path folder = path.parent_path();
  // A bare file name such as "a.json" has an empty parent path and is refused here.
  if (folder.empty()) return fail(std::string(no_folder_text));
  VELKA_TRY(platform::create_dirs(folder));
  // In the same folder as the target, because a rename replaces a file in one step only within one
  // file system.
  fs::path temp = folder / (std::string(prefix) + uuid_v4() + ".tmp");
  // A new file only: a name that exists already is not ours to overwrite or
  // delete.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(platform::last_os_error_text());
  if (auto written = write_synced_and_close(fd, bytes); !written) {
    (void)platform::remove_file(temp);
    return written;
  }
  if (auto renamed = platform::rename_file(temp, path); !renamed) {
    (void)platform::remove_file(temp);
    return renamed;
  }
  return {};
}

// Changes a copy of the map, writes it, and takes it over only when the
// write succeeded.
template <class Change>
Result<void> change_journal(ResetJournal& journal, Change change) {
  // A change on top of a failed load would replace the unreadable file with a nearly empty one.
  if (journal.load_error) return fail(*journal.load_error);
  // Held until the file is written, so two changes cannot start from the same old map and lose one
  // of them.
  auto entries = VELKA_TRY(journal.entries.lock());
  records::PendingMap copy = *entries;
  change(copy);
  VELKA_TRY(save_reset_journal(journal.path, copy));
  *entries = std::move(copy);
  return {};
}

}  // namespace

Result<void> save_reset_journal(const fs::path& path, const records::PendingMap& entries) {
  return replace_through_temp(path, ".codex-auto-run-", "Codex-Rücksetzpfad ohne Verzeichnis",
                              records::pending_to_text(entries));
}

Result<void> reset_journal_add(ResetJournal& journal, std::string_view thread_id,
                               std::string_view cwd) {
  return change_journal(journal, [&](records::PendingMap& map) {
    // A thread already in the journal gets the new folder; it never has two entries.
    map.insert_or_assign(std::string(thread_id), records::Pending{std::string(cwd)});
  });
}

Result<void> reset_journal_remove(ResetJournal& journal, std::string_view thread_id) {
  return change_journal(journal, [&](records::PendingMap& map) {
    // Removing an unknown thread succeeds, though the file is still rewritten.
    if (auto it = map.find(thread_id); it != map.end()) map.erase(it);
  });
}

Result<std::vector<JournalEntry>> reset_journal_entries(ResetJournal& journal) {
  if (journal.load_error) return fail(*journal.load_error);
  auto entries = VELKA_TRY(journal.entries.lock());
  std::vector<JournalEntry> list;
  list.reserve(entries->size());
  // Copied out, so that callers can work through the list without holding the journal's lock.
  for (const auto& [thread_id, pending] : *entries) list.push_back({thread_id, pending.cwd});
  return list;
}

Result<bool> reset_journal_contains(ResetJournal& journal, std::string_view thread_id) {
  // A journal that failed to load gives an error here, not the answer false.
  auto entries = VELKA_TRY(reset_journal_entries(journal));
  for (const auto& entry : entries) {
    if (entry.thread_id == thread_id) return true;
  }
  return false;
}

Result<std::shared_ptr<AutoRunStore>> load_auto_run_store(const fs::path& path) {
  auto store = std::make_shared<AutoRunStore>();
  store->path = path;
  auto text = VELKA_TRY(read_if_present(path));
  if (!text) return store;
  auto map = records::auto_run_from_text(*text);
  // Damaged text is reported instead of being treated as empty, which would silently drop the
  // saved switches.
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
  // The message is also kept in load_error, so later calls fail with the same text that is printed
  // here.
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

Result<void> save_auto_run_file(const fs::path& path, const records::AutoRunMap& switches) {
  return replace_through_temp(path, ".auto-run-", "Auto-Run-Pfad ohne Verzeichnis",
                              records::auto_run_to_text(switches));
}

Result<records::ProviderFlags> auto_run_get(AutoRunStore& store, workspace::Workspace& workspace,
                                            std::string_view cwd) {
  if (store.load_error) return fail(*store.load_error);
  std::string project = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  auto switches = VELKA_TRY(store.switches.lock());
  auto it = switches->find(project);
  // A project without an entry gets the default flags and is not added to the map.
  return it != switches->end() ? it->second : records::ProviderFlags{};
}

Result<void> save_auto_run_store(AutoRunStore& store, workspace::Workspace& workspace,
                                 std::string_view cwd, records::Provider provider, bool enabled) {
  if (store.load_error) return fail(*store.load_error);
  std::string project = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  auto switches = VELKA_TRY(store.switches.lock());
  records::AutoRunMap copy = *switches;
  // Creates the entry with default flags if the project is new; the other provider's flag keeps
  // its value.
  records::flag_of(copy[project], provider) = enabled;
  VELKA_TRY(save_auto_run_file(store.path, copy));
  *switches = std::move(copy);
  return {};
}

Result<bool> reset_pending_for_project(ResetJournal& journal, std::string_view project) {
  for (const JournalEntry& entry : VELKA_TRY(reset_journal_entries(journal))) {
    // Compared as paths and not as map keys, because the journal is keyed by thread and several
    // threads may share a folder.
    if (workspace::same_path(entry.cwd, project)) return true;
  }
  return false;
}

Result<records::ProviderFlags> auto_run_set(shell::App& app, AutoRunStore& store,
                                            workspace::Workspace& workspace, ResetJournal& journal,
                                            CodexService& service, std::string_view cwd,
                                            records::Provider provider, bool enabled) {
  // Only switching Codex on is checked. Switching it off, or changing another provider, needs
  // neither the journal nor an app server.
  if (provider == records::Provider::kCodex && enabled) {
    std::string project = VELKA_TRY(workspace::resolve_project(workspace, cwd));
    // A journal that could not be loaded counts as a pending reset, since nobody can tell which
    // projects it named.
    if (journal.load_error || VELKA_TRY(reset_pending_for_project(journal, project))) {
      return fail(std::string(kResetPendingText));
    }
    auto connection = VELKA_TRY(codex_connection(service, app));
    // If the requirements cannot be read, the call fails and the switch stays as it was.
    json::Value requirements = VELKA_TRY(read_config_requirements(*connection));
    if (!auto_run_allowed(requirements)) return fail(std::string(kRequirementsForbidText));
  }
  VELKA_TRY(save_auto_run_store(store, workspace, cwd, provider, enabled));
  // Read back from the store, so the answer holds the project's flags for every provider, not just
  // the one changed.
  return auto_run_get(store, workspace, cwd);
}

}  // namespace velka::codex
