#pragma once
// Commands run on the pool, while every window and web view lives on the
// window event loop: this hands a piece of work to the loop and waits for it.

#include <functional>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::artifacts {

// Runs `body` on the window event loop and waits for its outcome, at most
// 30 s; only a loop that has ended (the program is quitting) takes that long.
Result<void> on_event_loop(shell::App& app, std::function<Result<void>()> body);

}  // namespace velka::artifacts
