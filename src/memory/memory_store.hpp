#pragma once
// memory.sqlite: short facts every agent should know, personal ones and ones
// of a single project, behind one connection under a lock.
//
// The agents' bridge processes open the same file by its path while the
// program runs, so its layout is a contract with them: the store creates it
// exactly once and sets no pragma of its own beyond the busy wait (no journal
// mode, no foreign keys) that could surprise the other writers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "platform/sqlite.hpp"
#include "records/memory_wake_replies.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::memory {

struct MemoryStore {
  explicit MemoryStore(platform::SqliteConnection connection) : db(std::move(connection)) {}
  // Held from an operation's first statement to its last.
  PoisonMutex<platform::SqliteConnection> db;
};

// How long a statement waits for another process's lock on the file.
inline constexpr std::chrono::milliseconds kMemoryBusyTimeout{5000};
// The only layout version this program writes and reads.
inline constexpr int64_t kMemorySchemaVersion = 1;
// The source of entries the user writes in the memory panel.
inline constexpr const char* kUserSource = "Nutzer in Velka";

inline constexpr const char* kNotFoundText = "Erinnerung wurde in diesem Projekt nicht gefunden.";
inline constexpr const char* kTextLengthText = "Erinnerung muss 1–2000 Zeichen lang sein.";
inline constexpr const char* kSourceLengthText = "Quelle muss 1–300 Zeichen lang sein.";
inline constexpr const char* kScopeMismatchText =
    "Geltungsbereich und Projekt passen nicht zusammen.";

// The columns every read of entries selects, in the order
// memory_entry_from_row reads them.
inline constexpr const char* kEntryColumns =
    "id, scope, project, text, source, status, created_at, updated_at";

// Opens (creating when missing) the database at `path` and creates its layout
// in a file at version 0, after copying a file that existed before to
// memory.sqlite.bak. A newer version is refused with
// "Gedächtnisdatenbank hat unbekannte Version {v}.".
Result<std::shared_ptr<MemoryStore>> open_memory_store(const std::filesystem::path& path);

// `project` is a folder text as resolve_project answers it, or none. With none
// only personal entries are found; with a project, personal entries and that
// project's own.
Result<records::MemoryEntry> insert_memory(MemoryStore& store, std::string_view scope,
                                           const std::optional<std::string>& project,
                                           std::string_view text, std::string_view source);
// Changes the text (trimmed) and the time of an active entry; nothing else.
Result<records::MemoryEntry> edit_memory(MemoryStore& store,
                                         const std::optional<std::string>& project, int64_t id,
                                         std::string_view text);
// At most 200 active entries, the newest change first, the higher id first
// among equal times.
Result<std::vector<records::MemoryEntry>> list_memories(MemoryStore& store,
                                                        const std::optional<std::string>& project);
// Removes the row whatever its status.
Result<void> delete_memory(MemoryStore& store, int64_t id,
                           const std::optional<std::string>& project);

// Reads one entry by id on a connection the caller already holds locked.
Result<records::MemoryEntry> get_memory_entry(platform::SqliteConnection& db, int64_t id,
                                              const std::optional<std::string>& project);
// The row of a statement that selected kEntryColumns.
Result<records::MemoryEntry> memory_entry_from_row(const platform::SqliteStatement& row);

// The current time in whole Unix seconds; 0 for a clock before 1970.
int64_t memory_now();

// The commands of the memory panel. A given `cwd` must name a known project,
// also for a personal entry.
Result<records::MemoryEntry> memory_add(workspace::Workspace& workspace, MemoryStore& store,
                                        const std::optional<std::string>& cwd,
                                        std::string_view scope, std::string_view text);
Result<records::MemoryEntry> memory_edit(workspace::Workspace& workspace, MemoryStore& store,
                                         const std::optional<std::string>& cwd, int64_t id,
                                         std::string_view text);
Result<std::vector<records::MemoryEntry>> memory_list(workspace::Workspace& workspace,
                                                      MemoryStore& store,
                                                      const std::optional<std::string>& cwd);
Result<void> memory_delete(workspace::Workspace& workspace, MemoryStore& store,
                           const std::optional<std::string>& cwd, int64_t id);

}  // namespace velka::memory
