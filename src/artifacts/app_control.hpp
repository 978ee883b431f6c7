#pragma once
// The core side of app control: agents drop request files into the active
// profile's `app-requests` folder, the main window lists them (each listed
// request is renamed `<id>.running`, its hand-over) and stores its answer as
// `<id>.reply`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "workspace/workspace.hpp"

namespace velka::artifacts {

// Unix milliseconds; the program passes unix_now_ms, tests a clock of theirs.
using UnixClock = std::function<Result<uint64_t>()>;

// The system clock in Unix milliseconds; a clock before 1970 fails.
Result<uint64_t> unix_now_ms();

// The valid, fresh requests waiting in `<data_dir>/app-requests`, at most 20,
// each renamed to `<id>.running`. Stale requests are deleted; every other
// file that is not a valid request stays as it is.
Result<json::Array> app_control_pending(const std::filesystem::path& data_dir,
                                        workspace::Workspace& workspace, const UnixClock& now);

// Stores `result` as the answer to the outstanding request `id` (any usual
// UUID form). A request that is not outstanding is answered by nothing. The
// id is checked before the data folder's lookup failure counts.
Result<void> app_control_reply(const Result<std::filesystem::path>& data_dir, std::string_view id,
                               const json::Value& result);

}  // namespace velka::artifacts
