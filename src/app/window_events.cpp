#include "app/window_events.hpp"

#include <algorithm>

namespace velka::app {

void fit_main_webview(shell::App& app, const std::string& window_label) {
  if (window_label != "main") return;
  shell::WindowImpl* window = app.window("main");
  if (window == nullptr) return;
  shell::PhysicalSize size = window->inner_size();
  if (size.width == 0 || size.height == 0) return;
  auto views = app.webview_labels_of("main");
  if (std::find(views.begin(), views.end(), "main") == views.end()) return;
  shell::WebviewImpl* view = app.webview("main");
  view->set_auto_resize(false);
  view->set_bounds(shell::Rect{0, 0, static_cast<double>(size.width),
                               static_cast<double>(size.height)});
}

}  // namespace velka::app
