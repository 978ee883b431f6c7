#pragma once
// The headless backend: no windows on screen. Standard input carries one JSON
// object per line (calls, and test entries that stand in for window and tray
// events); standard output carries replies, events and channel messages as
// JSON lines. See README.md for the line format.

#include <memory>

#include "shell/shell.hpp"

namespace velka::shell {

std::unique_ptr<Backend> make_headless_backend();

}  // namespace velka::shell
