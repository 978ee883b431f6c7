// Web views of the GTK backend: one WebKitWebView each, with its own content
// manager so that only web views whose labels may call commands carry the
// shell script and the message handler.

#include <cmath>

#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/base64.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "shell/webview_rules.hpp"

namespace velka::shell::gtkb {

namespace {

constexpr const char* kHandler = "velka";
// The script world that alone holds the message handler: the page's scripts
// and every frame run in the main world and cannot reach it.
constexpr const char* kBridgeWorld = "velka-bridge";

// Replies travel back to the page that made the call, from any thread.
class PageSink final : public ReplySink {
 public:
  PageSink(GtkBackend& backend, std::shared_ptr<ViewState> state, int64_t id)
      : backend_(backend), state_(std::move(state)), id_(id) {}
  void ok_json(std::string json_text) override { send("true", std::move(json_text), false); }
  void ok_raw(std::string bytes) override {
    send("true", json::quote(platform::base64_encode(bytes)), true);
  }
  void error(std::string message) override { send("false", json::quote(message), false); }

 private:
  void send(const char* ok, std::string value, bool raw) {
    std::string script = "window.__VELKA_SHELL_INTERNALS__.reply(" + std::to_string(id_) + "," +
                         ok + "," + value + "," + (raw ? "true" : "false") + ")";
    GtkBackend* backend = &backend_;
    backend->post([backend, state = state_, script = std::move(script)] {
      backend->run_in_app_page(state, script);
    });
  }
  GtkBackend& backend_;
  std::shared_ptr<ViewState> state_;
  int64_t id_;
};

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

GtkWebviewImpl::GtkWebviewImpl(GtkBackend& backend, App& app, GtkWindowImpl& window,
                               const WebviewConfig& config)
    : backend_(backend),
      app_(app),
      window_(&window),
      state_(std::make_shared<ViewState>()),
      bounds_(config.bounds),
      auto_resize_(config.auto_resize),
      drag_drop_(config.drag_drop) {
  state_->label = config.label;
  state_->window = window.label();
  state_->bridge = config.command_bridge && label_may_call_commands(config.label);
  state_->refuse_app_scheme = config.refuse_app_scheme;
  state_->hooks = config;

  content_ = webkit_user_content_manager_new();
  if (state_->bridge) {
    state_->next_token = random_token();
    g_signal_connect(content_, "script-message-received::velka", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content_, kHandler,
                                                                         kBridgeWorld);
  }
  install_scripts();

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.web_context(),
                                   "user-content-manager", content_, nullptr));
  g_object_ref_sink(view);
  state_->view = view;
  if (auto bg = window.background()) {
    GdkRGBA colour = rgba_of(*bg);
    webkit_web_view_set_background_color(view, &colour);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Scripted pop-ups reach the new-window hook (and are refused there)
  // instead of being dropped unseen.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // A document brought back from the page cache would hold a secret that is
  // no longer taken; every document of a bridged view is loaded anew.
  if (state_->bridge) webkit_settings_set_enable_page_cache(settings, FALSE);
  // The main page records speech; the permission hook decides per request.
  if (state_->label == "main") webkit_settings_set_enable_media_stream(settings, TRUE);
  // An OpenGL compositor in software costs about a fifth of a processor
  // second for every frame of a window that changes (the star sky's), and
  // compiles its shaders for half a second before the first picture; drawn
  // on the processor the page shows sooner and its frames cost a third. The
  // glass then no longer blurs what lies under it (only a compositor can).
  if (backend.software_graphics()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), this);
  g_signal_connect(view, "destroy", G_CALLBACK(on_destroy), this);
  if (!config.focus) {
    // Not focusable until the user presses a button in it: neither the window
    // nor the engine moves the keyboard focus there on its own.
    gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_first_press), nullptr);
  }
  if (drag_drop_) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }

  backend.register_view(state_);
  window.attach(this);
  if (auto_resize_) {
    PhysicalSize inner = window.inner_size();
    bounds_ = Rect{0, 0, static_cast<double>(inner.width), static_cast<double>(inner.height)};
  }
  window.place(*this);
  gtk_widget_show(GTK_WIDGET(view));
  // Loaded at once: starting WebKit's web process is most of the time until
  // the first picture, and the set-up that runs right after the window is
  // made goes on meanwhile. The page scripts it still adds reach the page
  // all the same, since they are installed anew when the load starts.
  if (!config.url.empty()) webkit_web_view_load_uri(view, app_page_url(config.url).c_str());
}

void GtkWebviewImpl::install_scripts() {
  webkit_user_content_manager_remove_all_scripts(content_);
  auto add = [this](const std::string& source, bool app_pages_only, const char* world) {
    // The bridge, the shell script and the program's page scripts go only
    // into the top document of an app page; frames and other sites never
    // see them.
    std::string pattern = std::string(kAppScheme) + "://" + std::string(kAppSchemeHost) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    const char* const* pages = app_pages_only ? allow : nullptr;
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               pages, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pages, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  if (state_->bridge) {
    // The bridge in its own world takes the shell script's messages (a DOM
    // event only this document can raise) and posts them with the document's
    // secret in front, which the page itself never sees.
    add("(function(){var h=window.webkit.messageHandlers." + std::string(kHandler) +
            ",s=" + json::quote(state_->next_token) +
            ";document.addEventListener('velka-shell-post',function(e){"
            "if(typeof e.detail==='string')h.postMessage(s+e.detail);},true);})();",
        true, kBridgeWorld);
    json::Value settings = json::Value::object(
        {{"transport", "gtk"}, {"label", state_->label}, {"window", state_->window}});
    add("window.__VELKA_SHELL_CONFIG__=" + json::to_text(settings) + ";\n" +
            std::string(shell_page_script()),
        true, nullptr);
    for (const auto& extra : app_.page_scripts()) add(extra, true, nullptr);
  }
  if (!state_->hooks.init_script.empty()) add(state_->hooks.init_script, false, nullptr);
}

GtkWebviewImpl::~GtkWebviewImpl() {
  if (drag_.leave_source != 0) g_source_remove(drag_.leave_source);
  if (window_ != nullptr) window_->detach(this);
  g_signal_handlers_disconnect_by_data(content_, this);
  if (WebKitWebView* view = state_->view) {
    g_signal_handlers_disconnect_by_data(view, this);
    backend_.unregister_view(view);
    state_->view = nullptr;
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
  }
  g_object_unref(content_);
}

gboolean GtkWebviewImpl::on_first_press(GtkWidget* widget, GdkEventButton*, gpointer) {
  gtk_widget_set_can_focus(widget, TRUE);
  return FALSE;
}

void GtkWebviewImpl::on_destroy(GtkWidget* widget, gpointer self) {
  // The window took its children with it.
  auto* v = static_cast<GtkWebviewImpl*>(self);
  if (v->state_->view == nullptr) return;
  g_signal_handlers_disconnect_by_data(widget, v);
  v->backend_.unregister_view(v->state_->view);
  WebKitWebView* view = v->state_->view;
  v->state_->view = nullptr;
  g_object_unref(view);
}

void GtkWebviewImpl::set_bounds(Rect bounds) {
  bounds_ = bounds;
  if (window_ != nullptr) window_->place(*this);
}

void GtkWebviewImpl::set_auto_resize(bool on) {
  auto_resize_ = on;
  if (on && window_ != nullptr) fill(window_->inner_size());
}

void GtkWebviewImpl::fill(PhysicalSize size) {
  Rect r{0, 0, static_cast<double>(size.width), static_cast<double>(size.height)};
  if (r == bounds_) return;
  bounds_ = r;
  if (window_ != nullptr) window_->place(*this);
}

std::string GtkWebviewImpl::url() const {
  const char* uri = state_->view ? webkit_web_view_get_uri(state_->view) : nullptr;
  return uri ? uri : "";
}

void GtkWebviewImpl::navigate(const std::string& url) {
  if (state_->view == nullptr) return;
  install_scripts();
  webkit_web_view_load_uri(state_->view, app_page_url(url).c_str());
}

void GtkWebviewImpl::eval(const std::string& script) {
  if (state_->view == nullptr) return;
  webkit_web_view_evaluate_javascript(state_->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkWebviewImpl::reload() {
  if (state_->view != nullptr) webkit_web_view_reload(state_->view);
}

void GtkWebviewImpl::focus() {
  if (GtkWidget* w = widget()) gtk_widget_grab_focus(w);
}

void GtkWebviewImpl::show() {
  if (GtkWidget* w = widget()) gtk_widget_show(w);
}
void GtkWebviewImpl::hide() {
  if (GtkWidget* w = widget()) gtk_widget_hide(w);
}
void GtkWebviewImpl::close() {
  if (GtkWidget* w = widget()) gtk_widget_destroy(w);
}

// --- The command bridge -------------------------------------------------------

void GtkWebviewImpl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self) {
  auto* v = static_cast<GtkWebviewImpl*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  v->handle_message(message);
}

void GtkWebviewImpl::handle_message(const std::string& text) {
  // Messages are taken only from the top document of an app page: the web
  // view must show one, and the message must begin with the secret that only
  // the bridge of the document shown now holds. The handler exists only in
  // the bridge's script world, which runs nothing in frames; whatever else
  // reaches it (a document before this one) does not know the secret and is
  // dropped before anything of it is parsed.
  if (state_->view == nullptr || !is_app_page_url(url())) return;
  const std::string& secret = state_->token;
  if (text.size() < secret.size() || !same_secret(text.substr(0, secret.size()), secret)) return;
  json::TakenBytes taken;
  auto parsed = app_.parse_call_message(std::string_view(text).substr(secret.size()), taken);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& m = *parsed;
  const json::Value* id = m.find("id");
  const json::Value* cmd = m.find("cmd");
  if (id == nullptr || !id->get_i64() || cmd == nullptr || !cmd->is_string()) return;
  auto sink = std::make_shared<PageSink>(backend_, state_, *id->get_i64());

  Payload payload;
  if (const json::Value* body = m.find("body_b64")) {
    auto bytes = body->is_string() ? platform::base64_decode(body->as_string()) : std::nullopt;
    if (!bytes) {
      sink->error("invalid raw body");
      return;
    }
    RawBody raw;
    raw.bytes = std::move(*bytes);
    if (const json::Value* headers = m.find("headers")) raw.set_headers(*headers);
    payload = std::move(raw);
  } else {
    const json::Value* args = m.find("args");
    payload = args ? *args : json::Value(json::Object{});
  }
  std::string window = app_.window_of_webview(state_->label).value_or(state_->window);
  app_.handle_invoke(
      Invoke(cmd->as_string(), std::move(payload), state_->label, window, sink, std::move(taken)));
}

// --- Hooks ---------------------------------------------------------------------

void GtkWebviewImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* v = static_cast<GtkWebviewImpl*>(self);
  if (!v->state_->bridge) {
    const auto& report = v->state_->hooks.page_load;
    if (report && (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)) {
      report(v->url(), event == WEBKIT_LOAD_FINISHED);
    }
    return;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    // The scripts reach the page's process ahead of the document's bytes
    // (those come from our scheme handler after this), so the new document
    // starts with the new secret.
    v->state_->next_token = random_token();
    v->install_scripts();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    // From here on the previous document's secret is refused.
    v->state_->token = v->state_->next_token;
  }
}

gboolean GtkWebviewImpl::on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
  auto* v = static_cast<GtkWebviewImpl*>(self);
  const WebviewConfig& hooks = v->state_->hooks;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (v->state_->bridge) {
        // A web view with a command bridge shows the program's pages and
        // nothing else: any other address (a link, a script) goes to the
        // desktop's browser and the page stays. Where the core gave the web
        // view a navigation hook, an address must pass that hook as well, and
        // a refused one is dropped silently instead of handed on.
        bool allowed = hooks.navigation ? hooks.navigation(uri ? uri : "") : true;
        if (allowed && uri != nullptr && is_app_page_url(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        if (uri != nullptr && !hooks.navigation) v->backend_.open_externally(uri);
        return TRUE;
      }
      if (!hooks.navigation) return FALSE;
      if (hooks.navigation(uri ? uri : "")) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (hooks.new_window) hooks.new_window(uri ? uri : "");
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
      // What the engine cannot show would become a download; none is made.
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      webkit_policy_decision_ignore(decision);
      if (hooks.download) hooks.download(uri ? uri : "");
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* GtkWebviewImpl::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                     gpointer self) {
  auto* v = static_cast<GtkWebviewImpl*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (v->state_->hooks.new_window) v->state_->hooks.new_window(uri ? uri : "");
  return nullptr;
}

// Microphone and camera requests: granted to main's own pages only, refused
// everywhere else. Other requests keep the engine's default.
gboolean GtkWebviewImpl::on_permission(WebKitWebView* view, WebKitPermissionRequest* request,
                                       gpointer self) {
  auto* v = static_cast<GtkWebviewImpl*>(self);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  if (grants_media_stream(v->state_->label, uri ? uri : "")) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void GtkWebviewImpl::on_title(GObject*, GParamSpec*, gpointer self) {
  auto* v = static_cast<GtkWebviewImpl*>(self);
  if (!v->state_->hooks.title_changed || v->state_->view == nullptr) return;
  const char* title = webkit_web_view_get_title(v->state_->view);
  v->state_->hooks.title_changed(title ? title : "");
}

// --- Files dropped on the page ---------------------------------------------------

bool GtkWebviewImpl::file_drag(GdkDragContext* context) const {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the program
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

void GtkWebviewImpl::drop_event(const char* phase, int x, int y) {
  if (window_ == nullptr) return;
  double scale = window_->scale_factor();
  WindowEvent e{WindowEventKind::kDragDrop};
  e.drop_phase = phase;
  e.paths = drag_.paths;
  // Relative to the window: the web view's own place plus the pointer in it.
  e.position = {static_cast<int32_t>(std::lround(bounds_.x)) + to_physical_coordinate(x, scale),
                static_cast<int32_t>(std::lround(bounds_.y)) + to_physical_coordinate(y, scale)};
  app_.dispatch_window_event(window_->label(), e);
}

gboolean GtkWebviewImpl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                        guint time, gpointer self) {
  auto* v = static_cast<GtkWebviewImpl*>(self);
  if (!v->file_drag(context)) return FALSE;
  if (v->drag_.leave_source != 0) {
    g_source_remove(v->drag_.leave_source);
    v->drag_.leave_source = 0;
  }
  v->drag_.x = x;
  v->drag_.y = y;
  if (!v->drag_.requested) {
    v->drag_.requested = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (v->drag_.entered) {
    v->drop_event("over", x, y);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkWebviewImpl::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint,
                                   gpointer self) {
  auto* v = static_cast<GtkWebviewImpl*>(self);
  if (!v->drag_.requested) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  (void)context;
  // GTK reports a leave just before a drop; the leave counts only when no
  // drop follows.
  if (v->drag_.leave_source != 0) g_source_remove(v->drag_.leave_source);
  v->drag_.leave_source = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* view = static_cast<GtkWebviewImpl*>(data);
        view->drag_.leave_source = 0;
        if (!view->drag_.dropping) {
          if (view->drag_.entered) view->drop_event("leave", view->drag_.x, view->drag_.y);
          view->drag_ = Drag{};
        }
        return G_SOURCE_REMOVE;
      },
      v);
}

gboolean GtkWebviewImpl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                      guint time, gpointer self) {
  auto* v = static_cast<GtkWebviewImpl*>(self);
  if (!v->file_drag(context)) return FALSE;
  v->drag_.dropping = true;
  v->drag_.x = x;
  v->drag_.y = y;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkWebviewImpl::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                  GtkSelectionData* data, guint, guint time, gpointer self) {
  auto* v = static_cast<GtkWebviewImpl*>(self);
  if (!v->drag_.requested && !v->drag_.dropping) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* bytes = gtk_selection_data_get_data(data);
  gint length = gtk_selection_data_get_length(data);
  if (bytes != nullptr && length > 0) {
    v->drag_.paths = paths_from_uri_list(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
  }
  if (v->drag_.dropping) {
    v->drop_event("drop", v->drag_.x, v->drag_.y);
    gtk_drag_finish(context, TRUE, FALSE, time);
    v->drag_ = Drag{};
    return;
  }
  if (!v->drag_.entered) {
    v->drag_.entered = true;
    v->drop_event("enter", v->drag_.x, v->drag_.y);
  }
}

}  // namespace velka::shell::gtkb
