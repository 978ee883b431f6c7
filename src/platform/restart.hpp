#pragma once
// Starting the program again in the same process: the start is remembered
// (executable, arguments, environment, signal mask and ignored signals) before
// anything changes it, and a restart replaces the process image with that
// start, keeping the pid and the standard streams.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace velka::platform {

// Records the start; call first thing in the program, on the main thread,
// before any thread is started or any signal disposition is changed.
void remember_start(int argc, char** argv);

// Leaves a variable out of the environment a restart passes on (one that only
// carried something into this run).
void forget_start_variable(std::string_view name);

// Waits up to `grace` for every child of the process to end, then kills the
// rest, and reaps them all, so that the next image inherits no zombie.
void reap_children(std::chrono::milliseconds grace);

// Replaces the process image with the remembered start: signal mask and
// dispositions as they were at the start, every descriptor above the standard
// streams closed except `keep_fd`, the start's environment with `extra_env`
// set on top. Returns only on failure, with the system's error text.
std::string exec_start(const std::map<std::string, std::string>& extra_env, int keep_fd = -1);

}  // namespace velka::platform
