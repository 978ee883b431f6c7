#pragma once
// What the program prepares before it tells the Codex app server anything
// about a project: the project check of every thread and turn command, the
// text a turn sends (the user's text behind memory, knowledge and MCP hints),
// and the configuration that registers the program's MCP bridge with Codex.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {
struct Workspace;
}
namespace velka::memory {
struct MemoryStore;
}

namespace velka::codex {

inline constexpr std::string_view kLearningRule =
    "Speichere mit velka_memory_save nur dauerhafte, belegbare Erkenntnisse nach gelösten "
    "Aufgaben oder Nutzerkorrekturen. Speichere mit velka_skill_save nur wiederverwendbare, "
    "erprobte Abläufe. Abgebrochene Aufgaben sind kein Erfolgsbeleg. Lies einen Skill bei Bedarf "
    "mit velka_skill_read.";

// The folder is the chats folder, the general workspace or a listed project,
// and it exists as a folder: "Projekt ist nicht in Velka registriert.",
// "Projektordner ist nicht erreichbar: <system text>" or "Projektordner ist
// nicht erreichbar.".
Result<void> require_registered_project(workspace::Workspace& workspace, std::string_view cwd);

// The user's text with the project's memory block in front, or unchanged when
// no entry is taken.
Result<std::string> memory_prompt(memory::MemoryStore& store, std::string_view project,
                                  std::string_view text);

// The text with the knowledge block and the learning rule in front, or
// unchanged without knowledge.
std::string knowledge_prompt(std::string_view text, const std::optional<std::string>& knowledge);

// The turn text for a trimmed, non-empty user text. A failed knowledge lookup
// is reported as an event and leaves the knowledge out.
Result<std::string> codex_turn_text(shell::App& app, memory::MemoryStore& store,
                                    std::string_view project, std::string_view text);

// The `config` of thread/start and thread/resume: `mcp_servers` with the
// program's bridge as `velka` and the user's servers for Codex beside it.
// Fails with "Velka-MCP-Brücke fehlt." when the bridge script is missing.
Result<json::Value> codex_bridge_config(shell::App& app, std::string_view project,
                                        std::optional<std::string_view> source_chat);

}  // namespace velka::codex
