#pragma once
// Settles a knowledge conflict: a downloaded change met an unsent local change
// of the same lesson or skill. The user keeps this device's version (written
// again over the server's and queued as a new change on the server's version)
// or the server's (the local changes are dropped).

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::harness {
struct HarnessService;
}
namespace velka::workspace {
struct Workspace;
}

namespace velka::sync {

// Command `learning_resolve`: `choice` is "local" or "remote". The conflict
// must be an open one of the folder's project or a personal one. All database
// work is one immediate transaction under the connection lock; afterwards,
// with the lock released, `rematerialize` writes the skill files again and
// its failure is sent as a `velka://learning` event, failing nothing.
Result<void> learning_resolve(shell::App& app, harness::HarnessService& service,
                              workspace::Workspace& workspace, std::string_view cwd, int64_t id,
                              std::string_view choice,
                              const std::function<Result<void>()>& rematerialize);

}  // namespace velka::sync
