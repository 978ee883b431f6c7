#pragma once
// harness.sqlite, the program's own store of harness chats, sync state and
// token usage, reached through one connection under a lock, together with the
// tables of harness bridge processes.
//
// Every reader and writer locks `db` for one whole unit of work (a command
// body, one step of an event loop or of a sync run). Outside processes open
// the same file by its path; SQLite's file locks and the busy time-out keep
// the writers apart.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "platform/sqlite.hpp"

namespace velka::harness {

// One harness bridge process; it gains its fields with the harness bridge.
struct HarnessRun {};

using RunMap = std::map<std::string, HarnessRun>;

struct HarnessService {
  // The one connection; never replaced or reopened while the program runs.
  std::shared_ptr<PoisonMutex<platform::SqliteConnection>> db;
  // Bridge processes working on a run, by run id.
  std::shared_ptr<PoisonMutex<RunMap>> runs = std::make_shared<PoisonMutex<RunMap>>();
  // Idle bridge processes kept for the next turn, by chat id.
  std::shared_ptr<PoisonMutex<RunMap>> warm = std::make_shared<PoisonMutex<RunMap>>();
};

// How long the connection waits for another process's lock.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens (creating when missing) the database at `path`, brings its layout to
// the current version and answers the service; a failure answers the file
// system's or SQLite's text, or the migration's message.
Result<std::shared_ptr<HarnessService>> open_harness_db(const std::filesystem::path& path);

// Whether a harness run is going (a kept-warm process is not a run); a
// poisoned lock counts as busy.
bool harness_has_running(HarnessService& service);

// Ends every running and every kept-warm harness process at shutdown; a map
// whose lock is poisoned is left alone.
void harness_stop_all(HarnessService& service);

}  // namespace velka::harness
