// Windows of the GTK backend. Sizes and positions cross the interface in
// physical pixels; GTK works in logical ones (physical = logical x scale).

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "shell/gtk/gtk_internal.hpp"
#include "shell/webview_rules.hpp"

namespace velka::shell::gtkb {

// Takes the color packed as 0xRRGGBBAA and scales each byte to the 0..1 range of GDK: 0xFF000080
// gives red 1.0, green and blue 0, and alpha 128/255, about 0.502.
GdkRGBA rgba_of(uint32_t rgba) {
  return GdkRGBA{((rgba >> 24) & 0xff) / 255.0, ((rgba >> 16) & 0xff) / 255.0,
                 ((rgba >> 8) & 0xff) / 255.0, (rgba & 0xff) / 255.0};
}

namespace {

void paint_background(GtkWidget* widget, uint32_t rgba) {
  // The longest rule, with three-digit channels, takes 48 characters plus the terminator, so it
  // fits without being cut.
  char css[96];
  std::snprintf(css, sizeof css, "* { background-color: rgba(%u,%u,%u,%.3f); }",
                (rgba >> 24) & 0xff, (rgba >> 16) & 0xff, (rgba >> 8) & 0xff,
                (rgba & 0xff) / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  // A provider added to one style context styles that widget alone, not its children, which is why
  // the constructor paints the window and the layout separately.
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the provider outlives this one.
  g_object_unref(provider);
}

}  // namespace

// Builds the toplevel, puts one GtkLayout in it to hold the webviews at free coordinates, and
// connects the handlers. Showing comes last, so the first configure, state and focus events
// already find their handlers.
GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, App& app, const WindowConfig& config)
    : backend_(backend), app_(app), label_(config.label), background_(config.background_rgba) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns a toplevel and drops its reference on destroy. This extra one keeps the pointer valid
  // until the destructor, even after the user or close() has destroyed the window.
  g_object_ref(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config.title.c_str());
  // The configured size goes to GTK unscaled, so it counts as logical. The bound of 1 keeps out
  // negative values, as GTK reads -1 as "no default size".
  gtk_window_set_default_size(w, std::max(1, static_cast<int>(config.width)),
                              std::max(1, static_cast<int>(config.height)));
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_keep_above(w, config.always_on_top);
  above_ = config.always_on_top;
  gtk_window_set_focus_on_map(w, config.focus);
  // A position needs both coordinates; with only one given, placement is left to the window
  // manager.
  if (config.x && config.y) {
    gtk_window_move(w, static_cast<int>(*config.x), static_cast<int>(*config.y));
  }
  if (config.min_width && config.min_height) {
    // The configured minimum is logical; it is kept physical like set_min_size.
    int scale = gtk_widget_get_scale_factor(window_);
    // A configured minimum of 400 at scale 2 is stored as 800; apply_min_size turns it back into
    // 400 for GTK.
    min_size_ = PhysicalSize{to_physical_length(static_cast<int>(*config.min_width), scale),
                             to_physical_length(static_cast<int>(*config.min_height), scale)};
    apply_min_size();
  }

  layout_ = gtk_layout_new(nullptr, nullptr);
  // The new layout's floating reference is taken over by the container below; this one belongs to
  // the object and is released in the destructor.
  g_object_ref(layout_);
  gtk_container_add(GTK_CONTAINER(window_), layout_);
  // Showing a window does not show its children, so the layout is marked visible here.
  gtk_widget_show(layout_);
  if (background_) {
    paint_background(window_, *background_);
    paint_background(layout_, *background_);
  }

  // Every handler gets this object as its user data; the destructor finds and disconnects them all
  // by that same pointer.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(layout_, "size-allocate", G_CALLBACK(on_layout_allocate), this);

  // Baseline for on_scale, which drops notifications that bring no new value. It is also what
  // scale_factor() returns once the window is destroyed.
  last_scale_ = gtk_widget_get_scale_factor(window_);
  if (config.fullscreen) {
    gtk_window_fullscreen(w);
    fullscreen_ = true;
  }
  if (config.visible) {
    gtk_widget_show(window_);
    if (config.focus) gtk_window_present(w);
  }
}

// The order matters. Views are told first, and handlers are disconnected before the widget is
// destroyed, so on_destroy cannot run on a half-destroyed object or post a second notice. The
// references go last because the calls above still need both widgets. The loop walks views_
// itself, so window_gone must not call detach.
GtkWindowImpl::~GtkWindowImpl() {
  for (auto* view : views_) view->window_gone();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(layout_, this);
  if (!destroyed_) gtk_widget_destroy(window_);
  g_object_unref(layout_);
  g_object_unref(window_);
}

// Calls the App directly, without posting, so the dispatch runs inside the GTK signal handler that
// reported the event.
void GtkWindowImpl::report(WindowEvent event) {
  app_.dispatch_window_event(label_, std::move(event));
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The program decides: the App prevents, hides or closes the window.
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Only the label and the App pointer travel with the posted task. The window may be gone when
  // the task runs, so it is looked up again by label instead of being captured.
  std::string label = w->label_;
  App* app = &w->app_;
  w->backend_.post([app, label] {
    if (app->window(label) != nullptr) {
      app->dispatch_window_event(label, WindowEvent{WindowEventKind::kCloseRequested});
    }
  });
  // TRUE stops GTK's default handling, which would destroy the window right away.
  return TRUE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (w->destroyed_) return;
  // From here on the other methods see the flag and leave the widget alone. It also makes a
  // repeated "destroy" signal post nothing more.
  w->destroyed_ = true;
  std::string label = w->label_;
  GtkBackend* backend = &w->backend_;
  // Reported from the loop: a window may be destroyed inside a call that
  // still uses the App's window table.
  backend->post([backend, label] { backend->window_destroyed(label); });
}

// GTK sends one event for both moves and resizes, so each value is compared with the last one and
// reported only if it changed. An event of 800x600 at scale 2 becomes 1600x1200. The position
// comes from outer_position(), thus from the frame, not from the event.
gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  int scale = gtk_widget_get_scale_factor(w->window_);
  PhysicalSize size{to_physical_length(event->width, scale),
                    to_physical_length(event->height, scale)};
  PhysicalPosition position = w->outer_position();
  if (size != w->last_size_) {
    // Stored before reporting, so a configure event that arrives during the dispatch is compared
    // with the new size.
    w->last_size_ = size;
    WindowEvent e{WindowEventKind::kResized};
    e.size = size;
    w->report(e);
  }
  if (position != w->last_position_) {
    w->last_position_ = position;
    WindowEvent e{WindowEventKind::kMoved};
    e.position = position;
    w->report(e);
  }
  // FALSE lets GTK go on with its own configure handling, which the window's layout depends on.
  return FALSE;
}

// Takes over the state the window manager really applied, replacing what maximize() or
// set_fullscreen() recorded in advance.
gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  GdkWindowState s = event->new_window_state;
  w->fullscreen_ = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  w->maximized_ = (s & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->minimized_ = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Read only when this very bit changed. Otherwise an unrelated event, such as minimizing, could
  // overwrite the value set_always_on_top() recorded.
  if (event->changed_mask & GDK_WINDOW_STATE_ABOVE) w->above_ = (s & GDK_WINDOW_STATE_ABOVE) != 0;
  return FALSE;
}

// Gaining and losing focus share one event kind, told apart by its flag. The focused_ check lets
// only real changes through, so repeated GTK events are not reported twice.
gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->focused_) {
    w->focused_ = true;
    WindowEvent e{WindowEventKind::kFocused};
    e.focused = true;
    w->report(e);
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (w->focused_) {
    w->focused_ = false;
    WindowEvent e{WindowEventKind::kFocused};
    e.focused = false;
    w->report(e);
  }
  return FALSE;
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  int scale = gtk_widget_get_scale_factor(w->window_);
  if (scale == w->last_scale_) return;
  w->last_scale_ = scale;
  // The minimum is kept in physical pixels, so its logical hint changes with the scale: 800
  // physical is 400 at scale 2 but 800 at scale 1.
  w->apply_min_size();
  WindowEvent e{WindowEventKind::kScaleFactorChanged};
  e.scale_factor = scale;
  e.size = w->inner_size();
  w->report(e);
}

// Passes the layout's new size, in physical pixels, to the views that follow the window; the
// others keep their bounds. The loop walks views_ directly, so fill must not attach or detach a
// view.
void GtkWindowImpl::on_layout_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // A GtkLayout has a scrollable size apart from its allocation; keeping the two equal leaves
  // nothing to scroll.
  gtk_layout_set_size(w->layout(), std::max(1, allocation->width), std::max(1, allocation->height));
  int scale = gtk_widget_get_scale_factor(w->window_);
  PhysicalSize size{to_physical_length(allocation->width, scale),
                    to_physical_length(allocation->height, scale)};
  for (auto* view : w->views_) {
    if (view->auto_resize()) view->fill(size);
  }
}

// The list holds plain pointers and does not own the views, so a view must be detached before it
// is deleted.
void GtkWindowImpl::attach(GtkWebviewImpl* view) {
  views_.push_back(view);
}
void GtkWindowImpl::detach(GtkWebviewImpl* view) {
  std::erase(views_, view);
}

// Converts the view's physical bounds to logical ones and puts its widget there. Without a widget,
// or after destruction, it does nothing.
void GtkWindowImpl::place(GtkWebviewImpl& view) {
  GtkWidget* child = view.widget();
  if (child == nullptr || destroyed_) return;
  LogicalRect r = to_logical(view.bounds(), scale_factor());
  // A view with zero width or height still gets one pixel, since GTK expects allocations of at
  // least 1x1.
  gtk_widget_set_size_request(child, std::max(1, r.width), std::max(1, r.height));
  // A widget can be put into a container only once, so the first call puts it and later ones move
  // it.
  if (gtk_widget_get_parent(child) == layout_) {
    gtk_layout_move(layout(), child, r.x, r.y);
  } else {
    gtk_layout_put(layout(), child, r.x, r.y);
  }
  // A new size request made while the layout is being allocated would wait
  // for the next resize; the child gets its place at once.
  if (gtk_widget_get_realized(layout_) && gtk_widget_get_visible(child)) {
    GtkAllocation a{r.x, r.y, std::max(1, r.width), std::max(1, r.height)};
    gtk_widget_size_allocate(child, &a);
  }
}

void GtkWindowImpl::apply_min_size() {
  if (destroyed_) return;
  GdkGeometry hints{};
  int scale = gtk_widget_get_scale_factor(window_);
  // Without a minimum, 1x1 is still sent, which replaces any larger hint set earlier.
  hints.min_width = min_size_ ? to_logical_length(min_size_->width, scale, 1) : 1;
  hints.min_height = min_size_ ? to_logical_length(min_size_->height, scale, 1) : 1;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// After destruction this answers with the size from the last configure event.
PhysicalSize GtkWindowImpl::inner_size() const {
  if (destroyed_) return last_size_;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  int scale = gtk_widget_get_scale_factor(window_);
  return {to_physical_length(w, scale), to_physical_length(h, scale)};
}

PhysicalSize GtkWindowImpl::outer_size() const {
  GdkWindow* gdk = destroyed_ ? nullptr : gtk_widget_get_window(window_);
  // Before the window is realized there is no GdkWindow and so no frame to measure; the inner size
  // stands in.
  if (gdk == nullptr) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int scale = gtk_widget_get_scale_factor(window_);
  return {to_physical_length(frame.width, scale), to_physical_length(frame.height, scale)};
}

PhysicalPosition GtkWindowImpl::inner_position() const {
  GdkWindow* gdk = destroyed_ ? nullptr : gtk_widget_get_window(window_);
  if (gdk == nullptr) return last_position_;
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  int scale = gtk_widget_get_scale_factor(window_);
  return {to_physical_coordinate(x, scale), to_physical_coordinate(y, scale)};
}

// Measures the frame, title bar included, in root coordinates. While there is no GdkWindow it
// returns the position last stored by on_configure.
PhysicalPosition GtkWindowImpl::outer_position() const {
  GdkWindow* gdk = destroyed_ ? nullptr : gtk_widget_get_window(window_);
  if (gdk == nullptr) return last_position_;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int scale = gtk_widget_get_scale_factor(window_);
  return {to_physical_coordinate(frame.x, scale), to_physical_coordinate(frame.y, scale)};
}

double GtkWindowImpl::scale_factor() const {
  return destroyed_ ? last_scale_ : gtk_widget_get_scale_factor(window_);
}

// This is only a request; the size actually granted comes back through on_configure.
void GtkWindowImpl::set_size(PhysicalSize size) {
  if (destroyed_) return;
  double scale = scale_factor();
  gtk_window_resize(GTK_WINDOW(window_), to_logical_length(size.width, scale, 1),
                    to_logical_length(size.height, scale, 1));
}

void GtkWindowImpl::set_position(PhysicalPosition position) {
  if (destroyed_) return;
  double scale = scale_factor();
  // Rounds to the nearest logical pixel, halves away from zero: 101 at scale 2 is 50.5 and becomes
  // 51, and -101 becomes -51.
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(position.x / scale)),
                  static_cast<int>(std::lround(position.y / scale)));
}

// An empty value removes the minimum. The physical size is kept so that on_scale can apply it
// again.
void GtkWindowImpl::set_min_size(std::optional<PhysicalSize> size) {
  min_size_ = size;
  apply_min_size();
}

void GtkWindowImpl::set_title(const std::string& title) {
  if (!destroyed_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

std::string GtkWindowImpl::title() const {
  const char* t = destroyed_ ? nullptr : gtk_window_get_title(GTK_WINDOW(window_));
  // GTK returns null for a title that was never set, and a std::string must not be built from
  // null.
  return t ? t : "";
}

void GtkWindowImpl::show() {
  if (destroyed_) return;
  gtk_widget_show(window_);
  // A minimized window still counts as visible to GTK, so showing it alone would not bring it
  // back.
  if (minimized_) gtk_window_deiconify(GTK_WINDOW(window_));
}

void GtkWindowImpl::hide() {
  if (!destroyed_) gtk_widget_hide(window_);
}

void GtkWindowImpl::set_focus() {
  if (!destroyed_) gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
}

// Unlike maximize(), this records nothing; minimized_ changes when on_state receives the new
// state.
void GtkWindowImpl::minimize() {
  if (!destroyed_) gtk_window_iconify(GTK_WINDOW(window_));
}
void GtkWindowImpl::unminimize() {
  if (!destroyed_) gtk_window_deiconify(GTK_WINDOW(window_));
}
// Recorded at once, as for fullscreen: a query right after the call agrees
// with it; the window manager's answer corrects it.
void GtkWindowImpl::maximize() {
  if (destroyed_) return;
  maximized_ = true;
  gtk_window_maximize(GTK_WINDOW(window_));
}
void GtkWindowImpl::unmaximize() {
  if (destroyed_) return;
  maximized_ = false;
  gtk_window_unmaximize(GTK_WINDOW(window_));
}

void GtkWindowImpl::set_fullscreen(bool on) {
  if (destroyed_) return;
  // Recorded at once so that a query right after the call agrees with it;
  // the window manager's answer corrects it.
  fullscreen_ = on;
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
}

void GtkWindowImpl::set_decorations(bool on) {
  if (!destroyed_) gtk_window_set_decorated(GTK_WINDOW(window_), on);
}
bool GtkWindowImpl::is_decorated() const {
  return !destroyed_ && gtk_window_get_decorated(GTK_WINDOW(window_));
}
void GtkWindowImpl::set_resizable(bool on) {
  if (!destroyed_) gtk_window_set_resizable(GTK_WINDOW(window_), on);
}
bool GtkWindowImpl::is_resizable() const {
  return !destroyed_ && gtk_window_get_resizable(GTK_WINDOW(window_));
}

void GtkWindowImpl::set_always_on_top(bool on) {
  if (destroyed_) return;
  above_ = on;
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
}

bool GtkWindowImpl::is_visible() const {
  return !destroyed_ && gtk_widget_get_visible(window_);
}

// Works in logical pixels throughout, as both the work area and the window size come from GTK, so
// nothing is scaled.
void GtkWindowImpl::center() {
  if (destroyed_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // Prefers the monitor the window is on, then the primary one, then the first; with none at all
  // the window stays where it is.
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                            : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int w = 0, h = 0;
  // Once realized, the frame is centered with its decorations; before that only the window's own
  // size is known.
  if (gdk != nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    w = frame.width;
    h = frame.height;
  } else {
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  }
  // The area's origin is added because panels or other monitors shift it: in a 1920x1050 area at
  // (0, 30), an 800x600 window goes to x = 560 and y = 30 + 225 = 255.
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2,
                  area.y + (area.height - h) / 2);
}

void GtkWindowImpl::start_dragging() {
  if (destroyed_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Hands the move to the window manager as if the primary button, number 1, had been pressed at
  // the pointer's root position.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
}

void GtkWindowImpl::request_user_attention(bool) {
  // X11 knows one kind of attention; both kinds set the urgency hint.
  if (!destroyed_) gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
}

void GtkWindowImpl::close() {
  // A destroy request from another thread is carried out on the loop, where
  // GTK lives; the window may be gone by then.
  if (!g_main_context_is_owner(g_main_context_default())) {
    // The label is copied because this object may be deleted before the task runs. On the loop,
    // close() is entered again and takes the direct path below.
    App* app = &app_;
    backend_.post([app, label = label_] {
      if (WindowImpl* w = app->window(label)) w->close();
    });
    return;
  }
  // Destroys without asking the program; the "destroy" signal then runs on_destroy, which tells
  // the backend.
  if (!destroyed_) gtk_widget_destroy(window_);
}

}  // namespace velka::shell::gtkb
