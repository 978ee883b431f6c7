#pragma once
// Synced memories: short facts for the harness agent, personal ones (for
// every project) and ones of a single project, kept in harness.sqlite. Every
// local change stores its row and one sync event in the same transaction.
//
// The store operations take the open connection and expect the caller to hold
// the `db` lock of HarnessService; the command bodies take it themselves.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/sqlite.hpp"
#include "records/synced_memory.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::harness {

struct HarnessService;

// The source of memories written here.
inline constexpr const char* kMemorySourceUser = "Nutzer in Velka";

// The text trimmed of white space, when it then holds 1 to 2000 characters;
// else "Erinnerung muss 1–2000 Zeichen lang sein.".
Result<std::string> validate_memory_text(std::string_view text);

// The live memories that apply to the project (all personal ones and the
// project's own; the personal ones alone without a project), the most
// recently added first, at most 200.
Result<std::vector<records::SyncedMemory>> list_harness_memories(
    platform::SqliteConnection& db, const std::optional<std::string>& project_id);

// Edits the memory's text, or deletes it when `text` is none, as a change
// made from `project_id`; the version grows by one and the change is queued.
Result<void> update_harness_memory(platform::SqliteConnection& db, std::string_view id,
                                   const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& text);

// The memory block of a harness prompt within `budget` characters: a header
// line, one line "- text" per memory that still fits, the closing marker;
// none when no memory fits.
Result<std::optional<std::string>> harness_memory_block(
    platform::SqliteConnection& db, const std::optional<std::string>& project_id,
    std::size_t budget);

// The commands of the chat dock; `cwd` is the open project's folder or none.
Result<void> harness_memory_add(HarnessService& service, workspace::Workspace& workspace,
                                const std::optional<std::string>& cwd, std::string_view scope,
                                std::string_view text);
Result<void> harness_memory_edit(HarnessService& service, workspace::Workspace& workspace,
                                 const std::optional<std::string>& cwd, std::string_view id,
                                 std::string_view text);
Result<void> harness_memory_delete(HarnessService& service, workspace::Workspace& workspace,
                                   const std::optional<std::string>& cwd, std::string_view id);
Result<std::vector<records::SyncedMemory>> harness_memory_list(
    HarnessService& service, workspace::Workspace& workspace,
    const std::optional<std::string>& cwd);

}  // namespace velka::harness
