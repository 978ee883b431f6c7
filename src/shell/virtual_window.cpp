#include "shell/virtual_window.hpp"

#include <algorithm>
#include <cmath>

#include "platform/url.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/desktop_plugins.hpp"
#include "shell/webview_rules.hpp"

namespace velka::shell {

namespace {

// A monitor's bounds, or its work area (the bounds when it reports none).
Rect bounds_of(const Monitor& m, bool work_area) {
  if (work_area && m.work_size.width > 0 && m.work_size.height > 0) {
    return Rect{static_cast<double>(m.work_position.x), static_cast<double>(m.work_position.y),
                static_cast<double>(m.work_size.width), static_cast<double>(m.work_size.height)};
  }
  return Rect{static_cast<double>(m.position.x), static_cast<double>(m.position.y),
              static_cast<double>(m.size.width), static_cast<double>(m.size.height)};
}

}  // namespace

VirtualScreen::VirtualScreen(std::string name) {
  Monitor m;
  m.name = std::move(name);
  m.size = {1920, 1080};
  m.work_size = {1920, 1040};
  m.primary = true;
  monitors_.push_back(std::move(m));
}

std::vector<Monitor> VirtualScreen::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

void VirtualScreen::set(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

VirtualWindow::VirtualWindow(App& app, const WindowConfig& config)
    : app_(app),
      label_(config.label),
      title_(config.title),
      size_{static_cast<uint32_t>(std::lround(config.width)),
            static_cast<uint32_t>(std::lround(config.height))},
      visible_(config.visible),
      decorated_(config.decorations),
      resizable_(config.resizable),
      always_on_top_(config.always_on_top) {
  if (config.min_width && config.min_height) {
    min_size_ = PhysicalSize{static_cast<uint32_t>(std::lround(*config.min_width)),
                             static_cast<uint32_t>(std::lround(*config.min_height))};
  }
  // A new window opens where it is asked to, else centred on its monitor;
  // nothing is reported before the App knows the window.
  auto monitor = own_monitor();
  if (config.x && config.y) {
    position_ = {static_cast<int32_t>(std::lround(*config.x)),
                 static_cast<int32_t>(std::lround(*config.y))};
  } else if (monitor) {
    Rect work = bounds_of(*monitor, true);
    position_ = {static_cast<int32_t>(std::lround(work.x + (work.width - size_.width) / 2)),
                 static_cast<int32_t>(std::lround(work.y + (work.height - size_.height) / 2))};
  }
  if (monitor) scale_ = monitor->scale_factor;
  if (config.fullscreen && monitor) {
    restore_ = Geometry{position_, size_};
    Rect whole = bounds_of(*monitor, false);
    position_ = {static_cast<int32_t>(whole.x), static_cast<int32_t>(whole.y)};
    size_ = {static_cast<uint32_t>(whole.width), static_cast<uint32_t>(whole.height)};
    fullscreen_ = true;
  }
}

std::optional<Monitor> VirtualWindow::own_monitor() const {
  auto list = app_.backend().monitors();
  if (list.empty()) return std::nullopt;
  Geometry normal = restore_.value_or(Geometry{position_, size_});
  double cx = normal.position.x + normal.size.width / 2.0;
  double cy = normal.position.y + normal.size.height / 2.0;
  for (const auto& m : list) {
    Rect b = bounds_of(m, false);
    if (cx >= b.x && cy >= b.y && cx < b.x + b.width && cy < b.y + b.height) return m;
  }
  for (const auto& m : list) {
    if (m.primary) return m;
  }
  return list.front();
}

void VirtualWindow::place(Geometry geometry) {
  bool moved = geometry.position != position_;
  bool resized = geometry.size != size_;
  position_ = geometry.position;
  size_ = geometry.size;
  if (minimized_) return;
  if (moved) {
    WindowEvent e{WindowEventKind::kMoved};
    e.position = position_;
    app_.dispatch_window_event(label_, e);
  }
  if (resized) {
    WindowEvent e{WindowEventKind::kResized};
    e.size = size_;
    app_.dispatch_window_event(label_, e);
  }
}

// What a desktop reports when a window appears again or vanishes from view.
void VirtualWindow::report_geometry() {
  WindowEvent moved{WindowEventKind::kMoved};
  moved.position = outer_position();
  app_.dispatch_window_event(label_, moved);
  WindowEvent resized{WindowEventKind::kResized};
  resized.size = inner_size();
  app_.dispatch_window_event(label_, resized);
}

void VirtualWindow::set_size(PhysicalSize size) {
  if (min_size_) {
    size.width = std::max(size.width, min_size_->width);
    size.height = std::max(size.height, min_size_->height);
  }
  // A maximised or fullscreen window keeps its size; the new one is the
  // size it returns to.
  if (restore_) {
    restore_->size = size;
    return;
  }
  place({position_, size});
}

void VirtualWindow::set_position(PhysicalPosition position) {
  if (restore_) {
    restore_->position = position;
    return;
  }
  place({position, size_});
}

void VirtualWindow::show() {
  visible_ = true;
  unminimize();
}

void VirtualWindow::minimize() {
  if (minimized_) return;
  minimized_ = true;
  report_geometry();
}

void VirtualWindow::unminimize() {
  if (!minimized_) return;
  minimized_ = false;
  report_geometry();
}

void VirtualWindow::maximize() {
  if (maximized_) return;
  maximized_ = true;
  if (fullscreen_) return;
  auto monitor = own_monitor();
  restore_ = Geometry{position_, size_};
  if (!monitor) return;
  Rect work = bounds_of(*monitor, true);
  place({{static_cast<int32_t>(work.x), static_cast<int32_t>(work.y)},
         {static_cast<uint32_t>(work.width), static_cast<uint32_t>(work.height)}});
}

void VirtualWindow::unmaximize() {
  if (!maximized_) return;
  maximized_ = false;
  if (fullscreen_ || !restore_) return;
  Geometry normal = *restore_;
  restore_.reset();
  place(normal);
}

void VirtualWindow::set_fullscreen(bool on) {
  if (on == fullscreen_) return;
  auto monitor = own_monitor();
  fullscreen_ = on;
  if (on) {
    if (!restore_) restore_ = Geometry{position_, size_};
    if (!monitor) return;
    Rect whole = bounds_of(*monitor, false);
    place({{static_cast<int32_t>(whole.x), static_cast<int32_t>(whole.y)},
           {static_cast<uint32_t>(whole.width), static_cast<uint32_t>(whole.height)}});
    return;
  }
  if (maximized_ && monitor) {
    Rect work = bounds_of(*monitor, true);
    place({{static_cast<int32_t>(work.x), static_cast<int32_t>(work.y)},
           {static_cast<uint32_t>(work.width), static_cast<uint32_t>(work.height)}});
    return;
  }
  if (!restore_) return;
  Geometry normal = *restore_;
  restore_.reset();
  place(normal);
}

void VirtualWindow::center() {
  auto monitor = own_monitor();
  if (!monitor || restore_) return;
  Rect work = bounds_of(*monitor, true);
  place({{static_cast<int32_t>(std::lround(work.x + (work.width - size_.width) / 2)),
          static_cast<int32_t>(std::lround(work.y + (work.height - size_.height) / 2))},
         size_});
}

void VirtualWindow::monitors_changed() {
  auto monitor = own_monitor();
  if (monitor && monitor->scale_factor != scale_) simulate_scale(monitor->scale_factor);
}

void VirtualWindow::simulate_resize(PhysicalSize size) {
  size_ = size;
  WindowEvent e{WindowEventKind::kResized};
  e.size = size;
  app_.dispatch_window_event(label_, e);
}

void VirtualWindow::simulate_scale(double scale) {
  scale_ = scale;
  WindowEvent e{WindowEventKind::kScaleFactorChanged};
  e.scale_factor = scale;
  e.size = size_;
  app_.dispatch_window_event(label_, e);
}

void VirtualWindow::close() {
  if (closed_) return;
  closed_ = true;
  visible_ = false;
  std::string label = label_;
  App& app = app_;
  app.post([&app, label] {
    app.dispatch_window_event(label, WindowEvent{WindowEventKind::kDestroyed});
  });
}

void VirtualWindow::request_user_attention(bool critical) {
  if (auto notifications = app_.state<NotificationState>()) {
    notifications->record_attention(label_, critical);
  }
}

VirtualWebview::VirtualWebview(App& app, const WebviewConfig& config)
    : app_(app), config_(config), bounds_(config.bounds), auto_resize_(config.auto_resize) {
  if (!config.url.empty()) (void)load(config.url);
}

bool VirtualWebview::load(const std::string& url) {
  if (config_.navigation && !config_.navigation(url)) return false;
  url_ = url;
  return true;
}

void VirtualWebview::new_window(const std::string& url) {
  if (config_.new_window) config_.new_window(url);
}

void VirtualWebview::download(const std::string& url) {
  if (config_.download) config_.download(url);
}

void VirtualWebview::title_changed(const std::string& title) {
  if (config_.title_changed) config_.title_changed(title);
}

std::optional<AppResponse> VirtualWebview::app_request(const std::string& url) const {
  auto parsed = platform::parse_url(url);
  if (!parsed) return std::nullopt;
  auto own = app_.backend().app_origin();
  if (own ? parsed->origin() != *own : !is_app_page_url(url)) return std::nullopt;
  if (config_.refuse_app_scheme) return AppResponse{403, {}, {}};
  const Assets* assets = app_.context().assets;
  auto asset = assets ? assets->serve(parsed->pathname()) : std::nullopt;
  if (!asset) return AppResponse{404, {}, {}};
  return AppResponse{200, {{"content-type", asset->content_type}}, std::move(asset->bytes)};
}

void VirtualWebview::page_load(bool finished) {
  if (config_.page_load) config_.page_load(url_, finished);
}

}  // namespace velka::shell
