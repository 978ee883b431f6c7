#include "shell/headless/headless_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/diag.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/base64.hpp"
#include "platform/files.hpp"
#include "platform/restart.hpp"
#include "shell/desktop_plugins.hpp"
#include "shell/event_loop.hpp"
#include "shell/test_hooks.hpp"
#include "shell/virtual_window.hpp"
#include "shell/webview_rules.hpp"

namespace velka::shell {

namespace {

// What the line reader answers itself, before a command runs.
constexpr std::string_view kBadLine = "Ungültige Eingabezeile: ";
// How long the end of the input waits for replies still owed.
constexpr auto kPendingRepliesWait = std::chrono::seconds(30);
constexpr size_t kReadBlock = size_t{1} << 20;

// The calls read but not yet answered, each by the text of its id, so that
// the end of the input can wait for them and answer what stays open.
class PendingReplies {
 public:
  uint64_t add(std::string id_json) {
    std::lock_guard lock(mutex_);
    open_.emplace(++last_, std::move(id_json));
    return last_;
  }
  // Writes the one reply a call gets, `line` unless it was answered or given
  // up before. The call counts as open until its line is out, so that the end
  // of the input never shuts down between the two.
  void answer(uint64_t call, std::string_view line) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(call);
    if (it == open_.end()) return;
    write_stdout_line(line);
    open_.erase(it);
    if (open_.empty()) settled_.notify_all();
  }
  // Waits until every call is answered or the time is up; answers the rest
  // with `message`.
  void drain(std::chrono::steady_clock::duration wait, std::string_view message) {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, wait, [this] { return open_.empty(); });
    for (const auto& [call, id_json] : open_) {
      write_stdout_line("{\"id\":" + id_json + ",\"error\":" + json::quote(message) + "}");
    }
    open_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::map<uint64_t, std::string> open_;
  uint64_t last_ = 0;
};

class LineSink : public ReplySink {
 public:
  LineSink(std::shared_ptr<PendingReplies> pending, uint64_t call, std::string id_json)
      : pending_(std::move(pending)), call_(call), id_(std::move(id_json)) {}
  void ok_json(std::string json_text) override { write("\"ok\":" + json_text); }
  void ok_raw(std::string bytes) override {
    write("\"ok_b64\":\"" + platform::base64_encode(bytes) + "\"");
  }
  void error(std::string message) override { write("\"error\":" + json::quote(message)); }

 private:
  void write(const std::string& member) {
    pending_->answer(call_, "{\"id\":" + id_ + "," + member + "}");
  }
  std::shared_ptr<PendingReplies> pending_;
  uint64_t call_;
  std::string id_;
};

class HeadlessBackend : public Backend {
 public:
  std::string name() const override { return "headless"; }

  int run(App& app, std::function<void()> ready) override {
    app_ = &app;
    register_desktop_plugins(app, std::make_shared<DesktopServices>());
    loop_.post(std::move(ready));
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
    handed_over_ = true;
    std::string pending;
    for (const auto& line : lines_) pending += line + "\n";
    pending += partial_;
    lines_.clear();
    partial_.clear();
    Handover handover;
    if (pending.empty()) return handover;
    int fd = ::memfd_create("velka-input", 0);
    if (fd < 0) return handover;
    if (!platform::write_all(fd, pending) || ::lseek(fd, 0, SEEK_SET) != 0) {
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
  Result<std::unique_ptr<WebviewImpl>> create_webview(App& app, const std::string&,
                                                      const WebviewConfig& config) override {
    // A page of the program has the address the desktop shell gives it.
    WebviewConfig shown = config;
    if (!shown.url.empty()) shown.url = app_page_url(shown.url);
    return std::unique_ptr<WebviewImpl>(std::make_unique<VirtualWebview>(app, shown));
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
  void deliver_channel_out(const std::string&, uint32_t id,
                           const std::string& payload_json) override {
    write_stdout_line("{\"channel\":" + std::to_string(id) + ",\"payload\":" + payload_json + "}");
  }

  bool has_tray_host() const override { return true; }
  Result<void> create_tray(App&, const std::vector<TrayMenuItem>&) override { return {}; }
  std::vector<Monitor> monitors() const override { return screen_.monitors(); }
  bool set_monitors(std::vector<Monitor> monitors) override {
    screen_.set(std::move(monitors));
    return true;
  }

 private:
  VirtualScreen screen_{"headless"};
  // Input handed over by the run before a restart: read before anything else.
  std::string handed_over_input() {
    std::string bytes;
    const char* named = std::getenv(kHandedInputVariable.data());
    if (named == nullptr) return bytes;
    int fd = std::atoi(named);
    ::unsetenv(kHandedInputVariable.data());
    platform::forget_start_variable(kHandedInputVariable);
    if (fd <= 2) return bytes;
    char block[4096];
    for (;;) {
      ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
  }

  // Hands on every whole line of the buffer from `scanned` on and keeps the
  // started last one.
  void take_lines(std::string& buffer, size_t scanned) {
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
      take_line(std::string_view(buffer).substr(start, nl - start));
      start = nl + 1;
    }
    buffer.erase(0, start);
  }

  // Reads standard input in large blocks and hands on each line. A restart
  // wakes the reader through `wake_`; it leaves the started line in `partial_`.
  void read_input() {
    std::string buffer = handed_over_input();
    take_lines(buffer, 0);
    bool restarting = false;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (wake_[0] >= 0 && fds[1].revents != 0) {
        restarting = true;
        break;
      }
      // Straight into the buffer's end: a long line is copied only as the
      // buffer grows.
      size_t scanned = buffer.size();
      ssize_t n = 0;
      buffer.resize_and_overwrite(scanned + kReadBlock, [&](char* data, size_t) {
        n = ::read(STDIN_FILENO, data + scanned, kReadBlock);
        return scanned + static_cast<size_t>(std::max<ssize_t>(n, 0));
      });
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      take_lines(buffer, scanned);
    }
    if (restarting) {
      {
        std::lock_guard lock(input_mutex_);
        partial_ = std::move(buffer);
        reader_done_ = true;
      }
      input_changed_.notify_all();
      return;
    }
    if (!buffer.empty()) take_line(buffer);
    {
      std::lock_guard lock(input_mutex_);
      reader_done_ = true;
    }
    input_changed_.notify_all();
    // End of input: every call already read gets its reply first, then the
    // program shuts down as the user's quit would.
    pending_->drain(kPendingRepliesWait,
                    "Keine Antwort innerhalb von 30 Sekunden nach dem Ende der Eingabe.");
    loop_.post([this] { app_->shutdown_and_exit(0); });
  }

  void take_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    json::TakenBytes taken;
    auto parsed = app_->parse_call_message(line, taken);
    if (!parsed || !parsed->is_object()) {
      std::string why = parsed ? std::string("kein JSON-Objekt") : parsed.error();
      write_stdout_line("{\"id\":null,\"error\":" + json::quote(std::string(kBadLine) + why) + "}");
      return;
    }
    // The id goes back as written, not as the parsed value would print it.
    auto id = json::raw_member(line, "id");
    std::string id_json = id ? std::string(*id) : "null";
    uint64_t call = pending_->add(id_json);
    {
      // Kept as text until the loop takes it up, for a restart to hand on.
      std::lock_guard lock(input_mutex_);
      lines_.emplace_back(line);
    }
    loop_.post([this, call, id_json = std::move(id_json), value = std::move(*parsed),
                taken = std::move(taken)]() mutable {
      {
        // Lines handed to the next image of a restart are not handled here.
        std::lock_guard lock(input_mutex_);
        if (handed_over_ || lines_.empty()) return;
        lines_.pop_front();
      }
      handle_line(call, id_json, std::move(value.as_object()), std::move(taken));
    });
  }

  // The members of the line are moved on, never copied: a line may be long.
  void handle_line(uint64_t call, const std::string& id_json, json::Object line,
                   json::TakenBytes taken) {
    auto member = [&](std::string_view key) -> json::Value* {
      auto it = line.find(key);
      return it == line.end() ? nullptr : &it->second;
    };
    if (member("test") != nullptr) {
      pending_->answer(call, json::to_text(run_test_entry(*app_, json::Value(std::move(line)))));
      return;
    }
    auto sink = std::make_shared<LineSink>(pending_, call, id_json);
    // Only a missing label means the main window; any text is the caller's
    // web view, which the guard judges.
    std::string label = "main";
    if (const json::Value* given = member("label")) {
      if (!given->is_string()) {
        sink->error(std::string(kBadLine) + "label ist kein Text");
        return;
      }
      label = given->as_string();
    }
    std::string window = app_->window_of_webview(label).value_or(label);
    Payload payload;
    if (const json::Value* body = member("body_b64")) {
      RawBody raw;
      auto bytes = body->is_string() ? platform::base64_decode(body->as_string()) : std::nullopt;
      if (!bytes) {
        sink->error(std::string(kBadLine) + "body_b64 ist kein Base64");
        return;
      }
      raw.bytes = std::move(*bytes);
      if (const json::Value* headers = member("headers")) raw.set_headers(*headers);
      payload = std::move(raw);
    } else {
      json::Value* args = member("args");
      payload = args ? std::move(*args) : json::Value(json::Object{});
    }
    std::string cmd;
    if (json::Value* given = member("cmd"); given && given->is_string()) {
      cmd = std::move(given->as_string());
    }
    app_->handle_invoke(
        Invoke(std::move(cmd), std::move(payload), label, window, sink, std::move(taken)));
  }

  static constexpr std::string_view kHandedInputVariable = "VELKA_HANDED_INPUT_FD";

  std::shared_ptr<PendingReplies> pending_ = std::make_shared<PendingReplies>();
  EventLoop loop_;
  App* app_ = nullptr;
  int wake_[2] = {-1, -1};
  std::mutex input_mutex_;
  std::condition_variable input_changed_;
  std::deque<std::string> lines_;  // read, not yet taken up by the loop
  std::string partial_;            // a started line, after the reader stopped for a restart
  bool reader_done_ = false;
  bool handed_over_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() {
  return std::make_unique<HeadlessBackend>();
}

}  // namespace velka::shell
