#pragma once
// Labels of the artifact windows: `artifact-<n>` (the window),
// `artifact-bar-<n>` (its toolbar web view) and `artifact-view-<n>` (its page).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velka::artifacts {

enum class ArtifactLabelKind { kWindow, kBar, kView };

struct ArtifactLabel {
  ArtifactLabelKind kind;
  uint32_t number;
};

// "artifact-", an optional "bar-" or "view-", and a decimal unsigned 32-bit
// number in its plain form (no sign, no leading zero).
std::optional<ArtifactLabel> parse_artifact_window_label(std::string_view label);

std::string artifact_window_label(uint32_t number);
std::string artifact_bar_label(uint32_t number);
std::string artifact_view_label(uint32_t number);

}  // namespace velka::artifacts
