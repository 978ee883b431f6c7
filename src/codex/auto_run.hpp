#pragma once
// The auto-run switches per project (auto-run.json) and the Codex threads whose
// permissions still have to be reset (codex-auto-run-pending.json).

namespace velka::codex {

struct AutoRunStore {};
struct ResetJournal {};

}  // namespace velka::codex
