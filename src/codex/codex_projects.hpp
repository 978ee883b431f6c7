#pragma once
// The Codex CLI's own record of projects in its home folder, read strictly
// read-only: the newest state_<N>.sqlite (tables projects, project_roots and
// threads) and the saved workspace roots of .codex-global-state.json. Every
// existing folder found there counts as a project. Nothing is cached: each
// call opens, reads and forgets.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "records/projects.hpp"

namespace velka::codex {

// CODEX_HOME when set and not empty; else HOME (also when empty) joined with
// `.codex`; else none.
std::optional<std::filesystem::path> codex_home();

// The number N of a file named "state_<N>.sqlite" (N decimal, fits 32 bits
// without sign, an optional leading "+").
std::optional<uint32_t> state_database_number(std::string_view file_name);

// The projects of the Codex CLI in the order found, each an existing folder in
// canonical form, no folder twice. Fails only when the newest state database
// cannot be opened ("Codex-Projekte konnten nicht gelesen werden: …") or its
// rows cannot be read (SQLite's text alone).
Result<std::vector<records::Project>> read_codex_projects(const std::filesystem::path& home);

// The list being built, with the comparison keys of the folders in it and
// the folders looked at while building it.
struct CodexProjectList {
  std::vector<records::Project> projects;
  std::unordered_set<std::string> keys;
  platform::PathResolver folders;
};

// Appends the folder when it exists, is a folder and is not in the list yet;
// named by `name` unless that is empty after trimming, else by its last
// component, else by the whole text.
void add_codex_project(CodexProjectList& list, std::string_view folder,
                       std::optional<std::string_view> name);

}  // namespace velka::codex
