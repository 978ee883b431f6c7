#include "shell/headless/headless_backend.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "common/diag.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/base64.hpp"
#include "shell/desktop_plugins.hpp"
#include "shell/event_loop.hpp"
#include "shell/test_hooks.hpp"
#include "shell/virtual_window.hpp"

namespace velka::shell {

namespace {

class LineSink : public ReplySink {
 public:
  explicit LineSink(std::string id_json) : id_(std::move(id_json)) {}
  void ok_json(std::string json_text) override {
    write_stdout_line("{\"id\":" + id_ + ",\"ok\":" + json_text + "}");
  }
  void ok_raw(std::string bytes) override {
    write_stdout_line("{\"id\":" + id_ + ",\"ok_b64\":\"" + platform::base64_encode(bytes) + "\"}");
  }
  void error(std::string message) override {
    write_stdout_line("{\"id\":" + id_ + ",\"error\":" + json::quote(message) + "}");
  }

 private:
  std::string id_;
};

class HeadlessBackend : public Backend {
 public:
  std::string name() const override { return "headless"; }

  int run(App& app, std::function<void()> ready) override {
    app_ = &app;
    register_desktop_plugins(app, std::make_shared<DesktopServices>());
    loop_.post(std::move(ready));
    std::thread reader([this] { read_input(); });
    reader.detach();  // blocked in read(); ends with the process
    return loop_.run();
  }

  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  void request_exit(int code) override { loop_.request_exit(code); }

  Result<std::unique_ptr<WindowImpl>> create_window(App& app, const WindowConfig& config) override {
    return std::unique_ptr<WindowImpl>(std::make_unique<VirtualWindow>(app, config));
  }
  Result<std::unique_ptr<WebviewImpl>> create_webview(App&, const std::string&,
                                                      const WebviewConfig& config) override {
    return std::unique_ptr<WebviewImpl>(std::make_unique<VirtualWebview>(config));
  }
  void deliver(const std::string&, const std::string&) override {}

  bool emit_out(const std::optional<std::string>& target, std::string_view event,
                const std::string& payload_json) override {
    std::string line = "{\"event\":" + json::quote(event) + ",\"payload\":" + payload_json;
    if (target) line += ",\"target\":" + json::quote(*target);
    line += "}";
    write_stdout_line(line);
    return true;
  }
  bool channel_out_handled() const override { return true; }
  void deliver_channel_out(const std::string&, uint32_t id, const std::string& payload_json) override {
    write_stdout_line("{\"channel\":" + std::to_string(id) + ",\"payload\":" + payload_json + "}");
  }

  bool has_tray_host() const override { return true; }
  Result<void> create_tray(App&, const std::vector<TrayMenuItem>&) override { return {}; }
  std::vector<Monitor> monitors() const override {
    Monitor m;
    m.name = "headless";
    m.size = {1920, 1080};
    m.work_size = {1920, 1040};
    return {m};
  }

 private:
  void read_input() {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_object()) {
        write_stderr_line("Velka: Ungültige Eingabezeile: " +
                          (parsed ? std::string("kein JSON-Objekt") : parsed.error()));
        continue;
      }
      loop_.post([this, value = std::move(*parsed)] { handle_line(value); });
    }
    // End of input: shut down as the user's quit would.
    loop_.post([this] { app_->shutdown_and_exit(0); });
  }

  static std::string text_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
  }

  void handle_line(const json::Value& line) {
    if (line.find("test") != nullptr) {
      write_stdout_line(json::to_text(run_test_entry(*app_, line)));
      return;
    }
    const json::Value* id = line.find("id");
    std::string id_json = id ? json::to_text(*id) : "null";
    auto sink = std::make_shared<LineSink>(id_json);
    std::string label = text_of(line, "label");
    if (label.empty()) label = "main";
    std::string window = app_->window_of_webview(label).value_or(label);
    Payload payload;
    if (const json::Value* body = line.find("body_b64")) {
      RawBody raw;
      auto bytes = body->is_string() ? platform::base64_decode(body->as_string()) : std::nullopt;
      if (!bytes) {
        sink->error("body_b64 is not base64");
        return;
      }
      raw.bytes = std::move(*bytes);
      if (const json::Value* headers = line.find("headers")) raw.set_headers(*headers);
      payload = std::move(raw);
    } else {
      const json::Value* args = line.find("args");
      payload = args ? *args : json::Value(json::Object{});
    }
    app_->handle_invoke(Invoke(text_of(line, "cmd"), std::move(payload), label, window, sink));
  }

  EventLoop loop_;
  App* app_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace velka::shell
