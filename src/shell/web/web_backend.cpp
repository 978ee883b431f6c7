#include "shell/web/web_backend.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "common/diag.hpp"
#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/http_server.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/desktop_plugins.hpp"
#include "shell/event_loop.hpp"
#include "shell/test_hooks.hpp"
#include "shell/virtual_window.hpp"
#include "shell/webview_rules.hpp"

namespace velka::shell {

namespace {

using platform::HttpAdmission;
using platform::HttpReply;
using platform::HttpRequest;
using platform::HttpResponse;

// Raw-body commands carry files; JSON commands carry recordings of up to
// 16 MiB as arrays of byte values (up to four characters each); every other
// request is small.
constexpr std::size_t kRawBodyBytes = 64 * 1024 * 1024;
constexpr std::size_t kJsonCallBytes = 4 * 16 * 1024 * 1024 + 64 * 1024;
constexpr std::size_t kSmallBodyBytes = 64 * 1024;
// In a browser tab the main page shows artifact pages and a project's local
// preview in frames of its own: pages of this machine's loopback servers.
constexpr std::string_view kLoopbackFrames = "http://127.0.0.1:* http://localhost:*";

std::string header_or_empty(const HttpRequest& r, std::string_view name) {
  const std::string* value = r.header(name);
  return value ? *value : std::string();
}

// With the test hooks on, VELKA_TEST_PAGE_FACE=desktop has the pages act as
// in the desktop window (native dialogs, browser view and artifact windows,
// all played through the test entries), so that page tests can drive the
// desktop's side of a feature in a browser.
bool pages_play_desktop() {
  static const bool desktop = [] {
    const char* face = std::getenv("VELKA_TEST_PAGE_FACE");
    return test_hooks_enabled() && face != nullptr && std::string_view(face) == "desktop";
  }();
  return desktop;
}

// One connected event stream of a page.
struct Stream {
  std::string token;  // the one it was opened with
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;
  bool closed = false;
};

// A reply that the connection thread waits for.
class WaitingSink : public ReplySink {
 public:
  struct Reply {
    std::string kind;  // json, raw, error
    std::string body;
  };
  std::future<Reply> future() { return promise_.get_future(); }
  void ok_json(std::string json_text) override {
    promise_.set_value({"json", std::move(json_text)});
  }
  void ok_raw(std::string bytes) override { promise_.set_value({"raw", std::move(bytes)}); }
  void error(std::string message) override { promise_.set_value({"error", std::move(message)}); }

 private:
  std::promise<Reply> promise_;
};

class WebBackend;

// A web view whose page holds a token: the token dies with the web view.
class TokenWebview : public VirtualWebview {
 public:
  TokenWebview(App& app, const WebviewConfig& config, WebBackend& backend, std::string token)
      : VirtualWebview(app, config), backend_(backend), token_(std::move(token)) {}
  ~TokenWebview() override;

 private:
  WebBackend& backend_;  // the App keeps its backend longer than its web views
  std::string token_;
};

class WebBackend : public Backend {
 public:
  explicit WebBackend(WebBackendOptions options) : options_(options) {}
  ~WebBackend() override {
    if (server_) server_->stop();
  }

  std::string name() const override { return "web"; }

  int run(App& app, std::function<void()> ready) override {
    app_ = &app;
    register_desktop_plugins(app, std::make_shared<DesktopServices>());
    auto server = platform::HttpServer::start(
        {.port = options_.port, .max_body_bytes = std::max(kRawBodyBytes, kJsonCallBytes)},
        [this](const HttpRequest& r) { return handle(r); },
        [this](const HttpRequest& r) { return admit(r); });
    if (!server) {
      write_stderr_line("Velka: Webserver konnte nicht starten: " + server.error());
      return 101;
    }
    server_ = std::move(*server);
    origin_ = "http://127.0.0.1:" + std::to_string(server_->port());
    // SIGTERM and SIGINT take the orderly exit, as in the desktop shell.
    watch_exit_signals([this] {
      loop_.post([this] {
        if (!loop_.exiting()) app_->shutdown_and_exit(0);
      });
    });
    loop_.post(std::move(ready));
    int code = loop_.run();
    close_streams();
    server_->stop();
    return code;
  }

  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  void request_exit(int code) override { loop_.request_exit(code); }

  Result<std::unique_ptr<WindowImpl>> create_window(App& app, const WindowConfig& config) override {
    return std::unique_ptr<WindowImpl>(std::make_unique<VirtualWindow>(app, config));
  }

  Result<std::unique_ptr<WebviewImpl>> create_webview(App& app, const std::string&,
                                                      const WebviewConfig& config) override {
    std::string url = config.url;
    std::string token;
    if (config.command_bridge && label_may_call_commands(config.label) &&
        url.find("://") == std::string::npos) {
      token = random_token();
      {
        std::lock_guard lock(mutex_);
        tokens_[token] = config.label;
        if (!config.init_script.empty()) start_scripts_[token] = config.init_script;
      }
      std::string page = url;
      while (!page.empty() && page.front() == '/') page.erase(0, 1);
      url = origin_ + "/" + page + "?velka=" + token;
      // Only the main page's address is ever shown; it is how the user gets in.
      if (config.label == "main") write_stdout_line("Velka: Hauptfenster unter " + url);
    }
    WebviewConfig shown = config;
    shown.url = url;
    if (token.empty()) {
      return std::unique_ptr<WebviewImpl>(std::make_unique<VirtualWebview>(app, shown));
    }
    return std::unique_ptr<WebviewImpl>(std::make_unique<TokenWebview>(app, shown, *this, token));
  }

  // A closed web view's token stops working: no more calls, and its event
  // streams end.
  void revoke(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return;
    auto streams = streams_.find(it->second);
    if (streams != streams_.end()) {
      for (const auto& stream : streams->second) {
        if (stream->token != token) continue;
        std::lock_guard s(stream->mutex);
        stream->closed = true;
        stream->wake.notify_one();
      }
    }
    tokens_.erase(it);
    start_scripts_.erase(token);
  }

  void deliver(const std::string& label, const std::string& message) override {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(label);
    if (it == streams_.end() || it->second.empty()) {
      // Held until the page's event stream connects.
      auto& held = held_[label];
      if (held.size() < 1000) held.push_back(message);
      return;
    }
    for (const auto& stream : it->second) {
      std::lock_guard s(stream->mutex);
      stream->queue.push_back(message);
      stream->wake.notify_one();
    }
  }

  std::optional<std::string> app_origin() const override { return origin_; }
  bool has_tray() const override { return false; }
  bool has_tray_host() const override { return false; }
  Result<void> create_tray(App&, const std::vector<TrayMenuItem>&) override { return {}; }
  std::vector<Monitor> monitors() const override { return screen_.monitors(); }
  bool set_monitors(std::vector<Monitor> monitors) override {
    screen_.set(std::move(monitors));
    return true;
  }

 private:
  std::optional<std::string> start_script_of(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = start_scripts_.find(token);
    if (it == start_scripts_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> label_of(const std::string& token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }

  bool host_ok(const HttpRequest& r) const {
    const std::string* host = r.header("host");
    if (host == nullptr) return false;
    std::string port = std::to_string(server_->port());
    return *host == "127.0.0.1:" + port || *host == "localhost:" + port;
  }

  // Requests from another site are refused: a browser names the requesting
  // origin on every cross-origin call.
  bool same_origin(const HttpRequest& r, bool origin_required) const {
    const std::string* origin = r.header("origin");
    if (origin != nullptr)
      return *origin == origin_ || *origin == "http://localhost:" + std::to_string(server_->port());
    if (origin_required) return false;
    const std::string* site = r.header("sec-fetch-site");
    return site == nullptr || *site == "same-origin" || *site == "none";
  }

  // Whether a request is refused, judged from its head alone: its host, its
  // origin, its token and the method its route takes.
  std::optional<HttpResponse> refusal(const HttpRequest& r) {
    if (!host_ok(r)) return HttpResponse::text(403, "");
    if (r.path == "/__velka/ipc") {
      if (r.method != "POST" || !same_origin(r, true) ||
          !label_of(header_or_empty(r, "x-velka-token"))) {
        return HttpResponse::text(403, "Kein Befehlskanal.");
      }
    } else if (r.path == "/__velka/events") {
      if (r.method != "GET" || !same_origin(r, false) ||
          !label_of(platform::query_param(r.query, "velka").value_or(""))) {
        return HttpResponse::text(403, "");
      }
    } else if (r.path == "/__velka/test" && test_hooks_enabled()) {
      // Test entries act for the whole program: only the main page's token opens them.
      if (!same_origin(r, false) || label_of(header_or_empty(r, "x-velka-token")) != "main") {
        return HttpResponse::text(403, "");
      }
      if (r.method != "POST") return HttpResponse::text(400, "");
    } else if (r.method != "GET" && r.method != "HEAD") {
      return HttpResponse::text(405, "");
    }
    return std::nullopt;
  }

  HttpAdmission admit(const HttpRequest& r) {
    HttpAdmission admission{.refusal = refusal(r), .max_body_bytes = kSmallBodyBytes};
    const std::string* type = r.header("content-type");
    if (r.path == "/__velka/ipc" && !admission.refusal) {
      bool raw = type && type->starts_with("application/octet-stream");
      admission.max_body_bytes = raw ? kRawBodyBytes : kJsonCallBytes;
    }
    return admission;
  }

  HttpReply handle(const HttpRequest& r) {
    HttpReply reply;
    // Asked again: a token may have been revoked while the body came in.
    if (auto refused = refusal(r)) {
      reply.response = std::move(*refused);
      return reply;
    }
    if (r.path == "/__velka/ipc") return handle_ipc(r);
    if (r.path == "/__velka/events") return handle_events(r);
    if (r.path == "/__velka/test" && test_hooks_enabled()) return handle_test(r);
    const Assets* assets = app_->context().assets;
    auto asset = assets ? assets->serve(r.path) : std::nullopt;
    if (!asset) {
      reply.response = HttpResponse::text(404, "");
      return reply;
    }
    std::string body = std::move(asset->bytes);
    reply.response.status = 200;
    reply.response.headers = {{"Content-Type", asset->content_type},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"}};
    if (asset->path.size() > 5 && asset->path.ends_with(".html")) {
      // The scripts put into this one response run by a nonce of their own;
      // the page's inline scripts by their build-time hashes.
      std::string nonce = random_token();
      body = inject(body, platform::query_param(r.query, "velka").value_or(""), nonce);
      reply.response.headers.emplace_back(
          "Content-Security-Policy",
          content_security_policy(asset->path, "'nonce-" + nonce + "'",
                                  asset->path == "/index.html" ? kLoopbackFrames : ""));
    }
    reply.response.body = std::move(body);
    return reply;
  }

  // Puts the shell's page script in front of every other script of a page.
  std::string inject(const std::string& html, const std::string& token, const std::string& nonce) {
    // Without a token of its own the page may still hold one from before a
    // reload in its session storage.
    json::Value config = json::Value::object({{"transport", "web"}});
    if (auto label = label_of(token)) {
      std::string window = label_window(*label);
      config = json::Value::object(
          {{"transport", "web"}, {"token", token}, {"label", *label}, {"window", window}});
    }
    if (pages_play_desktop()) config.as_object()["face"] = json::Value("desktop");
    std::string open = "<script nonce=\"" + nonce + "\">";
    std::string script = open + "window.__VELKA_SHELL_CONFIG__=" + json::to_text(config) +
                         ";</script>" + open + std::string(shell_page_script()) + "</script>";
    for (const auto& extra : app_->page_scripts()) script += open + extra + "</script>";
    if (auto own = start_script_of(token)) script += open + *own + "</script>";
    size_t head = html.find("<head>");
    if (head != std::string::npos) {
      std::string out = html;
      out.insert(head + 6, script);
      return out;
    }
    size_t doctype_end =
        html.rfind("<!doctype", 0) == 0 || html.rfind("<!DOCTYPE", 0) == 0 ? html.find('>') + 1 : 0;
    std::string out = html;
    out.insert(doctype_end, script);
    return out;
  }

  std::string label_window(const std::string& label) {
    // Read on the event loop, where the window registry lives.
    auto window = std::make_shared<std::promise<std::string>>();
    auto result = window->get_future();
    loop_.post([this, window, label] {
      window->set_value(app_->window_of_webview(label).value_or(label));
    });
    for (int i = 0; i < 50; ++i) {
      if (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
        return result.get();
      }
      if (loop_.exiting()) break;
    }
    return label;
  }

  HttpReply handle_ipc(const HttpRequest& r) {
    HttpReply reply;
    auto label = label_of(header_or_empty(r, "x-velka-token"));
    if (!label) {
      reply.response = HttpResponse::text(403, "Kein Befehlskanal.");
      return reply;
    }
    std::string cmd =
        platform::percent_decode(r.header("x-velka-cmd") ? *r.header("x-velka-cmd") : "")
            .value_or("");
    const std::string* type = r.header("content-type");
    Payload payload;
    json::TakenBytes taken;
    if (type != nullptr && type->rfind("application/octet-stream", 0) == 0) {
      RawBody raw;
      raw.bytes = r.body;
      if (const std::string* h = r.header("x-velka-headers")) {
        if (auto parsed = json::parse(*h)) raw.set_headers(*parsed);
      }
      payload = std::move(raw);
    } else {
      auto parsed = app_->parse_call_args(
          cmd, r.body.empty() ? std::string_view("{}") : std::string_view(r.body), taken);
      if (!parsed) {
        reply.response = ipc_response("error", "invalid command payload: " + parsed.error());
        return reply;
      }
      payload = std::move(*parsed);
    }
    auto sink = std::make_shared<WaitingSink>();
    auto answer = sink->future();
    std::string view = *label;
    loop_.post([this, cmd, payload = std::move(payload), view, sink,
                taken = std::move(taken)]() mutable {
      std::string window = app_->window_of_webview(view).value_or(view);
      app_->handle_invoke(Invoke(cmd, std::move(payload), view, window, sink, std::move(taken)));
    });
    // The connection waits for the reply; when the program ends first the
    // call is answered with an error so the connection can close.
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (loop_.exiting()) {
        reply.response = ipc_response("error", "Velka wird beendet.");
        return reply;
      }
    }
    auto result = answer.get();
    reply.response = ipc_response(result.kind, std::move(result.body));
    return reply;
  }

  HttpReply handle_test(const HttpRequest& r) {
    HttpReply reply;
    auto entry = json::parse(r.body);
    if (!entry || !entry->is_object()) {
      reply.response = HttpResponse::text(400, "");
      return reply;
    }
    auto answer = std::make_shared<std::promise<std::string>>();
    auto result = answer->get_future();
    loop_.post([this, answer, value = std::move(*entry)] {
      answer->set_value(json::to_text(run_test_entry(*app_, value)));
    });
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (loop_.exiting()) {
        reply.response = HttpResponse::text(503, "");
        return reply;
      }
    }
    reply.response = HttpResponse::text(200, result.get(), "application/json");
    return reply;
  }

  static HttpResponse ipc_response(const std::string& kind, std::string body) {
    HttpResponse res;
    res.status = 200;
    res.headers = {{"Content-Type", kind == "raw"    ? "application/octet-stream"
                                    : kind == "json" ? "application/json"
                                                     : "text/plain; charset=utf-8"},
                   {"X-Velka-Reply", kind},
                   {"Cache-Control", "no-store"}};
    res.body = std::move(body);
    return res;
  }

  HttpReply handle_events(const HttpRequest& r) {
    HttpReply reply;
    auto stream = std::make_shared<Stream>();
    stream->token = platform::query_param(r.query, "velka").value_or("");
    std::string view;
    {
      // Looked up and joined under one lock, so that a revocation either
      // comes first or finds the stream.
      std::lock_guard lock(mutex_);
      auto token = tokens_.find(stream->token);
      if (token == tokens_.end()) {
        reply.response = HttpResponse::text(403, "");
        return reply;
      }
      view = token->second;
      streams_[view].insert(stream);
      auto held = held_.find(view);
      if (held != held_.end()) {
        for (auto& m : held->second) stream->queue.push_back(std::move(m));
        held_.erase(held);
      }
    }
    reply.response.status = 200;
    reply.response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}};
    reply.stream = [this, stream, view](platform::HttpStream& out) {
      out.write("retry: 1000\n\n");
      std::unique_lock lock(stream->mutex);
      while (!stream->closed) {
        stream->wake.wait_for(lock, std::chrono::seconds(15),
                              [&] { return stream->closed || !stream->queue.empty(); });
        if (stream->closed) break;
        std::deque<std::string> batch;
        batch.swap(stream->queue);
        lock.unlock();
        // Whatever queued meanwhile goes out in one write.
        std::string text;
        if (batch.empty()) text = ": keep-alive\n\n";
        for (const auto& m : batch) text.append("data: ").append(m).append("\n\n");
        bool alive = out.write(text);
        lock.lock();
        if (!alive || !out.is_open()) break;
      }
      lock.unlock();
      std::lock_guard guard(mutex_);
      streams_[view].erase(stream);
    };
    return reply;
  }

  void close_streams() {
    std::lock_guard lock(mutex_);
    for (auto& [label, set] : streams_) {
      for (const auto& s : set) {
        std::lock_guard g(s->mutex);
        s->closed = true;
        s->wake.notify_one();
      }
    }
  }

  WebBackendOptions options_;
  App* app_ = nullptr;
  VirtualScreen screen_{"browser"};
  EventLoop loop_;
  std::unique_ptr<platform::HttpServer> server_;
  std::string origin_;
  std::mutex mutex_;
  std::map<std::string, std::string> tokens_;  // token -> web-view label
  // token -> the web view's own start script, run in each of its pages
  std::map<std::string, std::string> start_scripts_;
  std::map<std::string, std::set<std::shared_ptr<Stream>>> streams_;
  std::map<std::string, std::deque<std::string>> held_;
};

TokenWebview::~TokenWebview() {
  backend_.revoke(token_);
}

}  // namespace

std::unique_ptr<Backend> make_web_backend(WebBackendOptions options) {
  return std::make_unique<WebBackend>(options);
}

}  // namespace velka::shell
