#pragma once
// Whether Codex may run a project's turns in auto-run: no permission reset of
// the project may be pending, and the Codex administrator requirements
// (configRequirements/read) must allow approvals "never" and full access.

#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::codex {

struct AutoRunStore;
struct CodexConnection;
struct CodexService;
struct ResetJournal;

inline constexpr std::string_view kResetPendingText =
    "Codex-Rechte müssen erst zurückgesetzt werden.";
inline constexpr std::string_view kRequirementsForbidText =
    "Codex-Verwaltungsvorgaben erlauben Auto-Run nicht.";

// Sends configRequirements/read on the blocking pool and answers its result.
Result<json::Value> read_config_requirements(CodexConnection& connection);

// Decides from a configRequirements/read result: no requirements allow
// auto-run; listed approval policies must hold "never" and listed sandbox
// modes "danger-full-access"; anything malformed forbids it.
bool auto_run_allowed(const json::Value& result);

// Command `codex_auto_run_availability`: {available, reason}. A refusal is a
// reply; failures of the project, the store, the journal copy and the
// request are errors.
Result<json::Value> codex_auto_run_availability(shell::App& app, AutoRunStore& store,
                                                workspace::Workspace& workspace,
                                                ResetJournal& journal, CodexService& service,
                                                std::string_view cwd);

}  // namespace velka::codex
