#pragma once
// The registry of open artifact windows: the toolbar's window number, finding
// the window of an artifact, and the small locked reads and writes of one
// window entry. None of them holds the map's lock beyond its own copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/artifact_state.hpp"
#include "common/result.hpp"
#include "records/artifact_windows.hpp"

namespace velka::artifacts {

inline constexpr std::string_view kNotFromToolbarMessage =
    "Nur aus der Werkzeugleiste eines Artifact-Fensters.";
inline constexpr std::string_view kWindowGoneMessage = "Das Artifact-Fenster ist nicht mehr offen.";

// The window number of a calling web view labelled `artifact-bar-<n>`; every
// other label, the window's and its page's included, is refused.
Result<uint32_t> artifact_window_number(std::string_view webview_label);

// The lowest number of a window showing that artifact (project and id equal
// byte for byte); nothing when there is none or the map's lock is poisoned.
std::optional<uint32_t> find_artifact_window(ArtifactWindows& windows, std::string_view project,
                                             std::string_view artifact_id);

struct WindowEntryInfo {
  std::string title;
  uint32_t version = 0;
  bool pinned = false;
  records::ArtifactKind kind = records::ArtifactKind::kHtml;
};
struct WindowEntryArtifact {
  std::string project;
  std::string artifact_id;
  uint32_t version = 0;
};
struct WindowEntryLinks {
  std::string page_url;
  std::optional<std::string> outside_link;
};

// The reply of `artifact_window_info`: exactly `title`, `kind`, `version` and
// `pinned`, in this order.
std::string artifact_window_info_to_value(const WindowEntryInfo& info);
// The reply of `artifact_window_list`.
std::string to_json_artifact_windows(const std::vector<records::ArtifactWindowState>& windows);

Result<WindowEntryInfo> window_entry_info(ArtifactWindows& windows, uint32_t number);
Result<WindowEntryArtifact> window_entry_artifact(ArtifactWindows& windows, uint32_t number);
Result<WindowEntryLinks> window_entry_links(ArtifactWindows& windows, uint32_t number);
Result<uint32_t> window_entry_version(ArtifactWindows& windows, uint32_t number);
Result<void> set_window_entry_pinned(ArtifactWindows& windows, uint32_t number, bool pinned);

}  // namespace velka::artifacts
