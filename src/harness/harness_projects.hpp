#pragma once
// Harness projects: the id under which a folder's chats, memories and
// knowledge are kept in harness.sqlite and synchronised, the same on every
// device. A folder gets its id the first time it is used.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/sqlite.hpp"
#include "shell/shell.hpp"

namespace velka::harness {

// The project id of the folder text (compared byte for byte), creating the
// project row with a new id and the folder's display name when there is none.
// Starts no transaction of its own; the caller holds the connection lock.
Result<std::string> ensure_project_id(platform::SqliteConnection& db, std::string_view folder);

// ensure_project_id under the connection lock of the managed HarnessService,
// for callers outside the store.
Result<std::string> harness_project_id(shell::App& app, std::string_view folder);

}  // namespace velka::harness
