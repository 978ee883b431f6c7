#pragma once
// The artifact windows: frameless windows that show one version of an
// artifact page below a toolbar of their own. The registry of open windows
// (the toolbar's window number, finding the window of an artifact, the small
// locked reads and writes of one entry, none of which holds the map's lock
// beyond its own copy); creating a window, keeping its two web views laid
// out, reporting its geometry and its end to the main window, and closing
// every window at shutdown; the commands that open, update, reload and list
// windows, and the toolbar's commands.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/artifact_server.hpp"
#include "artifacts/artifact_state.hpp"
#include "common/result.hpp"
#include "records/artifact_windows.hpp"
#include "shell/desktop_plugins.hpp"
#include "shell/shell.hpp"
#include "workspace/workspace.hpp"

namespace velka::artifacts {

inline constexpr std::string_view kNotFromToolbarMessage =
    "Nur aus der Werkzeugleiste eines Artifact-Fensters.";
inline constexpr std::string_view kWindowGoneMessage = "Das Artifact-Fenster ist nicht mehr offen.";
inline constexpr std::string_view kShuttingDownMessage = "Velka wird gerade beendet.";
inline constexpr std::string_view kLinkNotFromArtifactMessage =
    "Dieser Link kommt nicht aus dem Artifact.";
inline constexpr std::string_view kBadPageUrlMessage = "Die Adresse der Seite ist ungültig.";
// Notices to the main window: "geometry", "closed" and "to-velka".
inline constexpr std::string_view kArtifactWindowsEvent = "velka://artifact-windows";
// Run in the page web view by the toolbar's comment button.
inline constexpr std::string_view kCommentToggleScript =
    "window.dispatchEvent(new Event('velka:comment-toggle'));";
inline constexpr double kToolbarHeight = 52;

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

// Where a new window goes: its inner size and, when the saved corner's probe
// point lies on a monitor, its position (logical pixels), and its pin state.
struct WindowPlacement {
  double width = 720;
  double height = 560;
  std::optional<double> x;
  std::optional<double> y;
  bool pinned = false;
};
WindowPlacement artifact_window_placement(const std::optional<records::Geometry>& geometry,
                                          const std::vector<shell::Monitor>& monitors);

// Enters the window's entry, then builds the window `artifact-<n>` with its
// toolbar and page web views. On failure the caller removes any entry for n
// and revokes the token.
Result<void> create_artifact_window(shell::App& app,
                                    const std::shared_ptr<ArtifactWindows>& windows,
                                    uint32_t number, std::string_view project,
                                    std::string_view artifact_id, const ArtifactPage& page,
                                    const std::string& token,
                                    const std::optional<records::Geometry>& geometry);

// The artifact windows' share of every window event (layout, geometry
// notices, clean-up after a window is destroyed). Event-loop thread.
void on_artifact_window_event(shell::App& app, const std::string& window_label,
                              const shell::WindowEvent& event);
// Sends the window's "geometry" notice to the main window, unless it is
// minimised, too small, or gone. Event-loop thread.
void report_artifact_window_geometry(shell::App& app, uint32_t number);
// Marks the artifact windows as closing (no more "closed" notices) and
// destroys every one of them. Event-loop thread.
void close_artifact_windows(shell::App& app);
// Sends `velka://artifact-windows` to the main window; a failure is ignored.
void emit_artifact_windows_event(shell::App& app, const json::Value& payload);

// Opening, updating, reloading and listing windows.
Result<void> artifact_window_open(shell::App& app, const std::shared_ptr<ArtifactWindows>& windows,
                                  ArtifactServer& server, workspace::Workspace& workspace,
                                  std::string_view project, std::string_view id,
                                  std::optional<uint32_t> version,
                                  const std::optional<records::Geometry>& geometry);
Result<bool> artifact_window_update(shell::App& app, ArtifactWindows& windows,
                                    ArtifactServer& server, workspace::Workspace& workspace,
                                    std::string_view project, std::string_view id);
Result<void> artifact_window_reload(shell::App& app, ArtifactWindows& windows,
                                    ArtifactServer& server, workspace::Workspace& workspace,
                                    std::string_view caller);
Result<std::vector<records::ArtifactWindowState>> artifact_window_list(shell::App& app,
                                                                       ArtifactWindows& windows);

// The toolbar's commands; `caller` is the calling web view's label.
Result<void> artifact_window_to_velka(shell::App& app, ArtifactWindows& windows,
                                      std::string_view caller);
Result<bool> artifact_window_control(shell::App& app, std::string_view caller,
                                     records::WindowAction action);
Result<void> artifact_window_pin(shell::App& app, ArtifactWindows& windows, std::string_view caller,
                                 bool pinned);
Result<void> artifact_window_comment(shell::App& app, std::string_view caller);
Result<WindowEntryInfo> artifact_window_info(ArtifactWindows& windows, std::string_view caller);
Result<void> artifact_window_reveal(ArtifactWindows& windows, workspace::Workspace& workspace,
                                    shell::DesktopServices& opener, std::string_view caller);
Result<void> artifact_window_browser(ArtifactWindows& windows, shell::DesktopServices& opener,
                                     std::string_view caller,
                                     const std::optional<std::string>& url);

// For tests: the next load of a version into a window runs `action` between
// its two look-ups of the window's entry.
void run_between_next_load_lookups(std::function<void()> action);

}  // namespace velka::artifacts
