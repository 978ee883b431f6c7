/*
 * Opens, refreshes, controls and closes the windows that show artifacts, each a window with a
 * toolbar view above a page view. The entry map, keyed by window number, records what each window
 * shows; labels derived from the number connect entries, windows and web views. Opening, updating
 * and reloading take the gate first and the map's lock later and briefly. The map's lock is
 * released before any hop to the event loop, because window events handled there take it too.
 * Toolbar commands turn the caller's label into a number, while window events lead to layout,
 * geometry reports and the final clean-up.
 */
#include "artifacts/artifact_windows.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "artifacts/artifact_hooks.hpp"
#include "artifacts/artifact_store.hpp"
#include "artifacts/event_loop_call.hpp"
#include "artifacts/web_address.hpp"
#include "artifacts/window_labels.hpp"
#include "json/write.hpp"
#include "platform/url.hpp"

namespace velka::artifacts {

namespace {

// Runs `body` on the entry of `number` under the map's lock.
template <class F>
auto with_entry(ArtifactWindows& windows, uint32_t number, F&& body)
    -> Result<std::invoke_result_t<F&, ArtifactWindowEntry&>> {
  // Held while `body` runs, so a body must be short and must not lock the map again. The callers
  // below copy out what they need instead of keeping a reference to the entry.
  auto map = windows.windows.lock();
  if (!map) return fail(map.error());
  auto found = (*map)->find(number);
  // An entry that is present but null counts as gone.
  if (found == (*map)->end() || !found->second) return fail(std::string(kWindowGoneMessage));
  // A void body has no value to wrap, so success is returned separately.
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
  // The parser also accepts the labels of the window and its page view. Rebuilding the toolbar
  // label from the number and comparing leaves only the toolbar itself as a permitted caller.
  if (!parsed || webview_label != artifact_bar_label(parsed->number)) {
    return fail(std::string(kNotFromToolbarMessage));
  }
  return parsed->number;
}

// Compares the project as exact text with what artifact_window_open stored, so another spelling of
// the same folder finds no window. The lowest number wins if several match. A map that cannot be
// locked looks like "not open".
std::optional<uint32_t> find_artifact_window(ArtifactWindows& windows, std::string_view project,
                                             std::string_view artifact_id) {
  auto map = windows.windows.lock();
  if (!map) return std::nullopt;
  for (const auto& [number, entry] : **map) {
    if (entry && entry->project == project && entry->artifact_id == artifact_id) return number;
  }
  return std::nullopt;
}

// Assembled by hand in a fixed key order: title, kind, version, pinned. The two texts go through
// json::quote, and the last piece also closes the object.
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

// Answers a copy, which stays valid when the window closes or is reloaded after the lock is
// released.
Result<WindowEntryInfo> window_entry_info(ArtifactWindows& windows, uint32_t number) {
  return with_entry(windows, number, [](ArtifactWindowEntry& entry) {
    return WindowEntryInfo{entry.title, entry.version, entry.pinned, entry.kind};
  });
}

// Project, id and version are copied under one lock and so belong to the same moment, even if a
// reload swaps the entry right afterwards.
Result<WindowEntryArtifact> window_entry_artifact(ArtifactWindows& windows, uint32_t number) {
  return with_entry(windows, number, [](ArtifactWindowEntry& entry) {
    return WindowEntryArtifact{entry.project, entry.artifact_id, entry.version};
  });
}

// `outside_link` is none until the page has tried to leave, and again after each load into the
// window.
Result<WindowEntryLinks> window_entry_links(ArtifactWindows& windows, uint32_t number) {
  return with_entry(windows, number, [](ArtifactWindowEntry& entry) {
    return WindowEntryLinks{entry.page_url, entry.outside_link};
  });
}

Result<uint32_t> window_entry_version(ArtifactWindows& windows, uint32_t number) {
  return with_entry(windows, number, [](ArtifactWindowEntry& entry) { return entry.version; });
}

// Changes the entry only; artifact_window_pin sets the window itself beforehand.
Result<void> set_window_entry_pinned(ArtifactWindows& windows, uint32_t number, bool pinned) {
  return with_entry(windows, number,
                    [pinned](ArtifactWindowEntry& entry) { entry.pinned = pinned; });
}

namespace {

// In logical pixels. The window gets these as its minimum size, and saved or listed sizes below
// them are not used.
constexpr double kMinWidth = 360;
constexpr double kMinHeight = 280;
// Upper bound for a restored size: a saved width of 20000 opens as 16384.
constexpr double kMaxLength = 16384;
// Sizes below these, rounded to the nearest pixel, are under the minimum.
constexpr double kReportWidth = 359.5;
constexpr double kReportHeight = 279.5;
constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kToolbarPage = "artifact-window.html";

// Guards the action in between_lookups, which must not be touched without it. Both are
// function-local statics, created on first use.
std::mutex& seam_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& between_lookups() {
  static std::function<void()> action;
  return action;
}

// One window query by the shell's function name; the shell's error when the
// window is gone or the query fails.
template <class F>
auto query(shell::App& app, const std::string& label, std::string_view name, F get)
    -> Result<decltype(get(std::declval<shell::WindowImpl&>()))> {
  // Filled by the callback. Dereferencing it below relies on window_call having run the callback
  // whenever it reports success.
  std::optional<decltype(get(std::declval<shell::WindowImpl&>()))> out;
  VELKA_TRY(app.window_call(label, name, [&](shell::WindowImpl& w) { out = get(w); }));
  return std::move(*out);
}

// A failed query counts as not minimised; callers then go on to further queries, which handle
// their own failure.
bool reports_minimized(shell::App& app, const std::string& label) {
  return query(app, label, "is_minimized", [](shell::WindowImpl& w) { return w.is_minimized(); })
      .value_or(false);
}

// The position is that of the outer frame and the size that of the inner area.
struct LogicalGeometry {
  double x = 0, y = 0, width = 0, height = 0;
};

// Scale factor, outer position and inner size, in this order, in logical
// pixels; none when a query fails.
std::optional<LogicalGeometry> logical_geometry(shell::App& app, const std::string& label) {
  auto scale =
      query(app, label, "scale_factor", [](shell::WindowImpl& w) { return w.scale_factor(); });
  // Written as a negated comparison so that NaN is refused along with zero and negative factors;
  // the factor is a divisor below.
  if (!scale || !(*scale > 0)) return std::nullopt;
  auto position =
      query(app, label, "outer_position", [](shell::WindowImpl& w) { return w.outer_position(); });
  if (!position) return std::nullopt;
  auto size = query(app, label, "inner_size", [](shell::WindowImpl& w) { return w.inner_size(); });
  if (!size) return std::nullopt;
  // The shell reports physical pixels: at a scale of 1.5, an inner width of 1200 becomes 800.
  return LogicalGeometry{position->x / *scale, position->y / *scale, size->width / *scale,
                         size->height / *scale};
}

// Takes a logical width and answers physical pixels, as does page_bounds.
shell::Rect toolbar_bounds(double width, double scale) {
  return {0, 0, width * scale, kToolbarHeight * scale};
}
shell::Rect page_bounds(double width, double height, double scale) {
  // Begins exactly where the toolbar ends. The height is kept to at least one logical pixel, so a
  // window lower than the toolbar never yields a zero or negative rectangle.
  return {0, kToolbarHeight * scale, width * scale, std::max(height - kToolbarHeight, 1.0) * scale};
}

// The two web views follow the window's inner size.
void lay_out(shell::App& app, uint32_t number) {
  std::string label = artifact_window_label(number);
  // A minimised window's size says nothing about the area its views will have once restored, so
  // the bounds stay as they are.
  if (reports_minimized(app, label)) return;
  auto size = query(app, label, "inner_size", [](shell::WindowImpl& w) { return w.inner_size(); });
  auto scale =
      query(app, label, "scale_factor", [](shell::WindowImpl& w) { return w.scale_factor(); });
  if (!size || !scale || !(*scale > 0) || size->width == 0 || size->height == 0) return;
  double width = std::max(size->width / *scale, 1.0);
  double height = size->height / *scale;
  // Both rectangles come from the same size and scale, so the views meet without a gap. The two
  // calls are independent: if one view cannot be reached, the other is still laid out.
  shell::Rect bar = toolbar_bounds(width, *scale);
  shell::Rect page = page_bounds(width, height, *scale);
  (void)app.webview_call(artifact_bar_label(number), "set_bounds",
                         [&](shell::WebviewImpl& v) { v.set_bounds(bar); });
  (void)app.webview_call(artifact_view_label(number), "set_bounds",
                         [&](shell::WebviewImpl& v) { v.set_bounds(page); });
}

// After the window is gone: its entry and page token go, and the main
// window hears of it unless the program is closing.
void clean_up(shell::App& app, uint32_t number) {
  auto windows = app.state<ArtifactWindows>();
  if (!windows) return;
  // Moved out of the map so that revoking the token and sending the event happen after the map's
  // lock is released.
  std::shared_ptr<ArtifactWindowEntry> removed;
  {
    auto map = windows->windows.lock();
    if (!map) return;
    auto found = (*map)->find(number);
    // No entry means that creation failed and was already undone, so neither a revocation nor a
    // "closed" event follows from here.
    if (found == (*map)->end()) return;
    removed = std::move(found->second);
    (*map)->erase(found);
  }
  if (!removed) return;
  if (auto server = app.state<ArtifactServer>()) revoke_page_token(*server, removed->page_token);
  // Set by close_artifact_windows before it closes anything, so windows ended by the program's
  // exit are not announced as closed.
  if (!windows->closing) {
    emit_artifact_windows_event(app, json::Value::object({{"kind", "closed"},
                                                          {"project", removed->project},
                                                          {"id", removed->artifact_id}}));
  }
}

// Puts a new page version into window n: registers its page, swaps it into
// the entry, revokes the former page and points the page web view at it.
Result<void> load_artifact_into_window(shell::App& app, ArtifactWindows& windows,
                                       ArtifactServer& server, workspace::Workspace& workspace,
                                       uint32_t number, std::optional<uint32_t> version) {
  // A copy, because importing and registering the page run without the map's lock. The window can
  // close in that time, which is why the entry is looked up again before the swap.
  WindowEntryArtifact shown = VELKA_TRY(window_entry_artifact(windows, number));
  std::string folder = VELKA_TRY(import_staged_artifacts(workspace, shown.project));
  ArtifactPage page = VELKA_TRY(open_artifact_page(server, folder, shown.artifact_id, version));
  // From here the new page is registered with the server but no entry owns its token. Each failure
  // before the swap must go through this, or the page would stay registered with nobody left to
  // revoke it.
  auto refuse = [&](std::string message) -> Result<void> {
    revoke_page_token(server, page.token);
    return fail(std::move(message));
  };
  if (!platform::parse_url(page.url)) return refuse(std::string(kBadPageUrlMessage));
  {
    std::function<void()> action;
    {
      std::lock_guard lock(seam_mutex());
      // Taken out under the mutex, so it runs for one load only, and called after the mutex is
      // released, so it may itself register another action.
      action = std::exchange(between_lookups(), nullptr);
    }
    if (action) action();
  }
  std::string old_token;
  PageOrigin origin;
  {
    // Second lookup. From the swap on, the entry owns the new token and clean_up revokes that one
    // if the window closes.
    auto map = windows.windows.lock();
    if (!map) return refuse(map.error());
    auto found = (*map)->find(number);
    if (found == (*map)->end() || !found->second) return refuse(std::string(kWindowGoneMessage));
    ArtifactWindowEntry& entry = *found->second;
    entry.title = page.title;
    entry.page_url = page.url;
    entry.version = page.version;
    entry.kind = page.kind;
    // The refused link belonged to the former page and must not be openable from the new one.
    entry.outside_link.reset();
    old_token = std::exchange(entry.page_token, page.token);
    origin = entry.page_origin;
  }
  revoke_page_token(server, old_token);
  // The page view's navigation guard shares this origin, so it has to be updated before the
  // navigation below; otherwise the guard would still hold the former page's origin.
  if (origin) *origin->lock_ignoring_poison() = page.origin;
  std::string view = artifact_view_label(number);
  VELKA_TRY(on_event_loop(app, [&]() -> Result<void> {
    // The window may have closed after the swap. clean_up then takes care of the token, so there
    // is nothing to revoke here.
    if (app.webview(view) == nullptr) return fail(std::string(kWindowGoneMessage));
    VELKA_TRY(
        app.webview_call(view, "navigate", [&](shell::WebviewImpl& v) { v.navigate(page.url); }));
    std::string title = page.title + " · Velka";
    (void)app.window_call(artifact_window_label(number), "set_title",
                          [&](shell::WindowImpl& w) { w.set_title(title); });
    return {};
  }));
  (void)app.emit_to(artifact_bar_label(number), kArtifactWindowEvent,
                    json::Value::object({{"kind", "info"}}));
  return {};
}

}  // namespace

WindowPlacement artifact_window_placement(const std::optional<records::Geometry>& geometry,
                                          const std::vector<shell::Monitor>& monitors) {
  // Starts from the defaults, without a position. Size and position are judged separately, so one
  // can be restored without the other.
  WindowPlacement placement;
  if (!geometry) return placement;
  placement.pinned = geometry->pinned;
  // Width and height are taken together or not at all: a saved 350 by 600 keeps the default size,
  // since 350 is below 360.
  if (std::isfinite(geometry->width) && geometry->width >= kMinWidth &&
      std::isfinite(geometry->height) && geometry->height >= kMinHeight) {
    placement.width = std::min(geometry->width, kMaxLength);
    placement.height = std::min(geometry->height, kMaxLength);
  }
  if (!geometry->x || !geometry->y || !std::isfinite(*geometry->x) ||
      !std::isfinite(*geometry->y)) {
    return placement;
  }
  // A point slightly inside the upper left corner decides whether the window can still be reached.
  // With one monitor of 1920 by 1080 at the origin and a scale of 1, x = -30 gives 10 and is kept,
  // while x = -50 gives -10 and is dropped.
  double px = *geometry->x + 40;
  double py = *geometry->y + 20;
  for (const shell::Monitor& m : monitors) {
    double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    // Monitors are given in physical pixels and the saved position in logical ones, so each
    // monitor is divided by its own scale: 2560 wide at a scale of 2 covers 1280.
    double rx = m.position.x / scale, ry = m.position.y / scale;
    double rw = m.size.width / scale, rh = m.size.height / scale;
    // Right and lower edges are excluded, so a point on the edge shared by two monitors belongs to
    // one of them. If no monitor holds the point, x and y stay unset.
    if (rx <= px && px < rx + rw && ry <= py && py < ry + rh) {
      placement.x = geometry->x;
      placement.y = geometry->y;
      break;
    }
  }
  return placement;
}

Result<void> create_artifact_window(shell::App& app,
                                    const std::shared_ptr<ArtifactWindows>& windows,
                                    uint32_t number, std::string_view project,
                                    std::string_view artifact_id, const ArtifactPage& page,
                                    const std::string& token,
                                    const std::optional<records::Geometry>& geometry) {
  if (!platform::parse_url(page.url)) return fail(std::string(kBadPageUrlMessage));
  // The whole construction runs on the event loop as one call, and its references to the caller's
  // arguments last because the result is awaited.
  return on_event_loop(app, [&]() -> Result<void> {
    WindowPlacement place = artifact_window_placement(geometry, app.backend().monitors());
    // One object shared by the entry and the page's hooks, so that load_artifact_into_window can
    // later change the origin the hooks see.
    auto origin = std::make_shared<PoisonMutex<std::string>>(page.origin);
    {
      // Entered before the window exists, so that events and commands coming from the new window
      // find it. The block ends the map's lock before the shell is called.
      auto entry = std::make_shared<ArtifactWindowEntry>();
      entry->project = std::string(project);
      entry->artifact_id = std::string(artifact_id);
      entry->title = page.title;
      entry->page_token = token;
      entry->page_url = page.url;
      entry->page_origin = origin;
      entry->version = page.version;
      entry->pinned = place.pinned;
      entry->kind = page.kind;
      auto map = VELKA_TRY(windows->windows.lock());
      (*map)[number] = std::move(entry);
    }

    std::string label = artifact_window_label(number);
    shell::WindowConfig window;
    window.label = label;
    window.title = page.title + " · Velka";
    window.width = place.width;
    window.height = place.height;
    window.min_width = kMinWidth;
    window.min_height = kMinHeight;
    window.x = place.x;
    window.y = place.y;
    window.resizable = true;
    // Without system decorations, the toolbar view supplies dragging, minimising, maximising and
    // closing through artifact_window_control.
    window.decorations = false;
    window.always_on_top = place.pinned;
    // A failure here leaves the entry in the map; artifact_window_open erases it and revokes the
    // page's token.
    VELKA_TRY(app.create_window(window));
    // The real scale is known only once the window exists, and the bounds of both views depend on
    // it.
    double scale = app.window(label)->scale_factor();
    if (!(scale > 0)) scale = 1;

    shell::WebviewConfig bar;
    bar.label = artifact_bar_label(number);
    bar.url = std::string(kToolbarPage);
    bar.bounds = toolbar_bounds(place.width, scale);
    bar.drag_drop = false;
    attach_toolbar_hooks(bar, app_origin(app));

    shell::WebviewConfig view;
    view.label = artifact_view_label(number);
    view.url = page.url;
    view.bounds = page_bounds(place.width, place.height, scale);
    view.focus = false;
    view.drag_drop = false;
    // Switched off for the artifact's page but not for the toolbar view. The commands below that
    // take a caller accept only the toolbar's label as well.
    view.command_bridge = false;
    attach_page_hooks(view, PageHooks{windows, toolbar_emitter(app), number, origin});

    auto added = app.add_webview(label, bar);
    // The page view is added only when the toolbar view succeeded, so `added` holds the first
    // failure.
    if (added) added = app.add_webview(label, view);
    if (!added) {
      // The entry goes first, so that the window's end sends no "closed"
      // for an artifact the main window still counts as open.
      if (auto map = windows->windows.lock()) (*map)->erase(number);
      (void)app.window_call(label, "close", [](shell::WindowImpl& w) { w.close(); });
      return added;
    }
    return {};
  });
}

void on_artifact_window_event(shell::App& app, const std::string& window_label,
                              const shell::WindowEvent& event) {
  auto parsed = parse_artifact_window_label(window_label);
  // Events of the main window and of labels that are no artifact window are ignored.
  if (!parsed || parsed->kind != ArtifactLabelKind::kWindow) return;
  switch (event.kind) {
    case shell::WindowEventKind::kResized:
    // The views' bounds are in physical pixels, so a new scale factor calls for a new layout just
    // as a new size does.
    case shell::WindowEventKind::kScaleFactorChanged:
      lay_out(app, parsed->number);
      report_artifact_window_geometry(app, parsed->number);
      return;
    case shell::WindowEventKind::kMoved:
      report_artifact_window_geometry(app, parsed->number);
      return;
    case shell::WindowEventKind::kDestroyed:
      // Waits for the actual end of the window, so every way of closing it leads through the same
      // clean-up.
      clean_up(app, parsed->number);
      return;
    default:
      return;
  }
}

void report_artifact_window_geometry(shell::App& app, uint32_t number) {
  std::string label = artifact_window_label(number);
  // Nothing is sent while minimised, so the main window does not receive the geometry of a hidden
  // window.
  if (reports_minimized(app, label)) return;
  auto geometry = logical_geometry(app, label);
  // The limits lie half a pixel below the minimum because dividing by the scale can land just
  // under it: a width of 359.6 is reported, 359.4 is not.
  if (!geometry || geometry->width < kReportWidth || geometry->height < kReportHeight) return;
  auto windows = app.state<ArtifactWindows>();
  if (!windows) return;
  // Copied under the lock; the event is sent after its release.
  std::string project, id;
  bool pinned = false;
  {
    auto map = windows->windows.lock();
    if (!map) return;
    auto found = (*map)->find(number);
    if (found == (*map)->end() || !found->second) return;
    project = found->second->project;
    id = found->second->artifact_id;
    pinned = found->second->pinned;
  }
  emit_artifact_windows_event(app, json::Value::object({{"kind", "geometry"},
                                                        {"project", project},
                                                        {"id", id},
                                                        {"x", geometry->x},
                                                        {"y", geometry->y},
                                                        {"width", geometry->width},
                                                        {"height", geometry->height},
                                                        {"pinned", pinned}}));
}

void close_artifact_windows(shell::App& app) {
  // Must come before the first close, since clean_up reads the flag when each window ends.
  if (auto windows = app.state<ArtifactWindows>()) windows->closing.exchange(true);
  for (const auto& label : app.window_labels()) {
    auto parsed = parse_artifact_window_label(label);
    if (!parsed || parsed->kind != ArtifactLabelKind::kWindow) continue;
    (void)app.window_call(label, "close", [](shell::WindowImpl& w) { w.close(); });
  }
}

// Delivery is best effort: callers are not told when the main window cannot be reached.
void emit_artifact_windows_event(shell::App& app, const json::Value& payload) {
  (void)app.emit_to(kMainLabel, kArtifactWindowsEvent, payload);
}

Result<void> artifact_window_open(shell::App& app, const std::shared_ptr<ArtifactWindows>& windows,
                                  ArtifactServer& server, workspace::Workspace& workspace,
                                  std::string_view project, std::string_view id,
                                  std::optional<uint32_t> version,
                                  const std::optional<records::Geometry>& geometry) {
  // Held until the return, so a second request to open the same artifact waits, then finds the
  // first one's window and reuses it instead of creating another.
  auto gate = windows->gate.lock();
  if (auto number = find_artifact_window(*windows, project, id)) {
    // If loading fails, the error is answered and the window is not brought forward. Once it has
    // succeeded, failures in raising the window no longer count.
    VELKA_TRY(load_artifact_into_window(app, *windows, server, workspace, *number, version));
    std::string label = artifact_window_label(*number);
    (void)on_event_loop(app, [&]() -> Result<void> {
      (void)app.window_call(label, "unminimize", [](shell::WindowImpl& w) { w.unminimize(); });
      (void)app.window_call(label, "show", [](shell::WindowImpl& w) { w.show(); });
      (void)app.window_call(label, "set_focus", [](shell::WindowImpl& w) { w.set_focus(); });
      return {};
    });
    return {};
  }
  // Without a main window the program is ending, and no new artifact window may appear. The lookup
  // is made on the event loop, and its answer is brought back in this variable.
  bool main_open = false;
  VELKA_TRY(on_event_loop(app, [&]() -> Result<void> {
    main_open = app.window(kMainLabel) != nullptr;
    return {};
  }));
  if (!main_open) return fail(std::string(kShuttingDownMessage));
  std::string folder = VELKA_TRY(import_staged_artifacts(workspace, project));
  ArtifactPage page = VELKA_TRY(open_artifact_page(server, folder, id, version));
  // The first window gets number 1. A number is used up even when creation fails, so the next
  // attempt works with fresh labels.
  uint32_t number = windows->counter.fetch_add(1) + 1;
  auto created =
      create_artifact_window(app, windows, number, project, id, page, page.token, geometry);
  if (!created) {
    // Creation may have failed before or after it erased the entry itself; erasing an absent
    // number does nothing. With the entry gone clean_up does not revoke the token, so that is done
    // here.
    if (auto map = windows->windows.lock()) (*map)->erase(number);
    revoke_page_token(server, page.token);
  }
  return created;
}

Result<bool> artifact_window_update(shell::App& app, ArtifactWindows& windows,
                                    ArtifactServer& server, workspace::Workspace& workspace,
                                    std::string_view project, std::string_view id) {
  auto gate = windows.gate.lock();
  auto number = find_artifact_window(windows, project, id);
  // An artifact without a window is no error: false tells the caller that nothing was updated.
  if (!number) return false;
  auto loaded = load_artifact_into_window(app, windows, server, workspace, *number, std::nullopt);
  // The failure goes to the window's toolbar as well as to the caller, because the user looking at
  // the window did not start the update.
  if (!loaded) {
    (void)app.emit_to(artifact_bar_label(*number), kArtifactWindowEvent,
                      json::Value::object({{"kind", "error"}, {"message", loaded.error()}}));
    return fail(loaded.error());
  }
  return true;
}

Result<void> artifact_window_reload(shell::App& app, ArtifactWindows& windows,
                                    ArtifactServer& server, workspace::Workspace& workspace,
                                    std::string_view caller) {
  // Checked before the gate, so a caller that is no toolbar is refused without queueing.
  uint32_t number = VELKA_TRY(artifact_window_number(caller));
  auto gate = windows.gate.lock();
  // Read only after the gate is passed: if version 3 is shown and an update queued ahead loads
  // version 4, the reload loads 4 again instead of going back to 3.
  uint32_t version = VELKA_TRY(window_entry_version(windows, number));
  return load_artifact_into_window(app, windows, server, workspace, number, version);
}

Result<std::vector<records::ArtifactWindowState>> artifact_window_list(shell::App& app,
                                                                       ArtifactWindows& windows) {
  // Carries the number and the pinned flag along with the state until the geometry is queried
  // without the map's lock.
  struct Copy {
    uint32_t number;
    records::ArtifactWindowState state;
    bool pinned;
  };
  std::vector<Copy> copies;
  {
    // The lock ends with this block. Holding it across the hop to the event loop could block
    // against a window event waiting for the same lock there.
    auto map = VELKA_TRY(windows.windows.lock());
    for (const auto& [number, entry] : *map) {
      if (!entry) continue;
      copies.push_back(
          {number, {entry->project, entry->artifact_id, entry->version, {}}, entry->pinned});
    }
  }
  // With no window open the event loop is not involved at all.
  if (!copies.empty()) {
    VELKA_TRY(on_event_loop(app, [&]() -> Result<void> {
      for (Copy& copy : copies) {
        std::string label = artifact_window_label(copy.number);
        // A window that is gone or minimised stays in the list, only without a geometry.
        if (app.window(label) == nullptr || reports_minimized(app, label)) continue;
        auto g = logical_geometry(app, label);
        // The full minimum applies here, so a size that is listed is one artifact_window_placement
        // accepts when it is handed back.
        if (!g || g->width < kMinWidth || g->height < kMinHeight) continue;
        copy.state.geometry = records::Geometry{g->x, g->y, g->width, g->height, copy.pinned};
      }
      return {};
    }));
  }
  std::vector<records::ArtifactWindowState> out;
  out.reserve(copies.size());
  for (Copy& copy : copies) out.push_back(std::move(copy.state));
  return out;
}

Result<void> artifact_window_to_velka(shell::App& app, ArtifactWindows& windows,
                                      std::string_view caller) {
  uint32_t number = VELKA_TRY(artifact_window_number(caller));
  // Copied before the close below, after which clean_up removes the entry.
  WindowEntryArtifact shown = VELKA_TRY(window_entry_artifact(windows, number));
  // Emitted before the window is asked to close, so the main window is told which version to take
  // over while the artifact still counts as open.
  emit_artifact_windows_event(app, json::Value::object({{"kind", "to-velka"},
                                                        {"project", shown.project},
                                                        {"id", shown.artifact_id},
                                                        {"version", shown.version}}));
  std::string label = artifact_window_label(number);
  return on_event_loop(app, [&]() -> Result<void> {
    std::string main(kMainLabel);
    (void)app.window_call(main, "unminimize", [](shell::WindowImpl& w) { w.unminimize(); });
    (void)app.window_call(main, "set_focus", [](shell::WindowImpl& w) { w.set_focus(); });
    // A window that has already closed has reached the wanted end, so this is a success.
    if (app.window(label) == nullptr) return {};
    return app.window_call(label, "close", [](shell::WindowImpl& w) { w.close(); });
  });
}

Result<bool> artifact_window_control(shell::App& app, std::string_view caller,
                                     records::WindowAction action) {
  using records::WindowAction;
  uint32_t number = VELKA_TRY(artifact_window_number(caller));
  std::string label = artifact_window_label(number);
  bool maximized = false;
  VELKA_TRY(on_event_loop(app, [&]() -> Result<void> {
    if (app.window(label) == nullptr) return fail(std::string(kWindowGoneMessage));
    // Wraps an argumentless window operation in window_call under the name the shell uses in its
    // errors.
    auto call = [&](std::string_view name, void (shell::WindowImpl::*op)()) {
      return app.window_call(label, name, [op](shell::WindowImpl& w) { (w.*op)(); });
    };
    auto is_maximized = [&] {
      return query(app, label, "is_maximized",
                   [](shell::WindowImpl& w) { return w.is_maximized(); });
    };
    switch (action) {
      case WindowAction::kDrag:
        VELKA_TRY(call("start_dragging", &shell::WindowImpl::start_dragging));
        break;
      case WindowAction::kMinimize:
        VELKA_TRY(call("minimize", &shell::WindowImpl::minimize));
        break;
      case WindowAction::kToggleMaximize:
        // Asks the window for its present state instead of remembering one, since the system can
        // maximise or restore it without this command.
        if (VELKA_TRY(is_maximized())) {
          VELKA_TRY(call("unmaximize", &shell::WindowImpl::unmaximize));
        } else {
          VELKA_TRY(call("maximize", &shell::WindowImpl::maximize));
        }
        break;
      case WindowAction::kClose:
        // Leaves before the query below, because the window may no longer exist to answer it. The
        // command then answers false.
        return call("close", &shell::WindowImpl::close);
      case WindowAction::kStatus:
        break;
    }
    // Read after the action, so the toolbar learns the resulting state. For kStatus this query is
    // the whole command.
    maximized = VELKA_TRY(is_maximized());
    return {};
  }));
  return maximized;
}

Result<void> artifact_window_pin(shell::App& app, ArtifactWindows& windows, std::string_view caller,
                                 bool pinned) {
  uint32_t number = VELKA_TRY(artifact_window_number(caller));
  std::string label = artifact_window_label(number);
  // The window is changed first: if that fails, the entry keeps its old value and nothing is
  // reported.
  VELKA_TRY(on_event_loop(app, [&]() -> Result<void> {
    if (app.window(label) == nullptr) return fail(std::string(kWindowGoneMessage));
    return app.window_call(label, "set_always_on_top",
                           [pinned](shell::WindowImpl& w) { w.set_always_on_top(pinned); });
  }));
  VELKA_TRY(set_window_entry_pinned(windows, number, pinned));
  // Follows the change of the entry, because the report takes the pinned flag from there. A
  // minimised window sends no report, but its entry already holds the new value.
  return on_event_loop(app, [&]() -> Result<void> {
    report_artifact_window_geometry(app, number);
    return {};
  });
}

Result<void> artifact_window_comment(shell::App& app, std::string_view caller) {
  uint32_t number = VELKA_TRY(artifact_window_number(caller));
  std::string view = artifact_view_label(number);
  return on_event_loop(app, [&]() -> Result<void> {
    if (app.webview(view) == nullptr) return fail(std::string(kWindowGoneMessage));
    // The toolbar's button acts on the other web view by running a script inside the artifact's
    // page.
    return app.webview_call(
        view, "eval", [](shell::WebviewImpl& v) { v.eval(std::string(kCommentToggleScript)); });
  });
}

// The "info" event sent after a load carries no details; title, kind, version and pinned state are
// answered here, for the calling toolbar's own window.
Result<WindowEntryInfo> artifact_window_info(ArtifactWindows& windows, std::string_view caller) {
  uint32_t number = VELKA_TRY(artifact_window_number(caller));
  return window_entry_info(windows, number);
}

Result<void> artifact_window_reveal(ArtifactWindows& windows, workspace::Workspace& workspace,
                                    shell::DesktopServices& opener, std::string_view caller) {
  uint32_t number = VELKA_TRY(artifact_window_number(caller));
  WindowEntryArtifact shown = VELKA_TRY(window_entry_artifact(windows, number));
  // The import answers the canonical project folder, which the two steps after it build on.
  std::string folder = VELKA_TRY(import_staged_artifacts(workspace, shown.project));
  records::Meta meta = VELKA_TRY(load_artifact_meta(folder, shown.artifact_id));
  // The version shown in the window, which need not be the newest one in the metadata.
  auto file = VELKA_TRY(artifact_version_path(folder, meta, shown.version));
  return opener.reveal({file.string()});
}

Result<void> artifact_window_browser(ArtifactWindows& windows, shell::DesktopServices& opener,
                                     std::string_view caller,
                                     const std::optional<std::string>& url) {
  uint32_t number = VELKA_TRY(artifact_window_number(caller));
  WindowEntryLinks links = VELKA_TRY(window_entry_links(windows, number));
  // Without an address the artifact's own page is opened, using the URL stored at the last load.
  if (!url) return opener.open_with_default(links.page_url);
  platform::Url address = VELKA_TRY(check_web_address(*url));
  std::string link = address.href();
  // Only the address the page last tried to leave for may be opened. The comparison uses the
  // parsed address's text, and that same text is opened, not the string the caller sent.
  if (!links.outside_link || *links.outside_link != link) {
    return fail(std::string(kLinkNotFromArtifactMessage));
  }
  return opener.open_with_default(link);
}

// Sets an action for the next load_artifact_into_window that gets past its URL check; it runs
// between that function's two entry lookups, with neither the map's lock nor the seam mutex held.
// A later call replaces an action that has not run yet.
void run_between_next_load_lookups(std::function<void()> action) {
  std::lock_guard lock(seam_mutex());
  between_lookups() = std::move(action);
}

}  // namespace velka::artifacts
