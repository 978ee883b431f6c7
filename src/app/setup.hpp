#pragma once
// The hooks handed to the window shell: the guarded command handler, the
// set-up hook that brings the services up once the event loop is ready, and
// the window-event handler.

#include "app/window_events.hpp"
#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::app {

void guard_invoke(shell::App& app, const shell::Invoke& call);
Result<void> setup_app(shell::App& app);

}  // namespace velka::app
