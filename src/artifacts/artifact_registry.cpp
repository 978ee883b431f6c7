#include "artifacts/artifact_registry.hpp"

#include "artifacts/artifact_state.hpp"
#include "artifacts/window_labels.hpp"
#include "workspace/profile_data.hpp"

namespace velka::artifacts {

Result<std::shared_ptr<ArtifactRegistry>> load_artifact_registry(shell::App& app) {
  auto dir = VELKA_TRY(workspace::active_data_dir(app));
  auto registry = std::make_shared<ArtifactRegistry>();
  registry->file = dir / "artifacts.json";
  return registry;
}

void on_artifact_window_event(shell::App&, const std::string&, const shell::WindowEvent&) {}

void close_artifact_windows(shell::App& app) {
  if (auto windows = app.state<ArtifactWindows>()) windows->closing = true;
  for (const auto& label : app.window_labels()) {
    auto parsed = parse_artifact_window_label(label);
    if (parsed && parsed->kind == ArtifactLabelKind::kWindow) {
      if (shell::WindowImpl* w = app.window(label)) w->close();
    }
  }
}

}  // namespace velka::artifacts
