#pragma once
// The project registry (projects.json in the active data folder) and the
// chats folder.

#include <filesystem>
#include <memory>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "records/projects.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {

struct Workspace {
  std::filesystem::path projects_file;
  std::filesystem::path chats_dir;
  PoisonMutex<std::vector<records::Project>> projects;
};

// Reads projects.json (falling back to projects.json.bak) and prepares the
// chats folder.
Result<std::shared_ptr<Workspace>> load_workspace(shell::App& app);

}  // namespace velka::workspace
