#include "artifacts/artifact_windows.hpp"

#include <string>
#include <type_traits>

#include "artifacts/window_labels.hpp"
#include "json/write.hpp"

namespace velka::artifacts {

namespace {

// Runs `body` on the entry of `number` under the map's lock.
template <class F>
auto with_entry(ArtifactWindows& windows, uint32_t number, F&& body)
    -> Result<std::invoke_result_t<F&, ArtifactWindowEntry&>> {
  auto map = windows.windows.lock();
  if (!map) return fail(map.error());
  auto found = (*map)->find(number);
  if (found == (*map)->end() || !found->second) return fail(std::string(kWindowGoneMessage));
  if constexpr (std::is_void_v<std::invoke_result_t<F&, ArtifactWindowEntry&>>) {
    body(*found->second);
    return {};
  } else {
    return body(*found->second);
  }
}

}  // namespace

Result<uint32_t> artifact_window_number(std::string_view webview_label) {
  auto parsed = parse_artifact_window_label(webview_label);
  if (!parsed || webview_label != artifact_bar_label(parsed->number)) {
    return fail(std::string(kNotFromToolbarMessage));
  }
  return parsed->number;
}

std::optional<uint32_t> find_artifact_window(ArtifactWindows& windows, std::string_view project,
                                             std::string_view artifact_id) {
  auto map = windows.windows.lock();
  if (!map) return std::nullopt;
  for (const auto& [number, entry] : **map) {
    if (entry && entry->project == project && entry->artifact_id == artifact_id) return number;
  }
  return std::nullopt;
}

std::string artifact_window_info_to_value(const WindowEntryInfo& info) {
  std::string out = "{\"title\":" + json::quote(info.title) +
                    ",\"kind\":" + json::quote(records::artifact_kind_text(info.kind)) +
                    ",\"version\":";
  json::append_u64(out, info.version);
  out += info.pinned ? ",\"pinned\":true}" : ",\"pinned\":false}";
  return out;
}

std::string to_json_artifact_windows(const std::vector<records::ArtifactWindowState>& windows) {
  return json::to_text(windows);
}

Result<WindowEntryInfo> window_entry_info(ArtifactWindows& windows, uint32_t number) {
  return with_entry(windows, number, [](ArtifactWindowEntry& entry) {
    return WindowEntryInfo{entry.title, entry.version, entry.pinned, entry.kind};
  });
}

Result<WindowEntryArtifact> window_entry_artifact(ArtifactWindows& windows, uint32_t number) {
  return with_entry(windows, number, [](ArtifactWindowEntry& entry) {
    return WindowEntryArtifact{entry.project, entry.artifact_id, entry.version};
  });
}

Result<WindowEntryLinks> window_entry_links(ArtifactWindows& windows, uint32_t number) {
  return with_entry(windows, number, [](ArtifactWindowEntry& entry) {
    return WindowEntryLinks{entry.page_url, entry.outside_link};
  });
}

Result<uint32_t> window_entry_version(ArtifactWindows& windows, uint32_t number) {
  return with_entry(windows, number, [](ArtifactWindowEntry& entry) { return entry.version; });
}

Result<void> set_window_entry_pinned(ArtifactWindows& windows, uint32_t number, bool pinned) {
  return with_entry(windows, number,
                    [pinned](ArtifactWindowEntry& entry) { entry.pinned = pinned; });
}

}  // namespace velka::artifacts
