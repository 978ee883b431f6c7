#include "shell/gtk/gtk_backend.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "shell/test_hooks.hpp"
#include "shell/webview_rules.hpp"

// The module's entry, found by the loader in the core: a new backend, or
// null with the reason in `error`.
extern "C" __attribute__((visibility("default"))) velka::shell::Backend* velka_shell_gtk_backend(
    std::string* error) {
  g_set_prgname("velka");
  g_set_application_name("Velka");
  if (!gtk_init_check(nullptr, nullptr)) {
    *error = "die grafische Anzeige konnte nicht geöffnet werden";
    return nullptr;
  }
  return new velka::shell::gtkb::GtkBackend();
}

namespace velka::shell {

namespace gtkb {

namespace {

// The response to an app-scheme request of a web view that may not have the
// program's files: 403 with no headers and no body.
void refuse_request(WebKitURISchemeRequest* request, guint status) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_http_headers(
      response, soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

// The EGL extension list of every graphics device the system lists; none
// where EGL cannot list its devices. Only enumerates: no display is opened
// and no driver loaded.
std::vector<std::string> graphics_device_extensions() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (client == nullptr || !has_egl_extension(client, "EGL_EXT_device_enumeration") ||
      !has_egl_extension(client, "EGL_EXT_device_query")) {
    return {};
  }
  auto query_devices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLint count = 0;
  if (query_devices == nullptr || query_string == nullptr || !query_devices(0, nullptr, &count) ||
      count <= 0) {
    return {};
  }
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (!query_devices(count, devices.data(), &count)) return {};
  std::vector<std::string> out;
  for (EGLint i = 0; i < count; ++i) {
    const char* list = query_string(devices[static_cast<size_t>(i)], EGL_EXTENSIONS);
    out.emplace_back(list != nullptr ? list : "");
  }
  return out;
}

}  // namespace

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() {
  if (tray_menu_ != nullptr) gtk_widget_destroy(tray_menu_);
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (context_ != nullptr) g_object_unref(context_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

void GtkBackend::make_context() {
  // Where every graphics device draws in software, WebKit paints the pages'
  // layers on the processor (its own switch, read by the web processes it
  // starts from now on; a value the user set stays), and the web views do
  // without the OpenGL compositor (see the web view's settings).
  software_graphics_ = paint_on_processor(graphics_device_extensions());
  if (software_graphics_) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  std::string id = app_->context().identifier.empty() ? "velka" : app_->context().identifier;
  // The engine's own data (page storage) in the local application folder,
  // its cache in the cache folder; WebKit's defaults when HOME is unknown.
  auto local = platform::app_local_data_dir(id);
  auto cache_base = platform::cache_home();
  std::string data = local ? (*local / "webkit").string() : std::string();
  std::string cache = cache_base ? (*cache_base / id / "webkit").string() : std::string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.empty() ? nullptr : data.c_str(), "base-cache-directory",
      cache.empty() ? nullptr : cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure, so that the pages have what secure contexts alone get (audio
  // worklets, crypto.subtle); CORS-enabled, so that their modules load.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download), this);
}

int GtkBackend::run(App& app, std::function<void()> ready) {
  app_ = &app;
  services_ = make_gtk_desktop_services(*this);
  register_desktop_plugins(app, services_);
  make_context();
  loop_ = g_main_loop_new(nullptr, FALSE);
  // A signal to end (logout, kill) takes the orderly exit, so the services
  // stop their child processes.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          auto* b = static_cast<GtkBackend*>(self);
          if (!b->exiting_) b->app_->shutdown_and_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  post(std::move(ready));
  if (test_hooks_enabled()) start_test_input();
  if (!exit_requested_) g_main_loop_run(loop_);

  {
    std::lock_guard lock(post_mutex_);
    exiting_ = true;
    posted_.clear();
  }
  // The windows go first, so that WebKit closes their pages and web
  // processes before the process ends.
  for (const auto& label : app.window_labels()) {
    if (WindowImpl* w = app.window(label)) w->close();
  }
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  std::lock_guard lock(post_mutex_);
  posted_.clear();
  return exit_code_;
}

void GtkBackend::post(std::function<void()> task) {
  std::lock_guard lock(post_mutex_);
  if (exiting_) return;
  posted_.push_back(std::move(task));
  open_delivery_.reset();
  if (!post_scheduled_) {
    post_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, this, nullptr);
  }
}

void GtkBackend::ring_bell() {
  post([] {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
  });
}

gboolean GtkBackend::run_posted(gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(b->post_mutex_);
    batch.swap(b->posted_);
    b->post_scheduled_ = false;
    b->open_delivery_.reset();
  }
  for (auto& task : batch) {
    {
      std::lock_guard lock(b->post_mutex_);
      if (b->exiting_) break;
    }
    task();
  }
  return G_SOURCE_REMOVE;
}

void GtkBackend::request_exit(int code) {
  {
    std::lock_guard lock(post_mutex_);
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

Result<std::unique_ptr<WindowImpl>> GtkBackend::create_window(App& app,
                                                              const WindowConfig& config) {
  return std::unique_ptr<WindowImpl>(std::make_unique<GtkWindowImpl>(*this, app, config));
}

Result<std::unique_ptr<WebviewImpl>> GtkBackend::create_webview(App& app, const std::string& window,
                                                                const WebviewConfig& config) {
  auto* w = dynamic_cast<GtkWindowImpl*>(app.window(window));
  if (w == nullptr || !w->alive()) return fail("window not found");
  return std::unique_ptr<WebviewImpl>(std::make_unique<GtkWebviewImpl>(*this, app, *w, config));
}

void GtkBackend::register_view(const std::shared_ptr<ViewState>& state) {
  views_[state->view] = state;
}

void GtkBackend::unregister_view(WebKitWebView* view) {
  views_.erase(view);
}

std::shared_ptr<ViewState> GtkBackend::view_state(WebKitWebView* view) const {
  auto it = views_.find(view);
  return it == views_.end() ? nullptr : it->second;
}

void GtkBackend::run_in_app_page(const std::shared_ptr<ViewState>& state,
                                 const std::string& script) {
  if (state->view == nullptr || !state->bridge) return;
  const char* uri = webkit_web_view_get_uri(state->view);
  if (uri == nullptr || !is_app_page_url(uri)) return;
  // Checked once more inside the page: the document may have changed since.
  std::string guarded = "(function(){if(location.protocol!=='" + std::string(kAppScheme) +
                        ":'||location.host!=='" + std::string(kAppSchemeHost) +
                        "'||!window.__VELKA_SHELL_INTERNALS__)return;" + script + ";})();void 0";
  webkit_web_view_evaluate_javascript(state->view, guarded.c_str(),
                                      static_cast<gssize>(guarded.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkBackend::open_externally(const std::string& url) {
  // Only web addresses, as the opener's own command takes them; a failure
  // leaves the page as it is, which is all a refused navigation shows.
  if (services_ && opener_url_allowed(url)) (void)services_->open_with_default(url);
}

// A stream of events costs the page one script per turn of the main loop,
// not one per event; their order among everything else posted stays.
void GtkBackend::deliver(const std::string& label, const std::string& message) {
  std::string call = "r(" + message + ");";
  std::lock_guard lock(post_mutex_);
  if (exiting_) return;
  if (open_delivery_ && open_delivery_->label == label) {
    open_delivery_->calls += call;
    return;
  }
  // Taken whole once the main loop takes the queue: no call is added after.
  auto delivery = std::make_shared<Delivery>(Delivery{label, std::move(call)});
  posted_.push_back([this, delivery] {
    std::string script =
        "const r=window.__VELKA_SHELL_INTERNALS__.receive;" + std::move(delivery->calls);
    for (const auto& [view, state] : views_) {
      if (state->label == delivery->label) run_in_app_page(state, script);
    }
  });
  open_delivery_ = delivery;
  if (!post_scheduled_) {
    post_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, this, nullptr);
  }
}

void GtkBackend::window_destroyed(const std::string& label) {
  if (app_->window(label) != nullptr) {
    app_->dispatch_window_event(label, WindowEvent{WindowEventKind::kDestroyed});
  }
  // Without its main window (or any window) nobody could reach the program
  // any more; the program's own close rule keeps `main` from going while it
  // should live on.
  if ((label == "main" || app_->window_labels().empty()) && !exit_requested_) {
    app_->shutdown_and_exit(0);
  }
}

GtkWindow* GtkBackend::gtk_window_of(const std::string& label) {
  auto* w = dynamic_cast<GtkWindowImpl*>(app_->window(label));
  return w ? w->gtk_window() : nullptr;
}

// --- The app scheme ------------------------------------------------------------

void GtkBackend::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkBackend*>(self)->serve(request);
}

void GtkBackend::serve(WebKitURISchemeRequest* request) {
  if (auto state = view_state(webkit_uri_scheme_request_get_web_view(request));
      state && state->refuse_app_scheme) {
    refuse_request(request, 403);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_page_url(uri)) {
    refuse_request(request, 404);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
    refuse_request(request, 405);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Assets* assets = app_->context().assets;
  auto asset = assets ? assets->serve(path ? path : "/") : std::nullopt;
  if (!asset) {
    refuse_request(request, 404);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->path.ends_with(".html")) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy(asset->path).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void GtkBackend::on_download(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  WebKitURIRequest* request = webkit_download_get_request(download);
  std::string uri = request ? webkit_uri_request_get_uri(request) : "";
  webkit_download_cancel(download);
  if (auto state = b->view_state(webkit_download_get_web_view(download));
      state && state->hooks.download) {
    state->hooks.download(uri);
  }
}

// --- Desktop facts ---------------------------------------------------------------

GDBusConnection* GtkBackend::session_bus() const {
  return existing_session_bus();
}

std::string GtkBackend::runtime_folder() const {
  const std::string& id = app_->context().identifier;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/" + id;
  auto cache = platform::cache_home();
  return ((cache ? *cache : std::filesystem::temp_directory_path()) / id / "runtime").string();
}

bool GtkBackend::has_tray_host() const {
  if (GDBusConnection* bus = session_bus()) {
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean has_watcher = FALSE;
    if (owned != nullptr) {
      g_variant_get(owned, "(b)", &has_watcher);
      g_variant_unref(owned);
    }
    if (has_watcher) {
      // A watcher without a host shows nothing.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
          "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      bool host = true;
      if (reply != nullptr) {
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) {
          host = g_variant_get_boolean(inner);
        }
        if (inner != nullptr) g_variant_unref(inner);
        g_variant_unref(reply);
      }
      if (host) return true;
    }
  }
  // Without a watcher the indicator falls back to the XEmbed system tray.
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    Atom selection = XInternAtom(x, name.c_str(), False);
    if (XGetSelectionOwner(x, selection) != None) return true;
  }
  return false;
}

std::vector<Monitor> GtkBackend::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    Monitor monitor;
    const char* model = gdk_monitor_get_model(m);
    monitor.name = model && *model ? model : "monitor-" + std::to_string(i);
    monitor.scale_factor = scale;
    monitor.position = {to_physical_coordinate(geometry.x, scale),
                        to_physical_coordinate(geometry.y, scale)};
    monitor.size = {to_physical_length(geometry.width, scale),
                    to_physical_length(geometry.height, scale)};
    monitor.work_position = {to_physical_coordinate(work.x, scale),
                             to_physical_coordinate(work.y, scale)};
    monitor.work_size = {to_physical_length(work.width, scale),
                         to_physical_length(work.height, scale)};
    monitor.primary = m == primary;
    // The primary monitor leads the list.
    if (m == primary) {
      out.insert(out.begin(), std::move(monitor));
    } else {
      out.push_back(std::move(monitor));
    }
  }
  return out;
}

std::optional<PhysicalPosition> GtkBackend::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{to_physical_coordinate(x, scale), to_physical_coordinate(y, scale)};
}

}  // namespace gtkb
}  // namespace velka::shell
