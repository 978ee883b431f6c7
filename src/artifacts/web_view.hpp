#pragma once
// The browser view: the child web view `velka-web` inside the main window, its
// six commands, the origin lock that keeps an artifact page on its own origin,
// and the handlers that report what the view's pages do as `velka://web`
// events to the main window. Pages in the view are foreign content: no
// commands, no windows of their own, no downloads.

#include <functional>
#include <string>
#include <string_view>

#include "artifacts/artifact_state.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/url.hpp"
#include "records/artifact_windows.hpp"
#include "shell/shell.hpp"

namespace velka::artifacts {

inline constexpr std::string_view kWebEvent = "velka://web";
inline constexpr std::string_view kBrowserViewLabel = "velka-web";
inline constexpr std::string_view kNoPageMessage = "Keine Webseite geöffnet.";
inline constexpr std::string_view kNoMainWindowMessage = "Hauptfenster nicht gefunden.";
inline constexpr std::string_view kUnknownActionMessage = "Unbekannte Aktion.";

// What the view's handlers work with: the two origin fields shared with the
// state, where their events go, and how a pop-up's address reaches the view.
struct WebHooks {
  OriginField origin_lock;
  OriginField artifact_origin;
  std::function<void(const json::Value& payload)> emit;
  std::function<void(std::string url)> load_in_view;
};

// Whether the address's serialized origin equals `origin` byte for byte.
bool same_origin(std::string_view origin, std::string_view url);

// The handlers, called by the web-view engine on the event-loop thread.
bool guard_web_navigation(const WebHooks& hooks, std::string_view url);
void report_web_page_load(const WebHooks& hooks, std::string_view url, bool finished);
void report_web_title(const WebHooks& hooks, std::string_view title);
void redirect_web_new_window(const WebHooks& hooks, std::string_view url);
void refuse_web_download(const WebHooks& hooks, std::string_view url);

// Pins the origin lock to the address's origin (remembering it as the
// artifact origin), or empties it; done before every navigation a command
// starts.
Result<void> navigate_web_view(WebView& state, const platform::Url& url, bool lock_origin);

// The description of the view for the address, its handlers attached.
shell::WebviewConfig open_web_view(shell::App& app, const std::string& url, const WebView& state);

// The six commands. Each answers null or a message.
Result<void> web_open(shell::App& app, WebView& state, std::string_view url, bool lock_origin);
Result<void> web_navigate(shell::App& app, WebView& state, std::string_view url, bool lock_origin);
Result<void> web_bounds(shell::App& app, WebView& state, const records::Bounds& bounds);
Result<void> web_visible(shell::App& app, WebView& state, bool visible);
Result<void> web_nav(shell::App& app, WebView& state, std::string_view action);
Result<void> web_close(shell::App& app, WebView& state);

}  // namespace velka::artifacts
