#include "shell/virtual_window.hpp"

#include <cmath>

namespace velka::shell {

VirtualWindow::VirtualWindow(App& app, const WindowConfig& config)
    : app_(app),
      label_(config.label),
      title_(config.title),
      size_{static_cast<uint32_t>(std::lround(config.width)),
            static_cast<uint32_t>(std::lround(config.height))},
      visible_(config.visible),
      fullscreen_(config.fullscreen),
      decorated_(config.decorations),
      resizable_(config.resizable),
      always_on_top_(config.always_on_top) {
  if (config.min_width && config.min_height) {
    min_size_ = PhysicalSize{static_cast<uint32_t>(std::lround(*config.min_width)),
                             static_cast<uint32_t>(std::lround(*config.min_height))};
  }
}

void VirtualWindow::set_size(PhysicalSize size) {
  if (min_size_) {
    size.width = std::max(size.width, min_size_->width);
    size.height = std::max(size.height, min_size_->height);
  }
  simulate_resize(size);
}

void VirtualWindow::set_position(PhysicalPosition position) {
  if (position == position_) return;
  position_ = position;
  WindowEvent e{WindowEventKind::kMoved};
  e.position = position;
  app_.dispatch_window_event(label_, e);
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

}  // namespace velka::shell
