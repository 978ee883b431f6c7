#pragma once
// The hooks of the artifact windows' web views and of the MCP setup window:
// where each may navigate, the refused new windows and downloads, the refused
// requests to the program's own pages, and the page state carried to the
// window's toolbar (its comment mode and the outside link it tried to follow).
// The web-view engine calls them on the event-loop thread; none of them waits.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "artifacts/artifact_state.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::artifacts {

inline constexpr std::string_view kArtifactWindowEvent = "velka://artifact-window";
inline constexpr std::string_view kLinkRefusedMessage = "Diesen Link kann Velka nicht öffnen.";

// Where the shell serves the program's own pages.
struct AppOrigin {
  // The web shell's own origin ("http://127.0.0.1:<port>"). None for the
  // desktop and headless shells: the app scheme with the host `localhost`, or
  // http or https with the app host.
  std::optional<std::string> served_origin;
};

// The app origin of the shell the program runs in.
AppOrigin app_origin(shell::App& app);

// The toolbar may only navigate within the app origin (path, query and, for
// the desktop origin, the port are not looked at).
bool is_app_origin(const AppOrigin& app, std::string_view url);

// The MCP setup window may only load its own page from the app origin.
bool mcp_setup_navigation_allowed(const AppOrigin& app, std::string_view url);

// about:blank, or an address whose origin is `origin` byte for byte.
bool page_navigation_allowed(std::string_view origin, std::string_view url);

// Sends one `velka://artifact-window` payload to the web view with the label.
using ToolbarEmitter = std::function<void(const std::string& label, const json::Value& payload)>;
ToolbarEmitter toolbar_emitter(shell::App& app);

// What the hooks of the page web view `artifact-view-<n>` know.
struct PageHooks {
  std::shared_ptr<ArtifactWindows> windows;
  ToolbarEmitter emit;
  uint32_t number = 0;
  PageOrigin origin;
};

// Whether the page may go to `url`; a refused address is reported.
bool guard_artifact_navigation(const PageHooks& hooks, std::string_view url);
// Stores and announces a refused address, or announces that it cannot be
// opened at all; about:blank is ignored.
void report_outside_link(const PageHooks& hooks, std::string_view url);
// New windows and downloads of the page are always refused, and reported.
void refuse_page_new_window(const PageHooks& hooks, std::string_view url);
void refuse_page_download(const PageHooks& hooks, std::string_view url);
// Announces the comment mode that the new title carries; returns it.
bool report_comment_state(const PageHooks& hooks, std::string_view title);

// Requests of the web view to the app scheme get 403, no headers, no body.
void refuse_app_resource(shell::WebviewConfig& config);

// Run in every page of an artifact page web view before its own scripts.
extern const std::string_view kPageStartScript;

// The hooks of the three kinds of web view, attached to their configuration.
void attach_toolbar_hooks(shell::WebviewConfig& config, const AppOrigin& app);
void attach_page_hooks(shell::WebviewConfig& config, PageHooks hooks);
void attach_mcp_setup_hooks(shell::WebviewConfig& config, const AppOrigin& app);

}  // namespace velka::artifacts
