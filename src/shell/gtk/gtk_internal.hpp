#pragma once
// Internals of the GTK backend, shared by its translation units only. This is
// the one header that includes GTK and WebKitGTK; nothing outside
// src/shell/gtk includes it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/desktop_plugins.hpp"
#include "shell/shell.hpp"

namespace velka::shell::gtkb {

class GtkBackend;
class GtkWebviewImpl;

// What a web view leaves behind for work that arrives after it is gone
// (replies of asynchronous commands, posted events): they find `view` null.
struct ViewState {
  std::string label;
  std::string window;
  WebKitWebView* view = nullptr;
  bool bridge = false;
  // The secret of the document shown now: the only one its bridge messages
  // are taken with. Each document load gets a new one (`next_token`, put into
  // its shell script), which replaces it when that document commits.
  std::string token;
  std::string next_token;
  bool refuse_app_scheme = false;
  WebviewConfig hooks;  // navigation, new window, download, title, page load
};

class GtkWindowImpl final : public WindowImpl {
 public:
  GtkWindowImpl(GtkBackend& backend, App& app, const WindowConfig& config);
  ~GtkWindowImpl() override;

  PhysicalSize inner_size() const override;
  PhysicalSize outer_size() const override;
  PhysicalPosition inner_position() const override;
  PhysicalPosition outer_position() const override;
  double scale_factor() const override;
  void set_size(PhysicalSize size) override;
  void set_position(PhysicalPosition position) override;
  void set_min_size(std::optional<PhysicalSize> size) override;
  void set_title(const std::string& title) override;
  std::string title() const override;
  void show() override;
  void hide() override;
  void set_focus() override;
  void minimize() override;
  void unminimize() override;
  void maximize() override;
  void unmaximize() override;
  void set_fullscreen(bool on) override;
  void set_decorations(bool on) override;
  void set_resizable(bool on) override;
  void set_always_on_top(bool on) override;
  void center() override;
  void start_dragging() override;
  void request_user_attention(bool critical) override;
  bool is_visible() const override;
  bool is_focused() const override { return focused_; }
  bool is_minimized() const override { return minimized_; }
  bool is_maximized() const override { return maximized_; }
  bool is_fullscreen() const override { return fullscreen_; }
  bool is_decorated() const override;
  bool is_resizable() const override;
  bool is_always_on_top() const override { return above_; }
  void close() override;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return alive() ? GTK_WINDOW(window_) : nullptr; }
  GtkLayout* layout() const { return GTK_LAYOUT(layout_); }
  bool alive() const { return !destroyed_; }
  std::optional<uint32_t> background() const { return background_; }
  void attach(GtkWebviewImpl* view);
  void detach(GtkWebviewImpl* view);
  // Puts a child web view where its bounds say (auto-resizing ones fill).
  void place(GtkWebviewImpl& view);

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_layout_allocate(GtkWidget*, GdkRectangle*, gpointer self);
  void apply_min_size();
  void report(WindowEvent event);

  GtkBackend& backend_;
  App& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;  // a reference of ours, released in the destructor
  GtkWidget* layout_ = nullptr;
  bool destroyed_ = false;
  std::optional<uint32_t> background_;
  std::optional<PhysicalSize> min_size_;  // physical
  bool fullscreen_ = false, maximized_ = false, minimized_ = false, focused_ = false,
       above_ = false;
  PhysicalSize last_size_;
  PhysicalPosition last_position_;
  int last_scale_ = 1;
  std::vector<GtkWebviewImpl*> views_;
};

class GtkWebviewImpl final : public WebviewImpl {
 public:
  GtkWebviewImpl(GtkBackend& backend, App& app, GtkWindowImpl& window, const WebviewConfig& config);
  ~GtkWebviewImpl() override;

  Rect bounds() const override { return bounds_; }
  void set_bounds(Rect bounds) override;
  void set_auto_resize(bool on) override;
  bool auto_resize() const override { return auto_resize_; }
  std::string url() const override;
  void navigate(const std::string& url) override;
  void eval(const std::string& script) override;
  void reload() override;
  void focus() override;
  void show() override;
  void hide() override;
  void close() override;

  GtkWidget* widget() const { return state_->view ? GTK_WIDGET(state_->view) : nullptr; }
  const std::shared_ptr<ViewState>& state() const { return state_; }
  // Called by the window when its content area changes size.
  void fill(PhysicalSize size);
  void window_gone() { window_ = nullptr; }

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                            gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_title(GObject*, GParamSpec*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_first_press(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                           gpointer self);
  // Puts the shell script, the program's page scripts and the start script
  // into the content manager (again); they apply from the next document on.
  void install_scripts();
  bool file_drag(GdkDragContext* context) const;
  void drop_event(const char* phase, int x, int y);
  void handle_message(const std::string& text);

  GtkBackend& backend_;
  App& app_;
  GtkWindowImpl* window_;
  std::shared_ptr<ViewState> state_;
  WebKitUserContentManager* content_ = nullptr;
  Rect bounds_;
  bool auto_resize_ = false;
  bool drag_drop_ = true;
  // A file drag over the page: its paths once the data arrived.
  struct Drag {
    bool requested = false;
    bool entered = false;
    bool dropping = false;
    int x = 0, y = 0;
    std::vector<std::string> paths;
    unsigned leave_source = 0;
  } drag_;
};

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  std::string name() const override { return "gtk"; }
  int run(App& app, std::function<void()> ready) override;
  void post(std::function<void()> task) override;
  void request_exit(int code) override;
  Result<std::unique_ptr<WindowImpl>> create_window(App& app, const WindowConfig& config) override;
  Result<std::unique_ptr<WebviewImpl>> create_webview(App& app, const std::string& window,
                                                      const WebviewConfig& config) override;
  void deliver(const std::string& webview_label, const std::string& message_json) override;
  bool has_tray_host() const override;
  Result<void> create_tray(App& app, const std::vector<TrayMenuItem>& items) override;
  std::vector<Monitor> monitors() const override;
  std::optional<PhysicalPosition> cursor_position() const override;
  void ring_bell() override;

  WebKitWebContext* web_context() const { return context_; }
  // Whether every graphics device draws in software, so that the web views
  // paint and compose their pages on the processor.
  bool software_graphics() const { return software_graphics_; }
  App& app() { return *app_; }
  void register_view(const std::shared_ptr<ViewState>& state);
  void unregister_view(WebKitWebView* view);
  std::shared_ptr<ViewState> view_state(WebKitWebView* view) const;
  // Runs a script in the top document of a web view when that document is
  // still an app page; otherwise nothing happens.
  void run_in_app_page(const std::shared_ptr<ViewState>& state, const std::string& script);
  // The session bus, or null when the session has none (it is never started
  // by us).
  GDBusConnection* session_bus() const;
  // A private folder for files the desktop reads from us (the tray icon).
  std::string runtime_folder() const;
  // Hands a web address to the desktop's default program.
  void open_externally(const std::string& url);
  // The window's GTK window, for dialogs.
  GtkWindow* gtk_window_of(const std::string& label);
  // Called when a window reports that it is gone.
  void window_destroyed(const std::string& label);

 private:
  static gboolean run_posted(gpointer self);
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  void start_test_input();
  void handle_test_entry(const json::Value& entry);
  void make_context();

  App* app_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  std::atomic<bool> exiting_{false};
  std::atomic<bool> exit_requested_{false};
  WebKitWebContext* context_ = nullptr;
  bool software_graphics_ = false;
  std::map<WebKitWebView*, std::shared_ptr<ViewState>> views_;

  std::mutex post_mutex_;
  std::deque<std::function<void()>> posted_;
  bool post_scheduled_ = false;
  // Messages for one web view, queued last in posted_ and still open for
  // more: messages that come one after the other reach a page in one script.
  struct Delivery {
    std::string label;
    std::string calls;  // the receive calls, one per message
  };
  std::shared_ptr<Delivery> open_delivery_;

  std::shared_ptr<DesktopServices> services_;
  GObject* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
};

// The desktop's services on GTK: the file chooser, the notification service
// and the file manager over D-Bus.
std::shared_ptr<DesktopServices> make_gtk_desktop_services(GtkBackend& backend);

// A colour 0xRRGGBBAA as GTK's colour.
GdkRGBA rgba_of(uint32_t rgba);

}  // namespace velka::shell::gtkb
