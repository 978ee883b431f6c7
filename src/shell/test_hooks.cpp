/*
 * Plays JSON test entries into a running app and answers each with a JSON result, so a test can
 * drive windows, web views, monitors, events and channels without a real user. run_test_entry is
 * the dispatcher: it reads the kind from "test", asks the app for its own handler first, then goes
 * through the built-in kinds. Small readers turn absent or wrongly typed fields into defaults, so
 * entries may be sparse. The open_webview kind installs hooks that write to a process-wide log
 * keyed by web-view label; webview_input can trigger such hooks on virtual web views, and the
 * hooks kind reads the log back.
 */
#include "shell/test_hooks.hpp"

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/base64.hpp"
#include "shell/virtual_window.hpp"

namespace velka::shell {

namespace {

// A missing key and a value that is not a string both give the empty string, so callers use
// empty() as their test for "not given".
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// Missing or non-numeric members count as 0, which is why an entry may leave out coordinates it
// does not care about.
double number_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_f64().value_or(0) : 0.0;
}

bool flag_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}

// The casts cut toward zero: {"x": 12.9, "y": -3.7} becomes 12, -3, and {} becomes 0, 0.
PhysicalPosition position_of(const json::Value& v) {
  return {static_cast<int32_t>(number_of(v, "x")), static_cast<int32_t>(number_of(v, "y"))};
}

PhysicalSize size_of(const json::Value& v) {
  return {static_cast<uint32_t>(number_of(v, "width")),
          static_cast<uint32_t>(number_of(v, "height"))};
}

// {"x","y","width","height","scale","primary","workArea":{"x","y","width","height"}},
// in physical pixels.
Monitor monitor_of(const json::Value& v) {
  Monitor m;
  m.name = text_of(v, "name");
  m.position = position_of(v);
  m.size = size_of(v);
  // Without "scale" the Monitor keeps its own default; a "scale" that is present but not a number
  // gives 1.
  if (const json::Value* scale = v.find("scale")) m.scale_factor = scale->get_f64().value_or(1);
  m.primary = flag_of(v, "primary");
  // The work area is only overwritten by an object; otherwise the fields stay as Monitor
  // initialises them and are not derived from the full size.
  if (const json::Value* work = v.find("workArea"); work && work->is_object()) {
    m.work_position = position_of(*work);
    m.work_size = size_of(*work);
  }
  return m;
}

// Snapshot of one window and its web views as JSON. The fields every WindowImpl offers come first;
// those that only the virtual classes can report are added after a dynamic_cast, so a test on the
// desktop shell must expect them to be absent.
json::Value window_state(App& app, const std::string& label) {
  json::Value out = json::Value::object({{"window", label}});
  WindowImpl* w = app.window(label);
  if (w == nullptr) {
    out["missing"] = true;
    return out;
  }
  out["title"] = w->title();
  out["visible"] = w->is_visible();
  out["focused"] = w->is_focused();
  out["width"] = w->inner_size().width;
  out["height"] = w->inner_size().height;
  out["scale"] = w->scale_factor();
  out["x"] = w->outer_position().x;
  out["y"] = w->outer_position().y;
  out["fullscreen"] = w->is_fullscreen();
  out["maximized"] = w->is_maximized();
  out["minimized"] = w->is_minimized();
  out["decorated"] = w->is_decorated();
  out["resizable"] = w->is_resizable();
  out["alwaysOnTop"] = w->is_always_on_top();
  if (auto* virtual_window = dynamic_cast<VirtualWindow*>(w)) {
    auto min = virtual_window->min_size();
    // The key is written even without a minimum size, so a test can tell "no minimum" from a
    // window that cannot report one.
    out["minSize"] =
        min ? json::Value::object({{"width", min->width}, {"height", min->height}}) : json::Value();
  }
  out["calls"] = json::Value(app.take_window_calls(label));
  json::Array views;
  for (const auto& v : app.webview_labels_of(label)) {
    WebviewImpl* view = app.webview(v);
    Rect b = view->bounds();
    json::Value row = json::Value::object({{"label", v},
                                           {"x", b.x},
                                           {"y", b.y},
                                           {"width", b.width},
                                           {"height", b.height},
                                           {"autoResize", view->auto_resize()},
                                           {"url", view->url()}});
    if (auto* virtual_view = dynamic_cast<VirtualWebview*>(view)) {
      // The key appears only when there is a start script, unlike the other virtual fields, which
      // are set for each virtual web view.
      if (!virtual_view->start_script().empty()) row["startScript"] = virtual_view->start_script();
      row["visible"] = virtual_view->visible();
      row["focused"] = virtual_view->focused();
      row["takesFocus"] = virtual_view->takes_focus();
      row["reloads"] = virtual_view->reloads();
      json::Array scripts;
      for (const auto& script : virtual_view->scripts()) scripts.push_back(json::Value(script));
      row["scripts"] = json::Value(std::move(scripts));
    }
    views.push_back(std::move(row));
  }
  out["webviews"] = json::Value(std::move(views));
  return out;
}

// What the engine hooks of test web views saw, by web-view label.
std::map<std::string, json::Array>& hook_log() {
  // A function-local static is built on first use and outlives the web views, so the log callbacks
  // can write to it for as long as they exist, and a label used again appends to the same array.
  static std::map<std::string, json::Array> log;
  return log;
}

// One report of a web-view engine, played into a web view of the web or
// headless shell through its hooks.
json::Value webview_input(App& app, const json::Value& entry) {
  const std::string kind = "webview_input";
  // The cast also yields null for a web view that exists but is not virtual, so "missing" covers
  // both cases.
  auto* view = dynamic_cast<VirtualWebview*>(app.webview(text_of(entry, "webview")));
  if (view == nullptr) return json::Value::object({{"test", kind}, {"missing", true}});
  std::string action = text_of(entry, "action");
  std::string value = text_of(entry, "value");
  json::Value out = json::Value::object({{"test", kind}, {"ok", true}});
  if (action == "navigate") {
    // A refused navigation is not an error of the entry: "ok" stays true and "allowed" carries the
    // verdict.
    out["allowed"] = view->load(value);
  } else if (action == "new_window") {
    view->new_window(value);
  } else if (action == "download") {
    view->download(value);
  } else if (action == "title") {
    view->title_changed(value);
  } else if (action == "app_request") {
    auto response = view->app_request(value);
    if (!response) return json::Value::object({{"test", kind}, {"error", "keine Adresse der App"}});
    json::Object headers;
    for (const auto& [name, text] : response->headers) headers[name] = json::Value(text);
    out["status"] = response->status;
    out["headers"] = json::Value(std::move(headers));
    out["body"] = std::move(response->body);
  } else if (action == "load_started" || action == "load_finished") {
    // Both actions share one call; the flag is true for load_finished and false for load_started.
    view->page_load(action == "load_finished");
  } else {
    return json::Value::object({{"test", kind}, {"error", "unbekannte Eingabe"}});
  }
  return out;
}

}  // namespace

// Only the exact value "1" switches the hooks on; unset, empty or "true" leaves them off.
bool test_hooks_enabled() {
  const char* v = std::getenv("VELKA_TEST_HOOKS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Runs one entry and returns its result. Kinds that merely act fall through to the shared ok
// object at the end, while kinds that report data or fail return their own object early.
json::Value run_test_entry(App& app, const json::Value& entry) {
  std::string kind = text_of(entry, "test");
  std::string label = text_of(entry, "window");
  if (label.empty()) label = "main";
  auto* virtual_window = dynamic_cast<VirtualWindow*>(app.window(label));
  json::Value ok = json::Value::object({{"test", kind}, {"ok", true}});

  // Looked up before the built-in kinds, so a handler registered under a name such as "tray"
  // replaces the built-in one. Its result is tagged with the kind only if it is an object, since
  // other values have no place for the key.
  if (const App::TestEntry* own = app.test_entry(kind)) {
    json::Value out = (*own)(app, entry);
    if (out.is_object()) out["test"] = kind;
    return out;
  }
  if (kind == "tray") {
    app.dispatch_tray(text_of(entry, "item"));
  } else if (kind == "drag_drop") {
    // A file drag over the window as the desktop shell reports it: the
    // phase, the paths and the position in physical pixels.
    WindowEvent e{WindowEventKind::kDragDrop};
    e.drop_phase = text_of(entry, "type");
    e.position = position_of(entry);
    if (const json::Value* paths = entry.find("paths"); paths && paths->is_array()) {
      for (const auto& p : paths->as_array()) {
        // Elements that are not strings are skipped, not reported, so the event may carry fewer
        // paths than the entry.
        if (p.is_string()) e.paths.push_back(p.as_string());
      }
    }
    app.dispatch_window_event(label, e);
  } else if (kind == "close_requested") {
    app.dispatch_window_event(label, WindowEvent{WindowEventKind::kCloseRequested});
  } else if (kind == "destroyed") {
    // Closes the window itself, whereas close_requested above only dispatches the event. An
    // unknown label does nothing and still answers ok.
    if (WindowImpl* w = app.window(label)) w->close();
  } else if (kind == "resize" && virtual_window) {
    // Needs a virtual window; for other windows the condition fails and the entry ends in the
    // unknown-entry error at the bottom.
    virtual_window->simulate_resize({static_cast<uint32_t>(number_of(entry, "width")),
                                     static_cast<uint32_t>(number_of(entry, "height"))});
  } else if (kind == "scale" && virtual_window) {
    virtual_window->simulate_scale(number_of(entry, "scale"));
  } else if (kind == "monitors") {
    std::vector<Monitor> list;
    if (const json::Value* given = entry.find("monitors"); given && given->is_array()) {
      for (const auto& m : given->as_array()) list.push_back(monitor_of(m));
    }
    // The new list has to be in the backend before the windows are told of the change below. They
    // are told even when the backend declines the list, which shows only in "ok".
    ok["ok"] = app.backend().set_monitors(std::move(list));
    for (const auto& name : app.window_labels()) {
      if (auto* v = dynamic_cast<VirtualWindow*>(app.window(name))) v->monitors_changed();
    }
  } else if (kind == "maximize" || kind == "minimize" || kind == "move") {
    // What the user does with the window manager.
    WindowImpl* w = app.window(label);
    if (w == nullptr) return json::Value::object({{"test", kind}, {"missing", true}});
    if (kind == "maximize") w->maximize();
    if (kind == "minimize") w->minimize();
    if (kind == "move") w->set_position(position_of(entry));
  } else if (kind == "fail_window_call") {
    // The flag is inverted: without "clear" the named call starts failing, with "clear": true it
    // stops.
    app.set_window_call_failing(label, text_of(entry, "name"), !flag_of(entry, "clear"));
  } else if (kind == "bell") {
    return json::Value::object({{"test", kind}, {"rings", app.backend().bell_rings()}});
  } else if (kind == "window_state") {
    json::Value out = window_state(app, label);
    out["test"] = kind;
    return out;
  } else if (kind == "emit") {
    const json::Value* payload = entry.find("payload");
    std::string target = text_of(entry, "target");
    auto sent =
        target.empty()
            ? app.emit(text_of(entry, "event"), payload ? *payload : json::Value())
            : app.emit_to(target, text_of(entry, "event"), payload ? *payload : json::Value());
    ok["ok"] = sent.has_value();
  } else if (kind == "channel") {
    std::string view = text_of(entry, "webview");
    Channel channel(&app, view.empty() ? "main" : view,
                    static_cast<uint32_t>(number_of(entry, "id")));
    if (const json::Value* messages = entry.find("messages"); messages && messages->is_array()) {
      for (const auto& m : messages->as_array()) channel.send(m);
    }
  } else if (kind == "open_webview") {
    std::string view = text_of(entry, "label");
    // Window and web view are each created only if absent. Repeating the entry for an existing web
    // view therefore ignores the new settings and just reports its url.
    if (app.window(label) == nullptr) {
      WindowConfig config;
      config.label = label;
      config.width = 800;
      config.height = 600;
      // No url: a bare window; the web view below becomes its page.
      if (auto made = app.create_window(config); !made) {
        return json::Value::object({{"error", made.error()}});
      }
    }
    if (app.webview(view) == nullptr) {
      WebviewConfig config;
      config.label = view;
      config.url = text_of(entry, "url");
      const json::Value* bridge = entry.find("bridge");
      // On unless "bridge" is literally false; a missing or non-boolean value keeps it on.
      // refuse_app_scheme below has the opposite default.
      config.command_bridge = !(bridge && bridge->is_bool() && !bridge->as_bool());
      // The engine hooks, for the desktop shell: each call is logged for the
      // "hooks" entry; navigation goes only to addresses with the given prefix.
      const json::Value* refuse = entry.find("refuse_app_scheme");
      config.refuse_app_scheme = refuse && refuse->is_bool() && refuse->as_bool();
      config.init_script = text_of(entry, "init_script");
      std::string prefix = text_of(entry, "navigation_prefix");
      // Captures the label by value because the hooks stored in the config are called after this
      // function has returned.
      auto log = [view](std::string hook, std::string text) {
        hook_log()[view].push_back(
            json::Value::object({{"hook", std::move(hook)}, {"text", std::move(text)}}));
      };
      if (!prefix.empty()) {
        config.navigation = [prefix](const std::string& url) {
          // rfind with start position 0 can match only at the beginning, so it is a starts-with
          // test: with prefix "app:", "app:start" passes and "my-app:" does not. about:blank
          // passes under any prefix.
          return url == "about:blank" || url.rfind(prefix, 0) == 0;
        };
      }
      config.new_window = [log](const std::string& url) { log("new_window", url); };
      config.download = [log](const std::string& url) { log("download", url); };
      config.title_changed = [log](const std::string& title) { log("title", title); };
      // The core's own hooks of one kind of web view in place of these.
      if (entry.find("hooks") != nullptr) {
        // The mere presence of "hooks" leads here, whatever its value. A failure returns before
        // add_webview, so no web view is created, though a window made above remains.
        auto attached = app.test_hooks() ? app.test_hooks()(app, config, entry)
                                         : Result<void>(fail("keine Hooks des Kerns"));
        if (!attached) return json::Value::object({{"test", kind}, {"error", attached.error()}});
      }
      // Refused navigations are logged whichever hook refused them.
      if (auto decide = config.navigation) {
        // Wrapped last so that it covers the prefix check as well as a hook set by the core.
        // decide is a copy of the earlier function; calling config.navigation here instead would
        // recurse. With no navigation hook set there is nothing to wrap.
        config.navigation = [log, decide](const std::string& url) {
          bool allowed = decide(url);
          if (!allowed) log("navigation", url);
          return allowed;
        };
      }
      if (auto made = app.add_webview(label, config); !made) {
        return json::Value::object({{"error", made.error()}});
      }
    }
    ok["url"] = app.webview(view)->url();
  } else if (kind == "webview_input") {
    return webview_input(app, entry);
  } else if (kind == "hooks") {
    auto& log = hook_log()[text_of(entry, "webview")];
    // Copies the log and leaves it in place, so a later read returns the same entries plus newer
    // ones. A label without entries gives an empty array.
    return json::Value::object({{"test", kind}, {"log", json::Value(log)}});
  } else if (kind == "last_call") {
    const auto& call = app.last_call();
    if (!call) return json::Value::object({{"test", kind}, {"missing", true}});
    json::Value out = json::Value::object(
        {{"test", kind}, {"cmd", call->cmd}, {"webview", call->webview}, {"window", call->window}});
    if (const auto* raw = std::get_if<RawBody>(&call->payload)) {
      // Raw bytes need not be valid text, so they travel as base64 with their headers; a JSON
      // payload is returned unchanged under "args". A test can tell the two forms apart by the
      // key.
      out["body_b64"] = platform::base64_encode(raw->bytes);
      json::Object headers;
      for (const auto& [k, v] : raw->headers) headers[k] = json::Value(v);
      out["headers"] = json::Value(std::move(headers));
    } else {
      out["args"] = std::get<json::Value>(call->payload);
    }
    return out;
  } else {
    return json::Value::object({{"test", kind}, {"error", "unbekannter Testeintrag"}});
  }
  return ok;
}

}  // namespace velka::shell
