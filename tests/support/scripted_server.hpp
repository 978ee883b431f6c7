#pragma once
// A scripted fake service of tests/fakes (a node script that prints
// {"port": N} once it listens on 127.0.0.1, with "control": M when its control
// requests have a port of their own) on a loopback port of its own, killed
// with this object. Tests script its next answers (POST /__script)
// and read the requests it was sent (GET /__log).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

namespace velka::testing {

class ScriptedServer {
 public:
  // `script`: the fake's path below the source tree; `args` follow it.
  explicit ScriptedServer(const std::string& script, const std::vector<std::string>& args = {}) {
    platform::SpawnOptions o;
    o.argv = {"node", std::string(VELKA_SOURCE_DIR) + "/" + script};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = platform::Stdio::kNull;
    o.stderr_mode = platform::Stdio::kInherit;
    // Also a test killed from outside (a time-out) leaves no fake behind.
    o.parent_death_signal = SIGTERM;
    auto child = platform::spawn(o);
    if (!child) throw std::runtime_error(script + " did not start: " + child.error());
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    std::string line = first_line();
    auto value = json::parse(line);
    if (!value || !value->find("port")) throw std::runtime_error("no port: " + line);
    port_ = static_cast<int>(*value->find("port")->get_i64());
    const json::Value* control = value->find("control");
    control_port_ = control != nullptr ? static_cast<int>(*control->get_i64()) : port_;
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Queues answers (a JSON array text) for the next requests.
  void script(const std::string& answers) { control("/__script", answers); }
  void reset() { control("/__reset", ""); }
  // The requests so far, oldest first.
  json::Value log() { return *json::parse(control("/__log", "", "GET")); }

 protected:
  std::string control(const std::string& path, const std::string& body,
                      const std::string& method = "POST") {
    auto client = platform::HttpClient::create({});
    platform::HttpRequest request{
        method, "http://127.0.0.1:" + std::to_string(control_port_) + path, {}, body};
    auto response = client->send(request);
    if (!response) throw std::runtime_error("fake service control: " + response.error().text);
    auto text = (*response)->read_capped(64u << 20);
    if (!text) throw std::runtime_error("fake service control: " + text.error().text);
    return *text;
  }

 private:
  std::string first_line() {
    std::string line;
    char c;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("the fake service gave no port");
      }
      if (::read(out_.get(), &c, 1) != 1) throw std::runtime_error("the fake service ended");
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  std::optional<platform::Child> child_;
  platform::UniqueFd out_;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace velka::testing
