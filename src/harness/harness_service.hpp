#pragma once
// The harness.sqlite connection under a lock, the running harness runs and
// the kept-warm processes.

#include <memory>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::harness {

struct HarnessService {};

// Kills every running and every kept-warm harness process.
void harness_stop_all(HarnessService& service);

}  // namespace velka::harness
