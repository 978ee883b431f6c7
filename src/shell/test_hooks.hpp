#pragma once
// Test entry points of the shell: stand-ins for what a desktop would do (tray
// clicks, window closes and resizes) and probes of what the core did (events,
// channels, the last call). The headless backend takes them as input lines
// {"test":…}; the web backend only when the program runs with
// VELKA_TEST_HOOKS=1. A real desktop session never has them.

#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::shell {

bool test_hooks_enabled();

// Runs one entry on the event loop and answers its result object.
json::Value run_test_entry(App& app, const json::Value& entry);

}  // namespace velka::shell
