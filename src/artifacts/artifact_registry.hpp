#pragma once
// The project files registered as artifacts (artifacts.json in the active
// data folder), the checks that keep their paths inside their project, and
// the five commands on them.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "records/artifact_windows.hpp"
#include "shell/shell.hpp"
#include "workspace/workspace.hpp"

namespace velka::artifacts {

struct ArtifactRegistry {
  std::filesystem::path file;
  // In the order of registration; records are never removed or changed.
  PoisonMutex<std::vector<records::Artifact>> artifacts;
};

// Creates the active data folder and reads artifacts.json, or its backup when
// the file is missing or damaged. No file at all is an empty registry.
Result<std::shared_ptr<ArtifactRegistry>> load_artifact_registry(shell::App& app);

// Appends the record and rewrites the file (the previous one becomes the
// backup). A failed save leaves the list in memory as it was.
Result<records::Artifact> register_artifact_file(ArtifactRegistry& registry,
                                                 records::Artifact artifact);

enum class FileMustExist { kYes, kNo };

// The file `relative` (components separated by "/" or "\") inside the project
// folder `project`: the canonical path of an existing regular file, or the
// canonical folder joined with the components for a file not there yet.
Result<std::filesystem::path> project_file_path(std::string_view project, std::string_view relative,
                                                FileMustExist must_exist);

// The records of the project folder (ASCII letters compared without case), in
// list order.
std::vector<records::Artifact> artifacts_of_project(const std::vector<records::Artifact>& artifacts,
                                                    std::string_view project);

// The checked, existing file of the record with this id.
Result<std::filesystem::path> artifact_file_path(ArtifactRegistry& registry,
                                                 workspace::Workspace& workspace,
                                                 std::string_view id);

// The commands.
Result<std::vector<records::Artifact>> artifact_list(ArtifactRegistry& registry,
                                                     workspace::Workspace& workspace,
                                                     std::string_view project);
Result<records::Artifact> artifact_create(ArtifactRegistry& registry,
                                          workspace::Workspace& workspace, std::string_view project,
                                          std::string_view relative, std::string_view content);
Result<records::Artifact> artifact_register(ArtifactRegistry& registry,
                                            workspace::Workspace& workspace,
                                            std::string_view project, std::string_view relative);
Result<std::string> artifact_preview(ArtifactRegistry& registry, workspace::Workspace& workspace,
                                     std::string_view id);
Result<std::string> artifact_image_path(ArtifactRegistry& registry, workspace::Workspace& workspace,
                                        std::string_view id);

}  // namespace velka::artifacts
