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
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "platform/process.hpp"
#include "platform/sqlite.hpp"

namespace velka::harness {

// The run id a bridge process works for now; empty while it is idle. Shared by
// the process's record and its reader thread.
using RunSlot = std::shared_ptr<PoisonMutex<std::optional<std::string>>>;

// One harness bridge process, in `runs` while it works on a turn and in
// `warm` while it waits idle for the next turn of its chat.
struct HarnessRun {
  // Its standard output belongs to the reader thread, its error to /dev/null.
  platform::Child child;
  std::string chat_id;
  // Fingerprint of the start settings the process was started with.
  std::string config_fingerprint;
  // Fingerprint of the memory and knowledge text it got last.
  std::string knowledge_fingerprint;
  RunSlot current_run;
  // Milliseconds since the epoch: its start, then the end of its last turn.
  int64_t last_used = 0;
};

using RunMap = std::map<std::string, HarnessRun>;

struct HarnessService {
  // The one connection; never replaced or reopened while the program runs.
  std::shared_ptr<PoisonMutex<platform::SqliteConnection>> db;
  // Bridge processes working on a run, by run id.
  std::shared_ptr<PoisonMutex<RunMap>> runs = std::make_shared<PoisonMutex<RunMap>>();
  // Idle bridge processes kept for the next turn, by chat id.
  std::shared_ptr<PoisonMutex<RunMap>> warm = std::make_shared<PoisonMutex<RunMap>>();
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// How many idle bridge processes are kept; a further one retires the one
// used longest ago.
inline constexpr std::size_t kMaxWarm = 2;
// A warm process idle for longer than this is retired by the sweep.
inline constexpr int64_t kWarmIdleLimitMs = 600000;
inline constexpr std::chrono::seconds kSweepInterval{60};

// Milliseconds since the Unix epoch; 0 for a time before 1970.
int64_t epoch_ms(std::chrono::system_clock::time_point time);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string harness_config_fingerprint(std::string_view text);

// How long the connection waits for another process's lock.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens (creating when missing) the database at `path`, brings its layout to
// the current version and answers the service; a failure answers the file
// system's or SQLite's text, or the migration's message.
// Also starts the sweep of warm processes, which reads `clock`.
Result<std::shared_ptr<HarnessService>> open_harness_db(
    const std::filesystem::path& path, WallClock clock = std::chrono::system_clock::now);

// Whether a harness run is going (a kept-warm process is not a run); a
// poisoned lock counts as busy.
bool harness_has_running(HarnessService& service);

// Ends every running and every kept-warm harness process at shutdown and
// empties the maps; a map whose lock is poisoned is left alone. The bridges
// get SIGTERM and kShutdownGrace together to end with what they started;
// then what is left is killed.
void harness_stop_all(HarnessService& service);
inline constexpr std::chrono::milliseconds kShutdownGrace{1000};

// How long a harness process that is let go may take to end by itself.
inline constexpr std::chrono::milliseconds kStopGrace{4000};

// The grace the program's stops take: kStopGrace, or with VELKA_TEST_HOOKS=1
// the milliseconds of VELKA_TEST_HARNESS_GRACE_MS.
std::chrono::milliseconds harness_stop_grace();

// Checks every 100 ms, for up to `harness_stop_grace()`, whether the process
// has ended, then kills its group; answers how it ended (a killed process
// has no exit code).
platform::ExitStatus stop_child_process(platform::Child child);

// Hands the process to a stop thread of its own and returns at once; its
// standard input stays as it is.
void stop_harness_process(platform::Child child);

// Retires a record taken out of its map: its standard input closes (the
// bridge sees the end of its input) and a stop thread takes the process.
void drop_harness_process(HarnessRun run);

// The chat id of a record with the smallest `last_used` (the first met among
// equals); none for an empty map.
std::optional<std::string> oldest_entry(const RunMap& warm);

// Keeps a process that finished its turn for the chat's next turn: stamps
// `last_used`, lets go of a record the chat had (its pipes close, it is not
// waited for) and retires the oldest record when more than kMaxWarm wait.
void keep_warm(RunMap& warm, HarnessRun run, int64_t now_ms);

// One pass of the sweep: retires every record idle for more than
// kWarmIdleLimitMs by `clock` (read once per record; before 1970 reads 0).
void sweep_warm(RunMap& warm, const WallClock& clock);

// The sweep thread's body: a pass every `interval`, until the map is gone.
void harness_sweep_loop(std::weak_ptr<PoisonMutex<RunMap>> warm, WallClock clock,
                        std::chrono::milliseconds interval = kSweepInterval);

}  // namespace velka::harness
