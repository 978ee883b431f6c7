#pragma once
// The project files registered as artifacts (artifacts.json in the active
// data folder).

#include <filesystem>
#include <memory>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "records/artifact_windows.hpp"
#include "shell/shell.hpp"

namespace velka::artifacts {

struct ArtifactRegistry {
  std::filesystem::path file;
  PoisonMutex<std::vector<records::Artifact>> artifacts;
};

Result<std::shared_ptr<ArtifactRegistry>> load_artifact_registry(shell::App& app);

// The artifact windows' share of every window event (layout, clean-up).
void on_artifact_window_event(shell::App& app, const std::string& window_label,
                              const shell::WindowEvent& event);
// Marks the artifact windows as closing and closes every one of them.
void close_artifact_windows(shell::App& app);

}  // namespace velka::artifacts
