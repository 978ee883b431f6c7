#pragma once
// The command dispatcher: the index of all 161 commands of the pages, each
// synchronous (run at once on the event loop) or asynchronous (a task on the
// pool), and the per-window guard in front of it.

#include <cstddef>
#include <span>
#include <string_view>

#include "app/command_context.hpp"
#include "common/not_yet.hpp"
#include "shell/shell.hpp"

namespace velka::app {

enum class CommandKind { kSync, kAsync };

// One parameter of a command, as its wrapper takes it: a managed state object
// {"state", type, parameter name}, a JSON argument {"arg", key, type}, or a
// context parameter {"app"}, {"window"}, {"webview"}, {"request"}. Argument
// types: text, bool, i64, u64, u32, bytes, any, channel, list:text,
// record:<Name>, enum:<Name>, list:record:<Name>; a trailing "?" marks an
// optional argument.
struct ParamSpec {
  std::string_view kind;
  std::string_view a;
  std::string_view b;
};

using CommandHandler = CommandResult (*)(CommandContext& ctx);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  // The wrapper; nullptr while the command's body is not built yet.
  CommandHandler handler;
  std::span<const ParamSpec> params;
};

// All commands, sorted by name.
std::span<const CommandEntry> command_index();
const CommandEntry* find_command(std::string_view name);

// Whether the command's argument `name` is a byte array (a recording).
bool is_byte_argument(std::string_view cmd, std::string_view name);

// The text of a command whose body this version does not have yet.
using velka::kNotYetText;

// Runs a known command (synchronously, or as a task); false for an unknown
// name, after which the shell answers "Command {name} not found".
bool dispatch_command(shell::App& app, const shell::Invoke& call);

// The guard: `main` may call everything, `artifact-bar-<n>` its eight toolbar
// commands, `mcp-setup` its five MCP commands; everything else gets
// "Nicht erlaubt.".
bool artifact_bar_allows(std::string_view label, std::string_view command);
bool mcp_setup_command_allowed(std::string_view label, std::string_view command);

// Runs a wrapper for the parameters of `entry` that only takes them (states,
// arguments) and then answers kNotYetText.
CommandResult not_yet_available(CommandContext& ctx, const CommandEntry& entry);

}  // namespace velka::app
