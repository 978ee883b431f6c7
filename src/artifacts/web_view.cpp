/*
 * Runs the single browser view inside the main window. The commands lock the field holding the
 * view's label, then pass the work to the event loop; all but web_close keep that lock until the
 * loop has answered, and so take turns. The callbacks set up by open_web_view run the other way:
 * they judge navigations against two shared origin fields and send notices to the main window.
 * Those origins have to be set before a load starts, because the guard reads them while deciding
 * on it.
 */
#include "artifacts/web_view.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "artifacts/artifact_hooks.hpp"
#include "artifacts/event_loop_call.hpp"
#include "artifacts/web_address.hpp"

namespace velka::artifacts {

namespace {

constexpr std::string_view kAboutBlank = "about:blank";
constexpr std::string_view kMainLabel = "main";

void send(const WebHooks& hooks, json::Object payload) {
  if (hooks.emit) hooks.emit(json::Value(std::move(payload)));
}

void send_url(const WebHooks& hooks, std::string_view kind, std::string_view url) {
  send(hooks, {{"kind", std::string(kind)}, {"url", std::string(url)}});
}

// The field's origin; a field left poisoned counts as empty.
std::optional<std::string> read_origin(const OriginField& field) {
  // Hooks may come without a field; an absent one restricts nothing.
  if (!field) return std::nullopt;
  auto guard = field->lock();
  if (!guard) return std::nullopt;
  return **guard;
}

// Converts logical to physical units with the main window's scale, or 1 when that window is gone:
// at 1.5, x 10 and width 200 become 15 and 300. It looks up a window, so the callers here use it
// inside event-loop tasks.
shell::Rect physical(shell::App& app, double x, double y, double width, double height) {
  shell::WindowImpl* main = app.window(kMainLabel);
  double scale = main != nullptr ? main->scale_factor() : 1.0;
  return {x * scale, y * scale, width * scale, height * scale};
}

const std::string kLabel(kBrowserViewLabel);

}  // namespace

// Compares scheme, host and port; the path plays no part. Text that does not parse matches no
// origin.
bool same_origin(std::string_view origin, std::string_view url) {
  auto parsed = platform::parse_url(url);
  return parsed && parsed->origin() == origin;
}

// False stops the navigation, and a notice says why. The artifact origin counts only while no lock
// is set, where it keeps free browsing off the artifact. With both fields at origin A, a page on B
// is "external"; once the lock is cleared, B passes and A is "blocked".
bool guard_web_navigation(const WebHooks& hooks, std::string_view url) {
  // Has to come before the address check, which would refuse this scheme.
  if (url == kAboutBlank) return true;
  if (!check_web_address(url)) {
    send_url(hooks, "blocked", url);
    return false;
  }
  std::optional<std::string> locked = read_origin(hooks.origin_lock);
  std::optional<std::string> artifact = read_origin(hooks.artifact_origin);
  if (locked) {
    if (same_origin(*locked, url)) return true;
    send_url(hooks, "external", url);
    return false;
  }
  if (artifact && same_origin(*artifact, url)) {
    send_url(hooks, "blocked", url);
    return false;
  }
  return true;
}

// A start sends one notice, "loading" with true; a finish sends two, "loading" with false and then
// "navigated".
void report_web_page_load(const WebHooks& hooks, std::string_view url, bool finished) {
  if (url == kAboutBlank) return;
  send(hooks, {{"kind", "loading"}, {"loading", !finished}, {"url", std::string(url)}});
  if (finished) send_url(hooks, "navigated", url);
}

void report_web_title(const WebHooks& hooks, std::string_view title) {
  send(hooks, {{"kind", "title"}, {"title", std::string(title)}});
}

// The address goes back into the same view instead of a new window. Only its form is checked here;
// the origin rules apply when the guard sees the resulting navigation.
void redirect_web_new_window(const WebHooks& hooks, std::string_view url) {
  if (url == kAboutBlank) return;
  if (!check_web_address(url)) {
    send_url(hooks, "blocked", url);
    return;
  }
  if (hooks.load_in_view) hooks.load_in_view(std::string(url));
}

void refuse_web_download(const WebHooks& hooks, std::string_view url) {
  send_url(hooks, "download", url);
}

// Sets what the guard will enforce, so callers run it before asking for the load. Without
// lock_origin only the lock is cleared: the artifact origin stays, and the guard can still block
// it. Both field locks are released on return, before the caller waits for the loop, so a guard
// reading them during the load is not held up by that caller.
Result<void> navigate_web_view(WebView& state, const platform::Url& url, bool lock_origin) {
  auto locked = VELKA_TRY(state.locked_origin->lock());
  if (!lock_origin) {
    locked->reset();
    return {};
  }
  std::string origin = url.origin();
  {
    // Taken while the first field is still locked; other code needing both at once must keep this
    // order to avoid a deadlock.
    auto artifact = VELKA_TRY(state.artifact_origin->lock());
    *artifact = origin;
  }
  *locked = std::move(origin);
  return {};
}

// Only builds the configuration; web_open adds the view. The callbacks share one WebHooks, which
// lives as long as the last of them, and refer to app by reference, so app must outlive them.
shell::WebviewConfig open_web_view(shell::App& app, const std::string& url, const WebView& state) {
  auto hooks = std::make_shared<WebHooks>();
  hooks->origin_lock = state.locked_origin;
  hooks->artifact_origin = state.artifact_origin;
  hooks->emit = [&app](const json::Value& payload) {
    (void)app.emit_to(kMainLabel, kWebEvent, payload);
  };
  // Not from inside the engine's call: the address is loaded by a task of
  // its own, through the same guard; a view gone by then is ignored.
  hooks->load_in_view = [&app](std::string address) {
    app.post([&app, address = std::move(address)] {
      (void)app.webview_call(kLabel, "navigate",
                             [&](shell::WebviewImpl& view) { view.navigate(address); });
    });
  };

  shell::WebviewConfig config;
  config.label = kLabel;
  config.url = url;
  config.command_bridge = false;
  config.drag_drop = false;
  config.navigation = [hooks](const std::string& u) { return guard_web_navigation(*hooks, u); };
  config.page_load = [hooks](const std::string& u, bool finished) {
    report_web_page_load(*hooks, u, finished);
  };
  config.title_changed = [hooks](const std::string& title) { report_web_title(*hooks, title); };
  config.new_window = [hooks](const std::string& u) { redirect_web_new_window(*hooks, u); };
  config.download = [hooks](const std::string& u) { refuse_web_download(*hooks, u); };
  refuse_app_resource(config);
  return config;
}

// Reuses the open view or creates one. Holding the view lock to the end keeps two simultaneous
// calls from both creating a view with the same label. The label is stored only after creation has
// succeeded, so after a failure the next call tries again.
Result<void> web_open(shell::App& app, WebView& state, std::string_view url, bool lock_origin) {
  platform::Url address = VELKA_TRY(check_web_address(url));
  auto view = VELKA_TRY(state.view->lock());
  VELKA_TRY(navigate_web_view(state, address, lock_origin));
  if (*view) {
    return on_event_loop(app, [&] {
      return app.webview_call(**view, "navigate",
                              [&](shell::WebviewImpl& v) { v.navigate(address.href()); });
    });
  }
  auto created = on_event_loop(app, [&]() -> Result<void> {
    // Looked up inside the task, since the window may have gone between the command and its turn
    // on the loop.
    if (app.window(kMainLabel) == nullptr) return fail(std::string(kNoMainWindowMessage));
    shell::WebviewConfig config = open_web_view(app, address.href(), state);
    // A placeholder of one logical unit each way; web_bounds gives the real place and web_visible
    // shows the view.
    config.bounds = physical(app, 0, 0, 1, 1);
    VELKA_TRY(app.add_webview(std::string(kMainLabel), config));
    auto hidden = app.webview_call(kLabel, "hide", [](shell::WebviewImpl& v) { v.hide(); });
    // A view that cannot be hidden is closed again rather than left alive
    // where no command could reach it.
    if (!hidden) (void)app.close_webview(kLabel);
    return hidden;
  });
  if (!created) return created;
  *view = kLabel;
  return {};
}

// Never creates a view. The test for an open one comes before the origins are changed, so a call
// refused for lack of a page leaves them as they were.
Result<void> web_navigate(shell::App& app, WebView& state, std::string_view url, bool lock_origin) {
  platform::Url address = VELKA_TRY(check_web_address(url));
  auto view = VELKA_TRY(state.view->lock());
  if (!*view) return fail(std::string(kNoPageMessage));
  VELKA_TRY(navigate_web_view(state, address, lock_origin));
  return on_event_loop(app, [&] {
    return app.webview_call(**view, "navigate",
                            [&](shell::WebviewImpl& v) { v.navigate(address.href()); });
  });
}

// Sizes below 1 are raised before scaling: 0 by 300 at scale 2 becomes 2 by 600. With no open view
// the call succeeds and does nothing.
Result<void> web_bounds(shell::App& app, WebView& state, const records::Bounds& bounds) {
  auto view = VELKA_TRY(state.view->lock());
  if (!*view) return {};
  return on_event_loop(app, [&] {
    shell::Rect rect = physical(app, bounds.x, bounds.y, std::max(bounds.width, 1.0),
                                std::max(bounds.height, 1.0));
    return app.webview_call(**view, "set_bounds",
                            [&](shell::WebviewImpl& v) { v.set_bounds(rect); });
  });
}

Result<void> web_visible(shell::App& app, WebView& state, bool visible) {
  auto view = VELKA_TRY(state.view->lock());
  if (!*view) return {};
  return on_event_loop(app, [&] {
    if (visible) return app.webview_call(**view, "show", [](shell::WebviewImpl& v) { v.show(); });
    return app.webview_call(**view, "hide", [](shell::WebviewImpl& v) { v.hide(); });
  });
}

Result<void> web_nav(shell::App& app, WebView& state, std::string_view action) {
  auto view = VELKA_TRY(state.view->lock());
  if (!*view) return {};
  // Stays empty for "reload", which the task below takes as its sign to call the view's own reload
  // instead of running a script.
  std::string script;
  if (action == "back") {
    script = "history.back()";
  } else if (action == "forward") {
    script = "history.forward()";
  } else if (action != "reload") {
    return fail(std::string(kUnknownActionMessage));
  }
  return on_event_loop(app, [&] {
    if (script.empty()) {
      return app.webview_call(**view, "reload", [](shell::WebviewImpl& v) { v.reload(); });
    }
    return app.webview_call(**view, "eval", [&](shell::WebviewImpl& v) { v.eval(script); });
  });
}

// Empties the field under its lock first, so later commands find no view even if closing then
// fails. With no view open, the call still moves the focus to the main web view.
Result<void> web_close(shell::App& app, WebView& state) {
  std::optional<std::string> taken;
  {
    auto view = VELKA_TRY(state.view->lock());
    taken = std::exchange(*view, std::nullopt);
  }
  return on_event_loop(app, [&]() -> Result<void> {
    if (taken) VELKA_TRY(app.close_webview(*taken));
    (void)app.webview_call(kMainLabel, "focus", [](shell::WebviewImpl& v) { v.focus(); });
    return {};
  });
}

}  // namespace velka::artifacts
