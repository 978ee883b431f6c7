#include "shell/headless/headless_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "common/diag.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/base64.hpp"
#include "platform/restart.hpp"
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
    take_handed_over_input();
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    std::thread reader([this] { read_input(); });
    reader.detach();  // ends at the end of input, on a restart, or with the process
    return loop_.run();
  }

  // The lines read but not handled yet, and a started last line, go to the
  // next image in a memory file, so that a restart loses no input.
  Handover restart_handover() override {
    std::unique_lock lock(input_mutex_);
    if (wake_[1] >= 0 && !reader_done_) {
      char byte = 1;
      (void)!::write(wake_[1], &byte, 1);
      input_changed_.wait_for(lock, std::chrono::seconds(2), [this] { return reader_done_; });
    }
    std::string pending;
    for (const auto& line : lines_) pending += line + "\n";
    pending += partial_;
    lines_.clear();
    partial_.clear();
    Handover handover;
    if (pending.empty()) return handover;
    int fd = ::memfd_create("velka-input", 0);
    if (fd < 0) return handover;
    bool written = true;
    for (std::size_t done = 0; written && done < pending.size();) {
      ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) done += static_cast<std::size_t>(n);
    }
    if (!written || ::lseek(fd, 0, SEEK_SET) != 0) {
      ::close(fd);
      return handover;
    }
    handover.env[std::string(kHandedInputVariable)] = std::to_string(fd);
    handover.keep_fd = fd;
    return handover;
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
  // Input handed over by the run before a restart: read before anything else.
  void take_handed_over_input() {
    const char* named = std::getenv(kHandedInputVariable.data());
    if (named == nullptr) return;
    int fd = std::atoi(named);
    ::unsetenv(kHandedInputVariable.data());
    platform::forget_start_variable(kHandedInputVariable);
    if (fd <= 2) return;
    std::string bytes;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    take_input(bytes);
  }

  // Reads standard input in blocks. Whole lines wait in `lines_` until the
  // loop handles them; a restart wakes the reader through `wake_` and finds
  // every byte it took in `lines_` or `partial_`.
  void read_input() {
    char buffer[4096];
    bool restarting = false;
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        restarting = true;
        break;
      }
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      take_input(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    {
      std::lock_guard lock(input_mutex_);
      if (!restarting && !partial_.empty()) {
        // A last line without its line end still counts.
        lines_.push_back(std::move(partial_));
        partial_.clear();
        loop_.post([this] { handle_next_line(); });
      }
      reader_done_ = true;
    }
    input_changed_.notify_all();
    // End of input: shut down as the user's quit would.
    if (!restarting) loop_.post([this] { app_->shutdown_and_exit(0); });
  }

  void take_input(std::string_view bytes) {
    std::lock_guard lock(input_mutex_);
    partial_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      lines_.push_back(partial_.substr(start, end - start));
      loop_.post([this] { handle_next_line(); });
    }
    partial_.erase(0, start);
  }

  void handle_next_line() {
    std::string line;
    {
      std::lock_guard lock(input_mutex_);
      if (lines_.empty()) return;
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) {
      write_stderr_line("Velka: Ungültige Eingabezeile: " +
                        (parsed ? std::string("kein JSON-Objekt") : parsed.error()));
      return;
    }
    handle_line(*parsed);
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

  static constexpr std::string_view kHandedInputVariable = "VELKA_HANDED_INPUT_FD";

  EventLoop loop_;
  App* app_ = nullptr;
  int wake_[2] = {-1, -1};
  std::mutex input_mutex_;
  std::condition_variable input_changed_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool reader_done_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace velka::shell
