/*
 * Connects the pages with the native backend. A page's call arrives as an Invoke, handle_invoke
 * passes it to a plugin command or to the program's own handler, and one answer goes back through
 * the reply sink. In the other direction, the emit functions find the web views that listen to an
 * event and deliver the message to them. App keeps windows and web views by label, and
 * dispatch_window_event turns backend events into page events and runs the close handshake.
 * Listeners and managed states have a mutex each, while the window, web view and pending close
 * maps are used without one.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/ascii.hpp"
#include "common/diag.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/restart.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/page_problems.hpp"
#include "shell/shell.hpp"
#include "shell/test_hooks.hpp"

namespace velka::shell {

namespace {
// Both names are compared directly in handle_plugin, ahead of the access check and the look-up in
// the command map.
constexpr std::string_view kCloseAnswerCommand = "plugin:window|close_request_answer";
constexpr std::string_view kPageProblemCommand = "plugin:page|problem";
}  // namespace

// --- Invoke -----------------------------------------------------------------

struct Invoke::Reply {
  // Invoke holds this struct through a shared pointer, so copies of one call share one reply and
  // one answered flag.
  std::shared_ptr<ReplySink> sink;
  std::atomic<bool> answered{false};
  std::string cmd;
  ~Reply() {
    // Runs when the last holder of the call lets go. The exchange sets the flag and returns its
    // old value, so an answered call sends nothing, while a dropped one still gives the page an
    // error instead of leaving it waiting.
    if (!answered.exchange(true) && sink) {
      sink->error("command " + cmd + " ended without a reply");
    }
  }
  // True for the first caller only, even when two threads answer at once, because testing and
  // setting the flag is one atomic step.
  bool claim() { return !answered.exchange(true); }
};

// Payload and taken bytes go behind shared pointers to const, so copying a call does not copy its
// contents. An empty set of taken bytes becomes a null pointer, which taken_bytes tests first.
Invoke::Invoke(std::string cmd, Payload payload, std::string webview_label,
               std::string window_label, std::shared_ptr<ReplySink> sink, json::TakenBytes taken)
    : cmd_(std::move(cmd)),
      payload_(std::make_shared<const Payload>(std::move(payload))),
      taken_(taken.empty() ? nullptr : std::make_shared<const json::TakenBytes>(std::move(taken))),
      webview_label_(std::move(webview_label)),
      window_label_(std::move(window_label)),
      reply_(std::make_shared<Reply>()) {
  reply_->sink = std::move(sink);
  // Reads the member, because the parameter `cmd` was already moved from in the initializer list.
  reply_->cmd = cmd_;
}

// Null both when the call carried no taken bytes and when none has this name. The pointer leads
// into the map the call holds, so it must not outlive the last copy of the call.
const std::string* Invoke::taken_bytes(std::string_view name) const {
  if (!taken_) return nullptr;
  auto it = taken_->find(name);
  return it == taken_->end() ? nullptr : &it->second;
}

bool Invoke::resolve(const json::Value& value) const {
  return resolve_json(json::to_text(value));
}

// The text goes to the sink as it stands, so it must already be valid JSON. As with the other
// answers, false means the call had been answered before and nothing was sent.
bool Invoke::resolve_json(std::string json_text) const {
  if (!reply_->claim()) return false;
  reply_->sink->ok_json(std::move(json_text));
  return true;
}

bool Invoke::resolve_raw(std::string bytes) const {
  if (!reply_->claim()) return false;
  reply_->sink->ok_raw(std::move(bytes));
  return true;
}

bool Invoke::reject(std::string message) const {
  if (!reply_->claim()) return false;
  reply_->sink->error(std::move(message));
  return true;
}

// Only a snapshot, since another thread may answer right afterwards. To answer once, call resolve
// or reject and look at the result rather than testing this first.
bool Invoke::answered() const {
  return reply_->answered.load();
}

// Names are stored in lower case, so look-ups must use lower case too. Values that are no strings
// are skipped, and of two names that differ only in case the later one wins.
void RawBody::set_headers(const json::Value& object) {
  if (!object.is_object()) return;
  for (const auto& [name, value] : object.as_object()) {
    if (!value.is_string()) continue;
    headers[ascii_lower(name)] = value.as_string();
  }
}

// --- Channel ----------------------------------------------------------------

std::optional<uint32_t> Channel::parse_id(std::string_view text) {
  // The page passes a channel as a text such as "__CHANNEL__:42", which gives 42. Another prefix,
  // no digits, or a sign or space among them gives none.
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = text.substr(prefix.size());
  // UINT32_MAX (4294967295) has ten digits, and ten digits cannot overflow the 64-bit sum.
  // "4294967296" passes this test and is turned away by the range check after the loop. Leading
  // zeros count towards the ten.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool Channel::send(const json::Value& message) const {
  return send_json(json::to_text(message));
}

bool Channel::send_json(std::string json_text) const {
  // A channel without an app reports false. Otherwise the result comes from send_channel, where
  // true means handed to the backend, not received by the page.
  if (app_ == nullptr) return false;
  return app_->send_channel(webview_label_, id_, std::move(json_text));
}

// --- App --------------------------------------------------------------------

std::string PackageInfo::version_text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Limits what an error message repeats of a name that comes from the page and may have any length.
// Names up to 256 bytes stay whole; longer ones are cut and end in an ellipsis.
std::string shown_command_name(std::string_view cmd) {
  constexpr size_t kShownBytes = 256;
  if (cmd.size() <= kShownBytes) return std::string(cmd);
  // The loop below steps back while the byte at the cut is a UTF-8 continuation byte, so no
  // character is split. A two-byte character at 255 and 256 moves the cut from 256 to 255.
  size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(cmd[cut]) & 0xC0) == 0x80) --cut;
  return std::string(cmd.substr(0, cut)) + "…";
}

// The pattern must cover the whole text. '*' stands for any run of bytes, even an empty one, and
// no other character is special. For "a*c" and "abcc" the star first takes nothing, then "b", then
// "bc", after which the last 'c' matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching that backtracks to the last '*'.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star is tested before plain equality, so it keeps its meaning even where the text
      // holds a '*' itself.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more byte and tries the rest of the pattern from there.
      // Earlier stars need no retry, as a longer run for them would only leave less text for the
      // last one.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The pattern must be used up as well: "ab" against "a" ends with 'b' left over and fails.
  return p == pattern.size();
}

// Only the event name is quoted; the payload is pasted in and must already be valid JSON. Event
// "ready" with payload null gives {"event":"ready","payload":null}.
std::string event_message(std::string_view event, const std::string& payload_json) {
  return "{\"event\":" + json::quote(event) + ",\"payload\":" + payload_json + "}";
}

namespace {

// Any type other than the exact text "Physical", or none at all, counts as logical and is
// multiplied by the scale: 800 x 600 at 1.5 becomes 1200 x 900. A missing side counts as 0.
PhysicalSize to_physical_size(const json::Value& v, double scale) {
  double w = 0, h = 0;
  if (const auto* x = v.find("width")) w = x->get_f64().value_or(0);
  if (const auto* x = v.find("height")) h = x->get_f64().value_or(0);
  bool logical = true;
  if (const auto* t = v.find("type"); t && t->is_string()) logical = t->as_string() != "Physical";
  if (logical) {
    w *= scale;
    h *= scale;
  }
  // Negative sides are raised to 0 before the cast to unsigned. Halves round away from zero, so
  // 100.5 becomes 101.
  return {static_cast<uint32_t>(std::lround(std::max(0.0, w))),
          static_cast<uint32_t>(std::lround(std::max(0.0, h)))};
}

// Follows the rules of to_physical_size but keeps negative coordinates, since monitors left of or
// above the origin have them: x = -100 at scale 1.5 gives -150.
PhysicalPosition to_physical_position(const json::Value& v, double scale) {
  double x = 0, y = 0;
  if (const auto* p = v.find("x")) x = p->get_f64().value_or(0);
  if (const auto* p = v.find("y")) y = p->get_f64().value_or(0);
  bool logical = true;
  if (const auto* t = v.find("type"); t && t->is_string()) logical = t->as_string() != "Physical";
  if (logical) {
    x *= scale;
    y *= scale;
  }
  return {static_cast<int32_t>(std::lround(x)), static_cast<int32_t>(std::lround(y))};
}

json::Value size_value(PhysicalSize s) {
  return json::Value::object({{"width", s.width}, {"height", s.height}});
}
json::Value position_value(PhysicalPosition p) {
  return json::Value::object({{"x", p.x}, {"y", p.y}});
}

json::Value monitor_value(const Monitor& m) {
  return json::Value::object({
      {"name", m.name},
      {"position", position_value(m.position)},
      {"size", size_value(m.size)},
      {"scaleFactor", m.scale_factor},
      {"workArea", json::Value::object({{"position", position_value(m.work_position)},
                                        {"size", size_value(m.work_size)}})},
  });
}

// A missing arguments object, a missing key and a value that is no string all give the empty text.
// Callers that must tell these apart use `arg`.
std::string arg_text(const Invoke& call, std::string_view key) {
  const json::Value* args = call.args();
  if (args == nullptr) return {};
  const json::Value* v = args->find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Null stands for a missing key or a call without arguments. A key sent as JSON null gives a
// pointer to a null value instead, so commands with an optional value test for both.
const json::Value* arg(const Invoke& call, std::string_view key) {
  const json::Value* args = call.args();
  return args == nullptr ? nullptr : args->find(key);
}

}  // namespace

App::App(std::unique_ptr<Backend> backend, std::shared_ptr<const Context> context)
    : backend_(std::move(backend)), context_(std::move(context)) {
  record_calls_ = test_hooks_enabled();
  // A page's report of a failed script is no call a test caused.
  unrecorded_calls_.emplace_back(kPageProblemCommand);
  // When no access rule is set at all, handle_plugin falls back to allowing local pages and
  // refusing remote ones.
  if (context_ && context_->plugin_access) plugin_access_ = context_->plugin_access;

  // All commands land in one map under their full names, where registering a name again replaces
  // the earlier entry.
  register_event_plugin();
  register_app_plugin();
  register_tray_plugin();
  register_window_plugin();
  register_webview_plugin();
}

// The event plugin: listening to, and emitting, events from a page.
void App::register_event_plugin() {
  register_plugin_command("plugin:event|listen",
                          [](App& app, const Invoke& call) -> Result<json::Value> {
                            std::string event = arg_text(call, "event");
                            if (event.empty())
                              return fail("invalid args `event` for command `listen`");
                            // The listener is filed under the calling web view and not under a
                            // label from the arguments, so a page subscribes only for itself. The
                            // page needs the returned id to unlisten.
                            return json::Value(app.listen(call.webview_label(), event));
                          });
  register_plugin_command("plugin:event|unlisten",
                          [](App& app, const Invoke& call) -> Result<json::Value> {
                            const json::Value* id = arg(call, "eventId");
                            // A missing id is read as 0, and an id that matches no listener is no
                            // error, so unlistening twice does no harm.
                            app.unlisten(call.webview_label(), arg_text(call, "event"),
                                         static_cast<uint32_t>(id ? id->get_u64().value_or(0) : 0));
                            return json::Value();
                          });
  register_plugin_command(
      "plugin:event|emit", [](App& app, const Invoke& call) -> Result<json::Value> {
        const json::Value* payload = arg(call, "payload");
        // A call without a payload emits null. A failed emit leaves through VELKA_TRY and rejects
        // the page's call.
        VELKA_TRY(app.emit(arg_text(call, "event"), payload ? *payload : json::Value()));
        return json::Value();
      });
  register_plugin_command(
      "plugin:event|emit_to", [](App& app, const Invoke& call) -> Result<json::Value> {
        const json::Value* payload = arg(call, "payload");
        const json::Value* target = arg(call, "target");
        std::string label;
        // The target may be a plain label or an object with a `label` member. With neither, the
        // label stays empty but still counts as a target, so the event does not turn into an emit
        // to all web views.
        if (target && target->is_string()) label = target->as_string();
        if (target && target->is_object()) {
          if (const auto* l = target->find("label"); l && l->is_string()) label = l->as_string();
        }
        VELKA_TRY(app.emit_to(label, arg_text(call, "event"), payload ? *payload : json::Value()));
        return json::Value();
      });
}

// The app plugin: the program's version, name and identifier.
void App::register_app_plugin() {
  register_plugin_command("plugin:app|version", [](App& app, const Invoke&) -> Result<json::Value> {
    return json::Value(app.context().package.version_text());
  });
  register_plugin_command("plugin:app|name", [](App& app, const Invoke&) -> Result<json::Value> {
    return json::Value(app.context().product_name);
  });
  register_plugin_command("plugin:app|identifier",
                          [](App& app, const Invoke&) -> Result<json::Value> {
                            return json::Value(app.context().identifier);
                          });
}

// The tray plugin: whether the program's tray icon ("main") can be seen, the
// same question the close of the main window asks before it hides the window.
void App::register_tray_plugin() {
  register_plugin_command(
      "plugin:tray|get_by_id", [](App& app, const Invoke& call) -> Result<json::Value> {
        std::string id = arg_text(call, "id");
        // An icon without a tray host is not shown to the user, so it is answered with null just
        // like an unknown id.
        if (id != "main" || !app.backend().has_tray() || !app.backend().has_tray_host()) {
          return json::Value();
        }
        return json::Value(id);
      });
}

// Window plugin: every call names its target window in `label`.
void App::register_window_plugin() {
  // Wraps each window command in the shared steps: find the window, record the call, let a test
  // refuse it, then run the body. A body can therefore rely on its window being there.
  auto window_cmd = [this](
                        std::string name,
                        std::function<Result<json::Value>(App&, WindowImpl&, const Invoke&)> body) {
    register_plugin_command(
        "plugin:window|" + name,
        [name, body = std::move(body)](App& app, const Invoke& call) -> Result<json::Value> {
          std::string label = arg_text(call, "label");
          // An omitted label means the window the call came from.
          if (label.empty()) label = call.window_label();
          WindowImpl* w = app.window(label);
          if (w == nullptr) return fail("window not found");
          // The call is noted before the test refusal is checked, so a call that is made to fail
          // still appears in take_window_calls.
          if (app.record_calls_) {
            const json::Value* value = arg(call, "value");
            app.window_calls_[label].push_back(
                json::Value::object({{"name", name}, {"value", value ? *value : json::Value()}}));
            VELKA_TRY(app.failing_call(label, name));
          }
          return body(app, *w, call);
        });
  };
  // A missing value or one that is no Boolean counts as false, so set_decorations without a value
  // turns the decorations off.
  auto flag = [](const Invoke& call) {
    const json::Value* v = arg(call, "value");
    return v && v->is_bool() && v->as_bool();
  };
  window_cmd("scale_factor", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return json::Value(w.scale_factor());
  });
  window_cmd("inner_size", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return size_value(w.inner_size());
  });
  window_cmd("outer_size", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return size_value(w.outer_size());
  });
  window_cmd("inner_position", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return position_value(w.inner_position());
  });
  window_cmd("outer_position", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return position_value(w.outer_position());
  });
  window_cmd("is_fullscreen", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return json::Value(w.is_fullscreen());
  });
  window_cmd("is_minimized", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return json::Value(w.is_minimized());
  });
  window_cmd("is_maximized", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return json::Value(w.is_maximized());
  });
  window_cmd("is_focused", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return json::Value(w.is_focused());
  });
  window_cmd("is_decorated", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return json::Value(w.is_decorated());
  });
  window_cmd("is_resizable", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return json::Value(w.is_resizable());
  });
  window_cmd("is_visible", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return json::Value(w.is_visible());
  });
  window_cmd("is_always_on_top", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return json::Value(w.is_always_on_top());
  });
  for (const char* name : {"is_maximizable", "is_minimizable", "is_closable", "is_enabled"}) {
    // The window is not asked; the page gets true for these names whatever the window's real
    // settings are.
    window_cmd(name, [](App&, WindowImpl&, const Invoke&) -> Result<json::Value> {
      return json::Value(true);
    });
  }
  window_cmd("title", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    return json::Value(w.title());
  });
  window_cmd("theme", [](App&, WindowImpl&, const Invoke&) -> Result<json::Value> {
    return json::Value("dark");
  });
  window_cmd("center", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    w.center();
    return json::Value();
  });
  // Starts the close handshake instead of closing at once, so listening pages and the core can
  // still refuse. The command `destroy` skips both questions and closes directly.
  window_cmd("close", [](App& app, WindowImpl&, const Invoke& call) -> Result<json::Value> {
    std::string label = arg_text(call, "label");
    if (label.empty()) label = call.window_label();
    app.dispatch_window_event(label, WindowEvent{WindowEventKind::kCloseRequested});
    return json::Value();
  });
  window_cmd("destroy", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    w.close();
    return json::Value();
  });
  window_cmd("minimize", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    w.minimize();
    return json::Value();
  });
  window_cmd("unminimize", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    w.unminimize();
    return json::Value();
  });
  window_cmd("maximize", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    w.maximize();
    return json::Value();
  });
  window_cmd("unmaximize", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    w.unmaximize();
    return json::Value();
  });
  window_cmd("internal_toggle_maximize",
             [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
               if (w.is_maximized())
                 w.unmaximize();
               else
                 w.maximize();
               return json::Value();
             });
  window_cmd("show", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    w.show();
    return json::Value();
  });
  window_cmd("hide", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    w.hide();
    return json::Value();
  });
  window_cmd("set_focus", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    w.set_focus();
    return json::Value();
  });
  window_cmd("start_dragging", [](App&, WindowImpl& w, const Invoke&) -> Result<json::Value> {
    w.start_dragging();
    return json::Value();
  });
  window_cmd("request_user_attention",
             [](App&, WindowImpl& w, const Invoke& call) -> Result<json::Value> {
               const json::Value* v = arg(call, "value");
               // Null or no value returns before the window is touched. Of the rest, only the
               // number 1 passes true; other numbers and other types pass false, and the fallback
               // 2 does the same for a number that is no integer.
               if (v == nullptr || v->is_null()) return json::Value();
               w.request_user_attention(v->is_number() && v->get_i64().value_or(2) == 1);
               return json::Value();
             });
  window_cmd("set_always_on_top",
             [flag](App&, WindowImpl& w, const Invoke& call) -> Result<json::Value> {
               w.set_always_on_top(flag(call));
               return json::Value();
             });
  window_cmd("set_decorations",
             [flag](App&, WindowImpl& w, const Invoke& call) -> Result<json::Value> {
               w.set_decorations(flag(call));
               return json::Value();
             });
  window_cmd("set_fullscreen",
             [flag](App&, WindowImpl& w, const Invoke& call) -> Result<json::Value> {
               w.set_fullscreen(flag(call));
               return json::Value();
             });
  window_cmd("set_resizable",
             [flag](App&, WindowImpl& w, const Invoke& call) -> Result<json::Value> {
               w.set_resizable(flag(call));
               return json::Value();
             });
  window_cmd("set_title", [](App&, WindowImpl& w, const Invoke& call) -> Result<json::Value> {
    w.set_title(arg_text(call, "value"));
    return json::Value();
  });
  window_cmd("set_size", [](App&, WindowImpl& w, const Invoke& call) -> Result<json::Value> {
    const json::Value* v = arg(call, "value");
    if (v == nullptr || !v->is_object()) return fail("invalid args `value` for command `set_size`");
    // A logical size is converted with the scale of the target window, which may be on another
    // monitor than the caller's.
    w.set_size(to_physical_size(*v, w.scale_factor()));
    return json::Value();
  });
  window_cmd("set_min_size", [](App&, WindowImpl& w, const Invoke& call) -> Result<json::Value> {
    const json::Value* v = arg(call, "value");
    if (v == nullptr || v->is_null()) {
      // An empty optional lifts the limit, which is not the same as a minimum of 0 x 0.
      w.set_min_size(std::nullopt);
    } else {
      w.set_min_size(to_physical_size(*v, w.scale_factor()));
    }
    return json::Value();
  });
  window_cmd("set_position", [](App&, WindowImpl& w, const Invoke& call) -> Result<json::Value> {
    const json::Value* v = arg(call, "value");
    if (v == nullptr || !v->is_object())
      return fail("invalid args `value` for command `set_position`");
    w.set_position(to_physical_position(*v, w.scale_factor()));
    return json::Value();
  });
  auto monitors_value = [](App& app) {
    json::Array list;
    for (const auto& m : app.backend().monitors()) list.push_back(monitor_value(m));
    return list;
  };
  window_cmd("available_monitors",
             [monitors_value](App& app, WindowImpl&, const Invoke&) -> Result<json::Value> {
               return json::Value(monitors_value(app));
             });
  window_cmd("primary_monitor", [](App& app, WindowImpl&, const Invoke&) -> Result<json::Value> {
    // The page gets null when the backend marks no monitor as primary.
    for (const auto& m : app.backend().monitors()) {
      if (m.primary) return monitor_value(m);
    }
    return json::Value();
  });
  // The monitor that holds a point (physical pixels); none when no monitor does.
  auto monitor_at = [](App& app, double x, double y) -> json::Value {
    for (const auto& m : app.backend().monitors()) {
      // Left and top edges belong to a monitor, right and bottom edges do not, so a point on a
      // shared border has one owner. With two monitors 1920 wide side by side, x = 1920 lies on
      // the second.
      if (x >= m.position.x && y >= m.position.y &&
          x < m.position.x + static_cast<double>(m.size.width) &&
          y < m.position.y + static_cast<double>(m.size.height)) {
        return monitor_value(m);
      }
    }
    return json::Value();
  };
  window_cmd("current_monitor",
             [monitor_at](App& app, WindowImpl& w, const Invoke&) -> Result<json::Value> {
               // The window's centre decides. A window at x = 1800 with width 400 has its centre
               // at 2000, so it counts as being past a first monitor that is 1920 wide.
               PhysicalPosition p = w.outer_position();
               PhysicalSize s = w.outer_size();
               json::Value found = monitor_at(app, p.x + s.width / 2.0, p.y + s.height / 2.0);
               if (!found.is_null()) return found;
               // When the centre lies on no monitor, as with a window dragged mostly off screen,
               // the first of the backend's list is given. Null is left for an empty list.
               auto list = app.backend().monitors();
               return list.empty() ? json::Value() : monitor_value(list.front());
             });
  window_cmd("monitor_from_point",
             [monitor_at](App& app, WindowImpl&, const Invoke& call) -> Result<json::Value> {
               const json::Value* x = arg(call, "x");
               const json::Value* y = arg(call, "y");
               // A missing coordinate is refused rather than read as 0, because 0 is a real
               // coordinate and would name a monitor nobody asked for.
               if (x == nullptr || !x->is_number())
                 return fail("invalid args `x` for command `monitor_from_point`");
               if (y == nullptr || !y->is_number())
                 return fail("invalid args `y` for command `monitor_from_point`");
               return monitor_at(app, x->get_f64().value_or(0), y->get_f64().value_or(0));
             });
  window_cmd("cursor_position", [](App& app, WindowImpl&, const Invoke&) -> Result<json::Value> {
    auto p = app.backend().cursor_position();
    // An unknown position is an error, since 0, 0 would look like a real place on the screen.
    if (!p) return fail("the cursor position is not known");
    return json::Value::object(
        {{"x", static_cast<double>(p->x)}, {"y", static_cast<double>(p->y)}});
  });
  // Names of other systems' windowing (iOS scenes and activities).
  for (const char* name : {"activity_name", "scene_identifier"}) {
    // The captured pointer leads to a string literal, which lives as long as the program, so it
    // stays valid in the stored command.
    window_cmd(name, [name](App&, WindowImpl&, const Invoke&) -> Result<json::Value> {
      return fail(std::string(name) + " is not supported on this platform");
    });
  }
  // Registered directly and not through window_cmd, because it has no target window. It therefore
  // ignores `label` and is not recorded among the window calls.
  register_plugin_command("plugin:window|get_all_windows",
                          [](App& app, const Invoke&) -> Result<json::Value> {
                            json::Array labels;
                            for (const auto& l : app.window_labels()) labels.emplace_back(l);
                            return json::Value(std::move(labels));
                          });
}

// The web-view plugin: the web views and their bounds.
void App::register_webview_plugin() {
  register_plugin_command(
      "plugin:webview|get_all_webviews", [](App& app, const Invoke&) -> Result<json::Value> {
        json::Array list;
        for (const auto& [label, view] : app.webviews_) {
          // The window is named as well, because a window can hold several web views whose labels
          // differ from its own.
          list.push_back(json::Value::object({{"label", label}, {"windowLabel", view.window}}));
        }
        return json::Value(std::move(list));
      });
  // Developer tools are not part of this program's build.
  register_plugin_command("plugin:webview|internal_toggle_devtools",
                          [](App&, const Invoke&) -> Result<json::Value> { return json::Value(); });
  register_plugin_command(
      "plugin:webview|webview_position", [](App& app, const Invoke& call) -> Result<json::Value> {
        std::string label = arg_text(call, "label");
        // Here an omitted label means the calling web view itself, not its window as in the window
        // commands.
        WebviewImpl* v = app.webview(label.empty() ? call.webview_label() : label);
        if (v == nullptr) return fail("webview not found");
        Rect b = v->bounds();
        // The bounds are doubles and the cast drops the fraction, so 10.9 is reported as 10.
        return position_value({static_cast<int32_t>(b.x), static_cast<int32_t>(b.y)});
      });
  register_plugin_command(
      "plugin:webview|webview_size", [](App& app, const Invoke& call) -> Result<json::Value> {
        std::string label = arg_text(call, "label");
        WebviewImpl* v = app.webview(label.empty() ? call.webview_label() : label);
        if (v == nullptr) return fail("webview not found");
        Rect b = v->bounds();
        return size_value({static_cast<uint32_t>(b.width), static_cast<uint32_t>(b.height)});
      });
}

// Takes the mutex that the threads of post_after hold while they post. A thread in the middle of
// posting finishes first, and one that wakes later finds the flag false and leaves the App alone.
App::~App() {
  std::lock_guard lock(*alive_mutex_);
  *alive_ = false;
}

// A type can be managed only once. emplace would keep the first object and drop the second,
// leaving its owner with a state nobody else sees, so this ends the process instead.
void App::manage_erased(std::type_index type, std::shared_ptr<void> object, const char* name) {
  std::lock_guard lock(state_mutex_);
  if (!states_.emplace(type, std::move(object)).second) {
    std::fprintf(stderr, "Velka: state for type '%s' is already being managed\n", name);
    std::abort();
  }
}

// Null when nothing of this type is managed. The shared pointer is copied under the lock and keeps
// the object alive for the caller afterwards.
std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void App::register_plugin_command(std::string full_name, PluginCommand command) {
  plugins_[std::move(full_name)] = std::move(command);
}

// A task has to answer the call itself and may do so later, whereas handle_plugin answers for a
// command from the result it returns. If a name is in both maps, the command is run, because that
// map is searched first.
void App::register_plugin_task(std::string full_name, PluginTask task) {
  plugin_tasks_[std::move(full_name)] = std::move(task);
}

namespace {

// `within` tells where the arguments sit: empty when the text is the arguments object itself,
// "args" when it is a whole call message. The rule `byte_arguments` is asked with command and
// argument name which values to take out as bytes.
Result<json::Value> parse_call(
    const std::function<bool(std::string_view, std::string_view)>& byte_arguments,
    std::string_view cmd, std::string_view text, std::string_view within, json::TakenBytes& taken) {
  // Cleared first, so a reused container never carries bytes from an earlier call, even when the
  // plain parse below is used.
  taken.clear();
  if (!byte_arguments) return json::parse(text);
  return json::parse_taking_bytes(
      text, within, [&](std::string_view name) { return byte_arguments(cmd, name); }, taken);
}

}  // namespace

Result<json::Value> App::parse_call_args(std::string_view cmd, std::string_view text,
                                         json::TakenBytes& taken) const {
  return parse_call(byte_arguments_, cmd, text, "", taken);
}

// The command name is needed before the full parse, because it decides which arguments are taken
// as bytes. So the `cmd` member is cut out and parsed alone first. If that fails, the name stays
// empty and the full parse judges the message.
Result<json::Value> App::parse_call_message(std::string_view text, json::TakenBytes& taken) const {
  std::string cmd;
  if (auto raw = json::raw_member(text, "cmd")) {
    if (auto name = json::parse(*raw); name && name->is_string()) cmd = name->as_string();
  }
  return parse_call(byte_arguments_, cmd, text, "args", taken);
}

void App::handle_invoke(const Invoke& invoke, bool local_page) {
  // Recorded before any access check, so a call that is refused further down can be seen in the
  // record too.
  if (record_calls_ &&
      std::ranges::find(unrecorded_calls_, invoke.cmd()) == unrecorded_calls_.end()) {
    last_call_ =
        CallRecord{invoke.cmd(), invoke.payload(), invoke.webview_label(), invoke.window_label()};
  }
  // Plugin calls branch off before the remote-page check, because their access rule may admit a
  // remote page. The program's own commands do not come from remote pages at all.
  if (invoke.cmd().rfind("plugin:", 0) == 0) {
    handle_plugin(invoke, local_page);
    return;
  }
  if (!local_page) {
    invoke.reject("Command " + shown_command_name(invoke.cmd()) +
                  " not allowed from a remote page");
    return;
  }
  if (!invoke_handler_) {
    invoke.reject("Command " + shown_command_name(invoke.cmd()) + " not found");
    return;
  }
  // From here the handler owes the answer. If it lets go of the call without one, the destructor
  // of Reply reports that to the page.
  invoke_handler_(*this, invoke);
}

// Works in a fixed order: the two commands that need no grant, then the access rule, then the URL
// scope, and only then the look-up. A page without access thus gets the same refusal whether or
// not the command exists.
void App::handle_plugin(const Invoke& invoke, bool local_page) {
  // handle_invoke has checked the prefix "plugin:", which is seven bytes long, so cutting off
  // seven below stays in range.
  const std::string& cmd = invoke.cmd();
  // "plugin:window|set_size" is reported as "window.set_size".
  std::string shown = shown_command_name(std::string_view(cmd).substr(7));
  if (auto bar = shown.find('|'); bar != std::string::npos) shown[bar] = '.';
  // A page's answer to its own window's close request needs no grant: it
  // decides nothing a page could not decide by not listening at all.
  if (cmd == kCloseAnswerCommand) {
    const json::Value* id = arg(invoke, "id");
    const json::Value* prevented = arg(invoke, "prevented");
    // The window is found from the calling web view, not from an argument. A missing `prevented`
    // counts as consent to close, and the call is resolved whether or not the id was still
    // pending.
    if (auto window = window_of_webview(invoke.webview_label())) {
      answer_close_request(*window, id ? id->get_u64().value_or(0) : 0,
                           prevented && prevented->is_bool() && prevented->as_bool());
    }
    invoke.resolve(json::Value());
    return;
  }
  // Nor does an app page's report of its own failed scripts: it only writes
  // diagnostic lines.
  if (cmd == kPageProblemCommand && local_page) {
    // A remote page's report does not get here but goes on to the access check like an ordinary
    // command.
    PageProblem problem{arg_text(invoke, "kind"), arg_text(invoke, "module"),
                        arg_text(invoke, "message"), arg_text(invoke, "stack")};
    for (const std::string& line :
         page_problem_lines(problem, invoke.webview_label(), test_hooks_enabled())) {
      write_stderr_line(line);
    }
    invoke.resolve(json::Value());
    return;
  }
  PluginAccess access;
  // With a rule set, its verdict also binds local pages; the default in the other branch applies
  // only without one.
  if (plugin_access_) {
    access = plugin_access_(cmd, invoke.webview_label(), invoke.window_label(), local_page);
  } else {
    access.allowed = local_page;
  }
  if (!access.allowed) {
    invoke.reject(shown + " not allowed");
    return;
  }
  // An empty scope puts no limit on the URL, so a rule that wants to bar every URL has to deny
  // access instead.
  if (!access.url_scope.empty()) {
    // Scoped opener calls: the URL must match an allowed pattern.
    const json::Value* url = arg(invoke, "url");
    // A missing URL becomes the empty text, which passes only a pattern that matches nothing at
    // all, such as "*".
    std::string text = url && url->is_string() ? url->as_string() : std::string();
    bool ok = false;
    for (const auto& pattern : access.url_scope) ok = ok || glob_match(pattern, text);
    if (!ok) {
      invoke.reject("Not allowed to open url " + text);
      return;
    }
  }
  auto it = plugins_.find(cmd);
  if (it == plugins_.end()) {
    if (auto task = plugin_tasks_.find(cmd); task != plugin_tasks_.end()) {
      task->second(*this, invoke);
      return;
    }
    invoke.reject("Command " + shown_command_name(cmd) + " not found");
    return;
  }
  Result<json::Value> result = it->second(*this, invoke);
  if (result) {
    invoke.resolve(*result);
  } else {
    invoke.reject(std::move(result).error());
  }
}

uint32_t App::listen(const std::string& webview_label, const std::string& event) {
  // One counter serves all web views, so an id is not shared between two of them. It is atomic and
  // can be drawn before the lock is taken.
  uint32_t id = next_listener_.fetch_add(1);
  std::lock_guard lock(listeners_mutex_);
  listeners_[webview_label][event].push_back(id);
  return id;
}

void App::unlisten(const std::string& webview_label, const std::string& event, uint32_t id) {
  std::lock_guard lock(listeners_mutex_);
  auto it = listeners_.find(webview_label);
  if (it == listeners_.end()) return;
  for (auto& [name, ids] : it->second) {
    // An empty event name searches all events of the web view. Lists that become empty stay in the
    // map, which is why fan_out tests for that.
    if (!event.empty() && name != event) continue;
    std::erase(ids, id);
  }
}

Result<void> App::emit(std::string_view event, const json::Value& payload) {
  return fan_out(std::nullopt, event, json::to_text(payload));
}
Result<void> App::emit_json(std::string_view event, std::string payload_json) {
  return fan_out(std::nullopt, event, std::move(payload_json));
}
Result<void> App::emit_to(std::string_view label, std::string_view event,
                          const json::Value& payload) {
  return fan_out(std::string(label), event, json::to_text(payload));
}
Result<void> App::emit_json_to(std::string_view label, std::string_view event,
                               std::string payload_json) {
  return fan_out(std::string(label), event, std::move(payload_json));
}

Result<void> App::fan_out(const std::optional<std::string>& target, std::string_view event,
                          std::string payload_json) {
  // A backend that sends the event by its own means returns true, and the listener map is then not
  // consulted.
  if (backend_->emit_out(target, event, payload_json)) return {};
  std::vector<std::string> labels;
  {
    // The labels are collected under the lock and served after its release, so a delivery that
    // leads back to listen or unlisten does not meet a held mutex.
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [label, events] : listeners_) {
      if (target && label != *target) continue;
      auto it = events.find(std::string(event));
      // One message goes to each matching web view, however many listeners it has for the event.
      if (it != events.end() && !it->second.empty()) labels.push_back(label);
    }
  }
  if (labels.empty()) return {};
  std::string message = event_message(event, payload_json);
  for (const auto& label : labels) backend_->deliver(label, message);
  return {};
}

bool App::send_channel(const std::string& webview_label, uint32_t id, std::string payload_json) {
  // The backend gets either the bare payload or the wrapped message, not both. Channel 7 with
  // payload 1 is wrapped as {"channel":7,"payload":1}.
  if (backend_->channel_out_handled()) {
    backend_->deliver_channel_out(webview_label, id, payload_json);
    return true;
  }
  backend_->deliver(webview_label,
                    "{\"channel\":" + std::to_string(id) + ",\"payload\":" + payload_json + "}");
  return true;
}

Result<void> App::create_window(const WindowConfig& config) {
  // The label must be free among the web views too, because the window's own page takes the same
  // label below.
  if (windows_.count(config.label) != 0 || webviews_.count(config.label) != 0) {
    return fail("a window with label `" + config.label + "` already exists");
  }
  VELKA_TRY(failing_call(config.label, "create"));
  auto impl = VELKA_TRY(backend_->create_window(*this, config));
  // Entered before the page is added, since add_webview refuses a window it cannot find in the
  // map.
  windows_[config.label] = Window{config.label, std::move(impl)};
  // Without a URL the window stays bare; web views can be put into it with add_webview.
  if (config.url.empty()) return {};
  // A window with a page carries one web view of its own label that fills it.
  WebviewConfig view;
  view.label = config.label;
  view.url = config.url;
  view.auto_resize = true;
  view.drag_drop = config.drag_drop;
  PhysicalSize inner = windows_[config.label].impl->inner_size();
  view.bounds = Rect{0, 0, static_cast<double>(inner.width), static_cast<double>(inner.height)};
  return add_webview(config.label, view);
}

Result<void> App::add_webview(const std::string& window, const WebviewConfig& config) {
  if (windows_.count(window) == 0) return fail("window not found");
  // Labels are unique across all windows, because listeners, channels and events find a web view
  // by its label alone.
  if (webviews_.count(config.label) != 0) {
    return fail("a webview with label `" + config.label + "` already exists");
  }
  VELKA_TRY(failing_call(config.label, "create"));
  auto impl = VELKA_TRY(backend_->create_webview(*this, window, config));
  webviews_[config.label] = Webview{config.label, window, std::move(impl), config.command_bridge};
  return {};
}

// The pointer is borrowed and null for an unknown label. A destroyed window leaves the map, so
// look it up again by label instead of keeping the pointer across events.
WindowImpl* App::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.impl.get();
}

WebviewImpl* App::webview(std::string_view label) {
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second.impl.get();
}

// Returns copies, so the caller may close windows while walking the list, as request_restart does.
std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Copies here too, as the handling of kDestroyed erases web views while it walks this list.
std::vector<std::string> App::webview_labels_of(std::string_view window) const {
  std::vector<std::string> out;
  for (const auto& [label, v] : webviews_) {
    if (v.window == window) out.push_back(label);
  }
  return out;
}

std::optional<std::string> App::window_of_webview(std::string_view webview) const {
  auto it = webviews_.find(webview);
  if (it == webviews_.end()) return std::nullopt;
  return it->second.window;
}

bool App::webview_has_bridge(std::string_view webview) const {
  auto it = webviews_.find(webview);
  return it != webviews_.end() && it->second.command_bridge;
}

void App::dispatch_window_event(const std::string& window_label, WindowEvent event) {
  if (event.kind == WindowEventKind::kCloseRequested) {
    // A close request has two stages: first the listening pages are asked, then close_through_core
    // asks the core. Without a listener the first stage falls away.
    size_t listeners = close_listeners(window_label);
    if (listeners == 0) {
      close_through_core(window_label);
      return;
    }
    uint64_t id = next_close_++;
    // Entered before the event goes out, so that a quick answer finds its entry. The listener
    // count is the number of consents awaited: with two, the first lowers it to 1 and the second
    // closes the window, while a single refusal ends the request.
    pending_closes_[id] = PendingClose{window_label, listeners};
    emit_to(window_label, "velka-shell://close-requested",
            json::Value::object({{"label", window_label}, {"id", id}}));
    // A page that never answers (hung, or a listener that is no close
    // handler) must not keep the window from closing.
    post_after(kCloseAnswerWait, [this, id] {
      auto it = pending_closes_.find(id);
      // A missing entry means the request was answered, refused or dropped with its window, so the
      // timer has nothing left to do.
      if (it == pending_closes_.end()) return;
      // Copied out, because the erase destroys the entry that holds the name.
      std::string window = it->second.window;
      pending_closes_.erase(it);
      close_through_core(window);
    });
    return;
  }
  // The core sees the event before the pages do. The last argument is null because only a close
  // request can be prevented.
  if (window_event_handler_) window_event_handler_(*this, window_label, event, nullptr);
  switch (event.kind) {
    case WindowEventKind::kCloseRequested:
      break;
    case WindowEventKind::kResized:
      emit_to(window_label, "velka-shell://resized",
              json::Value::object({{"label", window_label},
                                   {"width", event.size.width},
                                   {"height", event.size.height}}));
      break;
    case WindowEventKind::kMoved:
      emit_to(window_label, "velka-shell://moved",
              json::Value::object(
                  {{"label", window_label}, {"x", event.position.x}, {"y", event.position.y}}));
      break;
    case WindowEventKind::kScaleFactorChanged:
      emit_to(window_label, "velka-shell://scale-change",
              json::Value::object({{"label", window_label}, {"scaleFactor", event.scale_factor}}));
      break;
    case WindowEventKind::kFocused:
      emit_to(window_label, "velka-shell://focus",
              json::Value::object({{"label", window_label}, {"focused", event.focused}}));
      break;
    case WindowEventKind::kDragDrop: {
      json::Array paths;
      for (const auto& p : event.paths) paths.emplace_back(p);
      emit_to(window_label, "velka-shell://drag-drop",
              json::Value::object({{"label", window_label},
                                   {"type", event.drop_phase},
                                   {"paths", json::Value(std::move(paths))},
                                   {"position", position_value(event.position)}}));
      break;
    }
    case WindowEventKind::kDestroyed: {
      // Requests still pending go with the window. Otherwise a timer could later close a new
      // window that has taken the same label.
      std::erase_if(pending_closes_,
                    [&](const auto& entry) { return entry.second.window == window_label; });
      for (const auto& view : webview_labels_of(window_label)) {
        // The listeners are removed along with the view, or a new view of the same label would
        // inherit them and its window would wait for close answers that never come.
        webviews_.erase(view);
        std::lock_guard lock(listeners_mutex_);
        listeners_.erase(view);
      }
      // The window object is released after the current call returns.
      auto it = windows_.find(window_label);
      if (it != windows_.end()) {
        // Made shared so that the lambda below can be copied. The empty task only holds the window
        // until it has run, since this event may have come from a method of that very window.
        auto impl = std::shared_ptr<WindowImpl>(std::move(it->second.impl));
        windows_.erase(it);
        post([impl] {});
      }
      break;
    }
  }
}

size_t App::close_listeners(const std::string& window_label) {
  size_t count = 0;
  // webview_labels_of takes no lock of its own, so it can be called while this one is held.
  std::lock_guard lock(listeners_mutex_);
  for (const auto& view : webview_labels_of(window_label)) {
    auto it = listeners_.find(view);
    if (it == listeners_.end()) continue;
    auto ev = it->second.find("velka-shell://close-requested");
    if (ev != it->second.end()) count += ev->second.size();
  }
  return count;
}

void App::close_through_core(const std::string& window_label) {
  // The handler marks this object to keep the window open, for instance when it hides the window
  // instead. Without a handler nothing prevents the close.
  CloseRequest close;
  if (window_event_handler_) {
    window_event_handler_(*this, window_label, WindowEvent{WindowEventKind::kCloseRequested},
                          &close);
  }
  if (close.prevented()) return;
  // Looked up only now, since the handler may have destroyed the window, and a pointer taken
  // earlier would then dangle.
  if (WindowImpl* w = window(window_label)) w->close();
}

void App::answer_close_request(const std::string& window_label, uint64_t id, bool prevented) {
  auto it = pending_closes_.find(id);
  // The window has to match along with the id, so a page answers only for its own window. Answers
  // that come after the timer find no entry and are ignored.
  if (it == pending_closes_.end() || it->second.window != window_label) return;
  if (prevented) {
    pending_closes_.erase(it);
    return;
  }
  // An entry is made only with at least one listener, so this unsigned count starts at 1 or more
  // and cannot wrap.
  if (--it->second.awaited > 0) return;
  // Erased before the close, so neither the timer nor a further answer can run it a second time.
  pending_closes_.erase(it);
  close_through_core(window_label);
}

void App::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // The detached thread may outlive the App, so it holds its own shares of the flag and the mutex
  // instead of reaching them through `this`.
  std::thread([this, delay, task = std::move(task), alive = alive_, mutex = alive_mutex_] {
    std::this_thread::sleep_for(delay);
    // Held across both test and post, so the destructor cannot run between them.
    std::lock_guard lock(*mutex);
    if (*alive) post(task);
  }).detach();
}

// Hands out the recorded calls and forgets them, so the next take shows only what came after this
// one.
json::Array App::take_window_calls(const std::string& window) {
  auto it = window_calls_.find(window);
  if (it == window_calls_.end()) return {};
  json::Array calls = std::move(it->second);
  window_calls_.erase(it);
  return calls;
}

// Succeeds unless set_window_call_failing has entered this label and name. Web views are checked
// here as well, under their own labels, for instance when one is created or closed.
Result<void> App::failing_call(std::string_view label, std::string_view name) const {
  auto failing = failing_window_calls_.find(label);
  if (failing != failing_window_calls_.end() &&
      std::find(failing->second.begin(), failing->second.end(), name) != failing->second.end()) {
    return fail("Fensterfunktion " + std::string(name) + " abgelehnt (Testeintrag).");
  }
  return {};
}

Result<void> App::webview_call(std::string_view label, std::string_view name,
                               const std::function<void(WebviewImpl&)>& op) {
  // The view is looked up before the test entry, so an unknown label is reported as not found even
  // when a failure is set for it.
  WebviewImpl* view = webview(label);
  if (view == nullptr) return fail("webview not found");
  VELKA_TRY(failing_call(label, name));
  op(*view);
  return {};
}

Result<void> App::window_call(std::string_view label, std::string_view name,
                              const std::function<void(WindowImpl&)>& op) {
  WindowImpl* w = window(label);
  if (w == nullptr) return fail("window not found");
  VELKA_TRY(failing_call(label, name));
  // Runs before this method returns and is not stored, so `op` may capture the caller's locals by
  // reference.
  op(*w);
  return {};
}

Result<void> App::close_webview(std::string_view label) {
  VELKA_TRY(webview_call(label, "close", [](WebviewImpl& view) { view.close(); }));
  // Searched only after the close, which may have led to the view's removal already; an iterator
  // from before would then be invalid.
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return {};
  {
    std::lock_guard lock(listeners_mutex_);
    // Must come before the erase below, because the key is read from the entry that goes away
    // there.
    listeners_.erase(it->first);
  }
  webviews_.erase(it);
  return {};
}

void App::set_window_call_failing(const std::string& window, const std::string& name,
                                  bool failing) {
  auto& names = failing_window_calls_[window];
  // Removing the name first keeps it in the list at most once, so a single clearing undoes any
  // number of settings.
  std::erase(names, name);
  if (failing) names.push_back(name);
}

void App::dispatch_tray(const std::string& item_id) {
  if (tray_handler_) tray_handler_(*this, item_id);
}

void App::request_restart() {
  // Only the first request posts the work; repeated ones return here.
  if (restart_requested_.exchange(true)) return;
  post([this] {
    for (const auto& label : window_labels()) {
      // Closes the window directly instead of sending a close request, so neither the pages nor
      // the core are asked.
      if (WindowImpl* w = window(label)) w->close();
    }
    exit(0);
  });
}

int App::run(std::function<Result<void>(App&)> setup,
             std::function<void(const std::string&)> on_setup_error) {
  int code = backend_->run(
      *this, [this, setup = std::move(setup), on_setup_error = std::move(on_setup_error)] {
        // The windows exist before setup runs, so setup can find them by label. The first one that
        // fails ends the start: the error is reported, and later windows and setup are skipped.
        for (const auto& config : context_->windows) {
          if (auto created = create_window(config); !created) {
            on_setup_error(created.error());
            return;
          }
        }
        if (setup) {
          if (auto done = setup(*this); !done) on_setup_error(done.error());
        }
      });
  // Without a restart request, the code from the backend's loop is the program's result.
  if (!restart_requested_.load()) return code;
  Backend::Handover handover = backend_->restart_handover();
  // A successful exec replaces the process without flushing stdio, so text still in these buffers
  // would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  platform::reap_children(std::chrono::seconds(2));
  // Returns only when the new start failed. The old process has already left its loop by then, so
  // all it can do is report the error and end with a failure code.
  std::string error = platform::exec_start(handover.env, handover.keep_fd);
  write_stderr_line("Velka: Neustart fehlgeschlagen: " + error);
  return 101;
}

}  // namespace velka::shell
