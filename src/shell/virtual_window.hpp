#pragma once
// Windows and web views kept as plain state, for the backends that show no
// toolkit window (web, headless). Changes of size, position and scale are
// reported to the App like a real window's.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace velka::shell {

// The screen of a backend without a desktop: one 1920 x 1080 monitor at
// scale 1 whose work area leaves 40 pixels for a panel, unless a test sets
// other monitors.
class VirtualScreen {
 public:
  explicit VirtualScreen(std::string name);
  std::vector<Monitor> monitors() const;
  void set(std::vector<Monitor> monitors);

 private:
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
};

// A window as a desktop keeps one: centring and maximising use the work area
// of its monitor, fullscreen the whole monitor, and a minimised window
// reports 0 x 0 at a position far off screen. Every change of size or
// position is reported to the App as a desktop reports it.
class VirtualWindow : public WindowImpl {
 public:
  VirtualWindow(App& app, const WindowConfig& config);
  PhysicalSize inner_size() const override { return minimized_ ? PhysicalSize{} : size_; }
  PhysicalSize outer_size() const override { return inner_size(); }
  PhysicalPosition inner_position() const override { return outer_position(); }
  PhysicalPosition outer_position() const override {
    return minimized_ ? kMinimizedPosition : position_;
  }
  double scale_factor() const override { return scale_; }
  void set_size(PhysicalSize size) override;
  void set_position(PhysicalPosition position) override;
  void set_min_size(std::optional<PhysicalSize> size) override { min_size_ = size; }
  void set_title(const std::string& title) override { title_ = title; }
  std::string title() const override { return title_; }
  void show() override;
  void hide() override { visible_ = false; }
  void set_focus() override { focused_ = true; }
  void minimize() override;
  void unminimize() override;
  void maximize() override;
  void unmaximize() override;
  void set_fullscreen(bool on) override;
  void set_decorations(bool on) override { decorated_ = on; }
  void set_resizable(bool on) override { resizable_ = on; }
  void set_always_on_top(bool on) override { always_on_top_ = on; }
  void center() override;
  void start_dragging() override {}
  // Kept for the test entry `notifications`.
  void request_user_attention(bool critical) override;
  bool is_visible() const override { return visible_; }
  bool is_focused() const override { return focused_; }
  bool is_minimized() const override { return minimized_; }
  bool is_maximized() const override { return maximized_; }
  bool is_fullscreen() const override { return fullscreen_; }
  bool is_decorated() const override { return decorated_; }
  bool is_resizable() const override { return resizable_; }
  bool is_always_on_top() const override { return always_on_top_; }
  void close() override;

  // For tests and the web backend: what a toolkit would report.
  void simulate_resize(PhysicalSize size);
  void simulate_scale(double scale);
  // The monitors changed: the window takes the scale of the one it is on.
  void monitors_changed();
  std::optional<PhysicalSize> min_size() const { return min_size_; }

  static constexpr PhysicalPosition kMinimizedPosition{-32000, -32000};

 private:
  struct Geometry {
    PhysicalPosition position;
    PhysicalSize size;
  };
  std::optional<Monitor> own_monitor() const;
  // Moves and resizes the window, reporting what changed.
  void place(Geometry geometry);
  void report_geometry();

  App& app_;
  std::string label_;
  std::string title_;
  PhysicalSize size_;
  PhysicalPosition position_;
  // The normal geometry while maximised or fullscreen.
  std::optional<Geometry> restore_;
  std::optional<PhysicalSize> min_size_;
  double scale_ = 1.0;
  bool visible_, focused_ = false, minimized_ = false, maximized_ = false, fullscreen_ = false,
                 decorated_, resizable_, always_on_top_;
  bool closed_ = false;
};

// The answer to a request of a web view to the program's own pages.
struct AppResponse {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A web view without an engine. It keeps what it was told (address, start
// script, place, visibility, focus, the scripts run in it, its reloads) and
// runs the engine hooks of its configuration for what an engine would report
// (the test entry `webview_input` plays those reports in), so that the web and
// headless shells decide as the desktop's does.
class VirtualWebview : public WebviewImpl {
 public:
  // The first load of `config.url` passes the navigation hook too.
  VirtualWebview(App& app, const WebviewConfig& config);
  Rect bounds() const override { return bounds_; }
  void set_bounds(Rect bounds) override { bounds_ = bounds; }
  void set_auto_resize(bool on) override { auto_resize_ = on; }
  bool auto_resize() const override { return auto_resize_; }
  std::string url() const override { return url_; }
  void navigate(const std::string& url) override { (void)load(url); }
  void eval(const std::string& script) override { scripts_.push_back(script); }
  void reload() override { ++reloads_; }
  void focus() override { focused_ = true; }
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  void close() override {}

  const std::string& start_script() const { return config_.init_script; }
  // A navigation of the top-level document: the navigation hook decides, and
  // an allowed address becomes the web view's own.
  bool load(const std::string& url);
  // The page asks for a new window, or a download starts: both are refused,
  // and the hooks are told the address.
  void new_window(const std::string& url);
  void download(const std::string& url);
  void title_changed(const std::string& title);
  // A request to the program's own pages (the app scheme, or the web shell's
  // own origin); nothing for another address.
  std::optional<AppResponse> app_request(const std::string& url) const;
  // A load of the shown address started or finished.
  void page_load(bool finished);

  bool visible() const { return visible_; }
  bool focused() const { return focused_; }
  bool takes_focus() const { return config_.focus; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  int reloads() const { return reloads_; }

 private:
  App& app_;
  WebviewConfig config_;  // its hooks and start script
  Rect bounds_;
  bool auto_resize_;
  std::string url_;
  std::vector<std::string> scripts_;
  int reloads_ = 0;
  bool visible_ = true, focused_ = false;
};

}  // namespace velka::shell
