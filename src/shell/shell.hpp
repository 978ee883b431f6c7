#pragma once
// The window shell: windows and web views with labels, a command channel from
// the pages to the core, events `velka://<topic>` from the core to the pages,
// per-call channels, managed state objects, the tray, and the plugin functions
// the pages use. The App is backend-neutral; a Backend (gtk, web, headless)
// supplies the event loop, the windows and the transport to the pages.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "platform/reserved_hosts.hpp"

namespace velka::shell {

class App;
class Backend;
struct Context;

using platform::kAssetHost;
using platform::kIpcHost;
using platform::kPagesHost;
using platform::kReservedHosts;
// The desktop shell serves the program's pages from its own URL scheme, always
// with the host `localhost`: velka://localhost/index.html.
inline constexpr std::string_view kAppScheme = "velka";
inline constexpr std::string_view kAppSchemeHost = "localhost";

// ---------------------------------------------------------------------------
// Commands

// A raw-body call: the bytes and the request headers (names in lower case).
struct RawBody {
  std::string bytes;
  std::map<std::string, std::string> headers;
  // Takes the string members of a JSON object as headers, names lower-cased.
  void set_headers(const json::Value& object);
};

// The payload of a call: a JSON argument object, or a raw byte body.
using Payload = std::variant<json::Value, RawBody>;

// How a reply travels back; implemented by the backends.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void ok_json(std::string json_text) = 0;
  virtual void ok_raw(std::string bytes) = 0;
  virtual void error(std::string message) = 0;
};

// One command call. The reply is sent exactly once: later replies are dropped,
// and a call whose last copy goes away unanswered answers with an error.
class Invoke {
 public:
  // `taken`: byte arguments read out of the call's text by parse_call_args
  // or parse_call_message of App; each stands in the argument object as an
  // empty array.
  Invoke(std::string cmd, Payload payload, std::string webview_label, std::string window_label,
         std::shared_ptr<ReplySink> sink, json::TakenBytes taken = {});

  const std::string& cmd() const { return cmd_; }
  const Payload& payload() const { return *payload_; }
  // The argument object, or nullptr for a raw-body call.
  const json::Value* args() const { return std::get_if<json::Value>(payload_.get()); }
  const RawBody* raw() const { return std::get_if<RawBody>(payload_.get()); }
  // The bytes of a byte argument taken out of the call's text, if it was.
  const std::string* taken_bytes(std::string_view name) const;
  const std::string& webview_label() const { return webview_label_; }
  const std::string& window_label() const { return window_label_; }

  // Each returns false when the call was answered before.
  bool resolve(const json::Value& value) const;
  bool resolve_json(std::string json_text) const;
  bool resolve_raw(std::string bytes) const;
  bool reject(std::string message) const;
  bool answered() const;

 private:
  struct Reply;
  std::string cmd_;
  std::shared_ptr<const Payload> payload_;
  std::shared_ptr<const json::TakenBytes> taken_;
  std::string webview_label_;
  std::string window_label_;
  std::shared_ptr<Reply> reply_;
};

using InvokeHandler = std::function<void(App&, const Invoke&)>;

// A per-call channel a page handed in with its arguments (written there as the
// text "__CHANNEL__:<id>"). Messages reach only the page that made it.
class Channel {
 public:
  Channel() = default;
  Channel(App* app, std::string webview_label, uint32_t id)
      : app_(app), webview_label_(std::move(webview_label)), id_(id) {}
  // Parses "__CHANNEL__:<id>"; nullopt for any other text.
  static std::optional<uint32_t> parse_id(std::string_view text);
  uint32_t id() const { return id_; }
  const std::string& webview_label() const { return webview_label_; }
  bool send(const json::Value& message) const;
  bool send_json(std::string json_text) const;

 private:
  App* app_ = nullptr;
  std::string webview_label_;
  uint32_t id_ = 0;
};

// ---------------------------------------------------------------------------
// Windows

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;  // physical pixels
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  PhysicalPosition work_position;
  PhysicalSize work_size;  // 0 x 0 when the monitor reports no work area
  bool primary = false;
};

struct WindowConfig {
  std::string label;
  // A page of the embedded UI ("index.html") or an absolute address, shown in
  // a web view of the window's own label; empty for a bare window.
  std::string url;
  std::string title;
  double width = 800, height = 600;  // logical pixels
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;
  bool fullscreen = false;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
  bool drag_drop = true;
  std::optional<uint32_t> background_rgba;  // 0xRRGGBBAA
};

enum class WindowEventKind {
  kCloseRequested,
  kDestroyed,
  kResized,
  kMoved,
  kFocused,
  kScaleFactorChanged,
  kDragDrop,
};

struct WindowEvent {
  WindowEventKind kind;
  PhysicalSize size;          // resized
  PhysicalPosition position;  // moved; drop position
  double scale_factor = 1.0;  // scale changed
  bool focused = false;
  std::vector<std::string> paths;  // dropped files
  std::string drop_phase;          // "enter", "over", "drop", "leave"
};

// A close request may be prevented by the handler.
class CloseRequest {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

using WindowEventHandler =
    std::function<void(App&, const std::string& window_label, const WindowEvent&, CloseRequest*)>;

// A window as the backends implement it. All calls come on the main thread.
class WindowImpl {
 public:
  virtual ~WindowImpl() = default;
  virtual PhysicalSize inner_size() const = 0;
  virtual PhysicalSize outer_size() const = 0;
  virtual PhysicalPosition inner_position() const = 0;
  virtual PhysicalPosition outer_position() const = 0;
  virtual double scale_factor() const = 0;
  virtual void set_size(PhysicalSize size) = 0;
  virtual void set_position(PhysicalPosition position) = 0;
  virtual void set_min_size(std::optional<PhysicalSize> size) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual void set_decorations(bool on) = 0;
  virtual void set_resizable(bool on) = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void center() = 0;
  virtual void start_dragging() = 0;
  virtual void request_user_attention(bool critical) = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_decorated() const = 0;
  virtual bool is_resizable() const = 0;
  virtual bool is_always_on_top() const = 0;
  // Destroys the window and its web views (the shell reports kDestroyed).
  virtual void close() = 0;
};

struct WebviewConfig {
  std::string label;
  std::string url;
  Rect bounds;
  bool auto_resize = false;
  bool drag_drop = true;
  // Whether the web view may take the keyboard focus when it is created; one
  // that may not leaves the focus where it is until the user clicks into it.
  bool focus = true;
  // Whether the page may call commands at all (a bridge is installed).
  bool command_bridge = true;
  std::string init_script;  // run before the page's scripts

  // Hooks of the web-view engine (desktop shell), called on the event loop.
  // Navigation of the top-level document: false refuses it.
  std::function<bool(const std::string& url)> navigation;
  // A page's request for a new window is always refused; told the address.
  std::function<void(const std::string& url)> new_window;
  // Downloads are always refused; told the address.
  std::function<void(const std::string& url)> download;
  // The document title changed.
  std::function<void(const std::string& title)> title_changed;
  // A page load of the top-level document started (false) or finished (true).
  std::function<void(const std::string& url, bool finished)> page_load;
  // Requests of this web view to the app scheme get 403, no headers, no body.
  bool refuse_app_scheme = false;
};

class WebviewImpl {
 public:
  virtual ~WebviewImpl() = default;
  virtual Rect bounds() const = 0;
  virtual void set_bounds(Rect bounds) = 0;
  virtual void set_auto_resize(bool on) = 0;
  virtual bool auto_resize() const = 0;
  virtual std::string url() const = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual void eval(const std::string& script) = 0;
  virtual void reload() = 0;
  // Gives the web view the keyboard focus.
  virtual void focus() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void close() = 0;
};

// ---------------------------------------------------------------------------
// Tray

struct TrayMenuItem {
  std::string id;
  std::string text;
};

using TrayHandler = std::function<void(App&, const std::string& item_id)>;

// ---------------------------------------------------------------------------
// Backend

struct Webview;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  // Runs the event loop on the calling thread; calls `ready` once inside the
  // loop before anything else is handled. Returns the exit code.
  virtual int run(App& app, std::function<void()> ready) = 0;
  // Runs `task` on the event-loop thread; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Ends the event loop with `code` once the current task is done.
  virtual void request_exit(int code) = 0;
  virtual Result<std::unique_ptr<WindowImpl>> create_window(App& app,
                                                            const WindowConfig& config) = 0;
  virtual Result<std::unique_ptr<WebviewImpl>> create_webview(App& app, const std::string& window,
                                                              const WebviewConfig& config) = 0;
  // Hands one message (an event or a channel message, JSON text) to a page;
  // any thread.
  virtual void deliver(const std::string& webview_label, const std::string& message_json) = 0;
  // Called for every emit before the page fan-out; a backend without pages
  // (headless) writes the event out itself and returns true.
  virtual bool emit_out(const std::optional<std::string>& target, std::string_view event,
                        const std::string& payload_json) {
    (void)target, (void)event, (void)payload_json;
    return false;
  }
  virtual void deliver_channel_out(const std::string& webview_label, uint32_t id,
                                   const std::string& payload_json) {
    (void)webview_label, (void)id, (void)payload_json;
  }
  virtual bool channel_out_handled() const { return false; }
  // Tray: whether a tray host exists, and installing the icon with its menu.
  // Without a host a hidden main window could never be shown again, so the
  // close rule must then take the exit path.
  virtual bool has_tray_host() const = 0;
  // False for a shell that has no tray at all (the web shell): none is built
  // and no missing host is reported.
  virtual bool has_tray() const { return true; }
  virtual Result<void> create_tray(App& app, const std::vector<TrayMenuItem>& items) = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  // Replaces the monitors (test entry `monitors`); false for a backend whose
  // monitors are the desktop's.
  virtual bool set_monitors(std::vector<Monitor> monitors) {
    (void)monitors;
    return false;
  }
  // The pointer on the screen, in physical pixels, where the backend knows it.
  virtual std::optional<PhysicalPosition> cursor_position() const { return std::nullopt; }
  // What a restart hands to the next image of the program, asked on the main
  // thread after the loop has ended: variables to set and a descriptor to
  // keep open (headless: the input it had read but not yet handled).
  struct Handover {
    std::map<std::string, std::string> env;
    int keep_fd = -1;
  };
  virtual Handover restart_handover() { return {}; }
  // The origin under which this shell serves the program's pages when it is
  // one of its own ("http://127.0.0.1:<port>" for the web shell); none where
  // they come from the app scheme with the host `localhost` or from the app
  // host (desktop and headless).
  virtual std::optional<std::string> app_origin() const { return std::nullopt; }
  // The desktop's simple bell; safe from any thread. Shells without a
  // desktop count the rings instead, for the test entry `bell`.
  virtual void ring_bell() { bell_rings_.fetch_add(1); }
  uint64_t bell_rings() const { return bell_rings_.load(); }

 private:
  std::atomic<uint64_t> bell_rings_{0};
};

// ---------------------------------------------------------------------------
// The application

struct Webview {
  std::string label;
  std::string window;
  std::unique_ptr<WebviewImpl> impl;
  bool command_bridge = true;
};

struct Window {
  std::string label;
  std::unique_ptr<WindowImpl> impl;
};

// A plugin command ("plugin:<plugin>|<command>"): runs on the event loop with
// the calling web view's label and its arguments.
using PluginCommand = std::function<Result<json::Value>(App&, const Invoke&)>;
// A plugin command that answers later (a dialog): it must answer the call
// itself, exactly once.
using PluginTask = std::function<void(App&, const Invoke&)>;

// The access check for plugin commands: given the full command string and the
// calling web view's and window's labels, and whether the page is local, says
// whether it may run and with which URL scope (empty: no scope restriction).
struct PluginAccess {
  bool allowed = false;
  std::vector<std::string> url_scope;  // glob patterns for opener URLs
};
using PluginAccessCheck =
    std::function<PluginAccess(std::string_view command, std::string_view webview_label,
                               std::string_view window_label, bool local)>;

class App {
 public:
  explicit App(std::unique_ptr<Backend> backend, std::shared_ptr<const Context> context);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Backend& backend() { return *backend_; }
  const Context& context() const { return *context_; }

  // Managed state: one object per type; a second registration of a type is a
  // programming error and ends the program.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)),
                  typeid(T).name());
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
  // Tells which arguments of which commands are byte arrays.
  void set_byte_arguments(std::function<bool(std::string_view cmd, std::string_view name)> test) {
    byte_arguments_ = std::move(test);
  }
  // Read a call's JSON text as json::parse does: the argument object of
  // `cmd`, or a message with the members `cmd` and `args`. The byte
  // arguments of the command are read straight into `taken`, before any
  // other work on the call, so that a recording too large for its command is
  // refused without first turning millions of numbers into values.
  Result<json::Value> parse_call_args(std::string_view cmd, std::string_view text,
                                      json::TakenBytes& taken) const;
  Result<json::Value> parse_call_message(std::string_view text, json::TakenBytes& taken) const;
  void set_window_event_handler(WindowEventHandler handler) {
    window_event_handler_ = std::move(handler);
  }
  void set_tray_handler(TrayHandler handler) { tray_handler_ = std::move(handler); }
  void set_plugin_access_check(PluginAccessCheck check) { plugin_access_ = std::move(check); }
  void register_plugin_command(std::string full_name, PluginCommand command);
  void register_plugin_task(std::string full_name, PluginTask task);

  // Entry of every call from a page (backends call this on the event loop).
  void handle_invoke(const Invoke& invoke, bool local_page = true);

  // Events to every page (target empty) or to the web views of one label.
  // Safe from any thread. Fails only when the shell cannot take the event.
  Result<void> emit(std::string_view event, const json::Value& payload);
  Result<void> emit_json(std::string_view event, std::string payload_json);
  Result<void> emit_to(std::string_view label, std::string_view event, const json::Value& payload);
  Result<void> emit_json_to(std::string_view label, std::string_view event,
                            std::string payload_json);
  // Listeners registered by pages through the event plugin.
  uint32_t listen(const std::string& webview_label, const std::string& event);
  void unlisten(const std::string& webview_label, const std::string& event, uint32_t id);
  bool send_channel(const std::string& webview_label, uint32_t id, std::string payload_json);

  // Windows and web views (event-loop thread). While a test entry makes the
  // function "create" of the label fail, neither is made.
  Result<void> create_window(const WindowConfig& config);
  Result<void> add_webview(const std::string& window, const WebviewConfig& config);
  WindowImpl* window(std::string_view label);
  WebviewImpl* webview(std::string_view label);
  // Runs `op` on the web view (event-loop thread): "webview not found" when it
  // is gone, and an error while a test entry makes its function `name` fail.
  Result<void> webview_call(std::string_view label, std::string_view name,
                            const std::function<void(WebviewImpl&)>& op);
  // Runs `op` on the window (event-loop thread): "window not found" when it
  // is gone, and an error while a test entry makes its function `name` fail.
  Result<void> window_call(std::string_view label, std::string_view name,
                           const std::function<void(WindowImpl&)>& op);
  // Closes one web view and forgets it; its window stays.
  Result<void> close_webview(std::string_view label);
  std::vector<std::string> window_labels() const;
  std::vector<std::string> webview_labels_of(std::string_view window) const;
  std::optional<std::string> window_of_webview(std::string_view webview) const;
  bool webview_has_bridge(std::string_view webview) const;
  // Backends report window events here (event-loop thread). A close request
  // of a window whose page listens for it goes to the page first; the page
  // answers through `answer_close_request`. One it lets pass, or leaves
  // unanswered for `kCloseAnswerWait`, goes on to the window-event handler,
  // and closes the window only when that handler does not prevent it.
  void dispatch_window_event(const std::string& window_label, WindowEvent event);
  static constexpr std::chrono::milliseconds kCloseAnswerWait{1000};
  // The page's answer to close request `id` of the caller's own window.
  void answer_close_request(const std::string& window_label, uint64_t id, bool prevented);
  void dispatch_tray(const std::string& item_id);

  // Runs on the event loop; safe from any thread.
  void post(std::function<void()> task) { backend_->post(std::move(task)); }
  // Runs on the event loop once `delay` has passed; safe from any thread.
  void post_after(std::chrono::milliseconds delay, std::function<void()> task);
  // Ends the event loop and the process with `code`.
  void exit(int code) { backend_->request_exit(code); }
  // The program's orderly exit: the hook set here (the services' shutdown)
  // runs first, then the loop ends with `code`.
  void set_before_exit(std::function<void(App&)> hook) { before_exit_ = std::move(hook); }
  void shutdown_and_exit(int code) {
    if (before_exit_) before_exit_(*this);
    exit(code);
  }
  // Ends the run as an orderly exit (windows closed, the loop left) and then
  // starts the program's executable again in this process (see run()). The
  // services must have been stopped before. A second request does nothing.
  void request_restart();

  // Scripts run in every page after the shell's own (added during set-up,
  // before pages load).
  void add_page_script(std::string script) {
    std::lock_guard lock(state_mutex_);
    page_scripts_.push_back(std::move(script));
  }
  std::vector<std::string> page_scripts() const {
    std::lock_guard lock(state_mutex_);
    return page_scripts_;
  }

  // Test entries of the program itself (see test_hooks.hpp), by kind.
  using TestEntry = std::function<json::Value(App&, const json::Value&)>;
  void set_test_entry(std::string kind, TestEntry entry) {
    test_entries_[std::move(kind)] = std::move(entry);
  }
  const TestEntry* test_entry(std::string_view kind) const {
    auto it = test_entries_.find(kind);
    return it == test_entries_.end() ? nullptr : &it->second;
  }
  // Attaches the core's own engine hooks named by the "hooks" member of the
  // test entry `open_webview` to the new web view's configuration; the core
  // sets it, since the shell knows none of them.
  using TestHooks = std::function<Result<void>(App&, WebviewConfig&, const json::Value& entry)>;
  void set_test_hooks(TestHooks attach) { test_hooks_ = std::move(attach); }
  const TestHooks& test_hooks() const { return test_hooks_; }

  // The last call seen, kept only while test hooks are on.
  struct CallRecord {
    std::string cmd;
    Payload payload;
    std::string webview;
    std::string window;
  };
  const std::optional<CallRecord>& last_call() const { return last_call_; }
  // A command that pages call on a timer of their own is never kept as the
  // last call: a test asking for the call it caused would see the timer's.
  // Set up before any page runs.
  void skip_call_record(std::string cmd) { unrecorded_calls_.push_back(std::move(cmd)); }
  // Window functions called by pages, per window, kept only while test hooks
  // are on; reading them empties the list.
  json::Array take_window_calls(const std::string& window);
  // While set (test hooks), the window function `name` of the window (or of
  // the web view of that label) answers an error.
  void set_window_call_failing(const std::string& window, const std::string& name, bool failing);

  // Runs the loop; calls `setup` once the loop is ready. A failing setup
  // ends the program as its caller decides (`on_setup_error`). After a
  // restart request it does not return unless the new start fails, which
  // it reports as "Velka: Neustart fehlgeschlagen: …" and answers with 101.
  int run(std::function<Result<void>(App&)> setup,
          std::function<void(const std::string&)> on_setup_error);

 private:
  // The shell's own plugin commands, one family each.
  void register_event_plugin();
  void register_app_plugin();
  void register_tray_plugin();
  void register_window_plugin();
  void register_webview_plugin();

  void manage_erased(std::type_index type, std::shared_ptr<void> object, const char* name);
  std::shared_ptr<void> state_erased(std::type_index type) const;
  Result<void> fan_out(const std::optional<std::string>& target, std::string_view event,
                       std::string payload_json);
  void handle_plugin(const Invoke& invoke, bool local_page);
  // The error of a window or web-view function that a test entry made fail.
  Result<void> failing_call(std::string_view label, std::string_view name) const;
  // How many page listeners of the window would hear its close request.
  size_t close_listeners(const std::string& window_label);
  // The window-event handler's part of a close request, then the close.
  void close_through_core(const std::string& window_label);

  std::unique_ptr<Backend> backend_;
  std::shared_ptr<const Context> context_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  InvokeHandler invoke_handler_;
  std::function<bool(std::string_view, std::string_view)> byte_arguments_;
  WindowEventHandler window_event_handler_;
  TrayHandler tray_handler_;
  std::function<void(App&)> before_exit_;
  std::atomic<bool> restart_requested_{false};
  PluginAccessCheck plugin_access_;
  std::map<std::string, PluginCommand, std::less<>> plugins_;
  std::map<std::string, PluginTask, std::less<>> plugin_tasks_;

  // Close requests handed to a page and not yet decided: id -> window and
  // the answers still awaited.
  struct PendingClose {
    std::string window;
    size_t awaited = 0;
  };
  std::map<uint64_t, PendingClose> pending_closes_;
  uint64_t next_close_ = 1;
  // Delayed tasks check this before they post: the App may be gone.
  std::shared_ptr<std::mutex> alive_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::map<std::string, TestEntry, std::less<>> test_entries_;
  TestHooks test_hooks_;
  std::vector<std::string> page_scripts_;
  bool record_calls_ = false;
  std::optional<CallRecord> last_call_;
  std::vector<std::string> unrecorded_calls_;
  std::map<std::string, json::Array, std::less<>> window_calls_;
  std::map<std::string, std::vector<std::string>, std::less<>> failing_window_calls_;

  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, Webview, std::less<>> webviews_;

  // Event listeners: web view label -> event name -> listener ids. Guarded,
  // since emits come from any thread.
  mutable std::mutex listeners_mutex_;
  std::map<std::string, std::map<std::string, std::vector<uint32_t>>> listeners_;
  std::atomic<uint32_t> next_listener_{1};
};

// Glob match where '*' stands for any run of characters ('/' included), as
// the access table's label patterns and URL scopes use it.
bool glob_match(std::string_view pattern, std::string_view text);

// A command's name as a reply echoes it: a name over 256 bytes is cut there
// (at the start of a character) and ends with "…", so that a huge name is not
// copied into its own refusal.
std::string shown_command_name(std::string_view cmd);

// The text of an event message as pages receive it.
std::string event_message(std::string_view event, const std::string& payload_json);

}  // namespace velka::shell
