#pragma once
// Memory conflicts: a downloaded change of a synced memory that met an unsent
// local change of it, kept until the user picks a side. Listing shows both
// texts; resolving settles the memory, its outbox events and every conflict
// row of the memory in one transaction.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/sqlite.hpp"

namespace velka::harness {

struct HarnessService;

// The open conflicts of every project, oldest first, as the
// `harness_memory_conflicts` reply lists them. The caller holds the lock.
Result<json::Value> list_memory_conflicts(platform::SqliteConnection& db);

// Settles the open conflict `id` for this device's version (`keep_local`) or
// the server's, inside the caller's transaction.
Result<void> resolve_memory_conflict(platform::SqliteConnection& db, int64_t id, bool keep_local);

// Command `harness_memory_conflicts`.
Result<json::Value> harness_memory_conflicts(HarnessService& service);
// Command `harness_memory_resolve`: `choice` is "local" or "remote".
Result<void> harness_memory_resolve(HarnessService& service, int64_t id, std::string_view choice);

}  // namespace velka::harness
