#pragma once
// Folders the program makes for the user: new projects from one of three
// templates (an empty folder, a Rust console program made by cargo, a one-page
// website), registered through project_add, and subfolders inside a project
// that never leave it. Every folder name either makes passes one name rule.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "records/projects.hpp"
#include "workspace/workspace.hpp"

namespace velka::workspace {

// Nothing when `name` may be a folder of that kind, else the first failing
// rule's message: 1 to 64 UTF-8 bytes without white space at either end and no
// final space or dot; no control character and none of \/:*?"<>|; no Windows
// device name before the first dot; for "rust_cli" only ASCII letters, digits,
// `-` and `_`.
Result<void> validate_project_name(std::string_view name, records::ProjectKind kind);

// Makes the folder `name` under the folder `parent` (an absolute path) from the
// template of `kind` and registers it. Nothing made before a failure is taken
// back. A "rust_cli" project runs cargo, for as long as it takes.
Result<records::Project> create_project(Workspace& workspace, std::string_view parent,
                                        std::string_view name, records::ProjectKind kind);

// Makes the folders of `relative` (components split at `/` and `\`, at most
// 16) level by level inside the project `project` and answers the last one's
// folder text. Existing components are followed when they are folders inside
// the project, links included.
Result<std::string> project_subfolder_create(Workspace& workspace, std::string_view project,
                                             std::string_view relative);

}  // namespace velka::workspace
