/*
 * Builds and parses the labels of the artifact windows and of the web views inside them. The
 * parser accepts only what the three builders can produce, so a parsed label built again gives the
 * same text.
 */
#include "artifacts/window_labels.hpp"

namespace velka::artifacts {

std::optional<ArtifactLabel> parse_artifact_window_label(std::string_view label) {
  constexpr std::string_view prefix = "artifact-";
  if (label.substr(0, prefix.size()) != prefix) return std::nullopt;
  label.remove_prefix(prefix.size());
  ArtifactLabelKind kind = ArtifactLabelKind::kWindow;
  if (label.substr(0, 4) == "bar-") {
    kind = ArtifactLabelKind::kBar;
    label.remove_prefix(4);
  } else if (label.substr(0, 5) == "view-") {
    kind = ArtifactLabelKind::kView;
    label.remove_prefix(5);
  }
  // The largest number, 4294967295, has ten digits; with this cap the 64-bit sum cannot overflow
  // before the range check.
  if (label.empty() || label.size() > 10) return std::nullopt;
  if (label.size() > 1 && label[0] == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : label) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return ArtifactLabel{kind, static_cast<uint32_t>(n)};
}

std::string artifact_window_label(uint32_t number) {
  return "artifact-" + std::to_string(number);
}
std::string artifact_bar_label(uint32_t number) {
  return "artifact-bar-" + std::to_string(number);
}
std::string artifact_view_label(uint32_t number) {
  return "artifact-view-" + std::to_string(number);
}

}  // namespace velka::artifacts
