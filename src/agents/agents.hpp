#pragma once
// The outside agents as the set-up view sees them: which of them can be
// offered, their own login started with the active profile's agent home, and
// whether each is installed and logged in, asked of the agent's own status
// command.

#include <chrono>
#include <string_view>

#include "common/result.hpp"
#include "platform/bridge_paths.hpp"
#include "records/agent_status.hpp"
#include "shell/shell.hpp"

namespace velka::agents {

// Codex when its CLI is found, Claude when Claude Code is; the harness agent
// always.
records::AgentAvailability agent_availability(
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

// Starts the login of "codex" or "claude" with every standard stream on the
// null device and answers at once: the login goes on in the user's browser,
// and the finished process is reaped by the program's reaper. Fails with
// "Unbekannter Anbieter.", "{agent} ist nicht installiert.", the profile
// home's message or "Anmeldung konnte nicht gestartet werden: {error}".
Result<void> agent_setup_login(
    shell::App& app, std::string_view agent,
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

// How long a status command may run, and how often its end is looked for.
struct StatusProbeLimits {
  std::chrono::milliseconds limit{8000};
  std::chrono::milliseconds poll{50};
};

// Whether the agent's program is found and whether its status command says
// it is logged in. For Claude a non-empty ANTHROPIC_API_KEY counts as logged
// in without running anything. A status command that cannot start, fails or
// runs past the limit (it is killed then) gives installed, not logged in.
// Blocks up to the limit; its standard input is the null device, so it can
// never read the program's own input.
records::AgentStatus read_agent_setup_status(
    shell::App& app, std::string_view agent, const StatusProbeLimits& limits = {},
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

// Codex, then Claude, one after the other: the reply of agent_setup_status.
records::AgentSetupStatus agent_setup_status(shell::App& app, const StatusProbeLimits& limits = {});

}  // namespace velka::agents
