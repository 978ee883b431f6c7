#pragma once
// The scripted Codex app server of tests/fakes: a folder with its script, the
// log of every line it received and the record of its starts, and the
// environment that makes the program start it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "support/waits.hpp"

namespace velka::testing {

inline std::filesystem::path fake_codex_program() {
  return std::filesystem::path(VELKA_SOURCE_DIR) / "tests" / "fakes" / "fake-codex-app-server.mjs";
}

class FakeCodex {
 public:
  explicit FakeCodex(const json::Value& script = json::Object{}) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "velka-fake-codex-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::ofstream(dir_ / "script.json") << json::to_text(script);
  }
  ~FakeCodex() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeCodex(const FakeCodex&) = delete;
  FakeCodex& operator=(const FakeCodex&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"VELKA_CODEX_PATH", fake_codex_program().string()},
            {"FAKE_CODEX_SCRIPT", (dir_ / "script.json").string()},
            {"FAKE_CODEX_LOG", (dir_ / "received.log").string()},
            {"FAKE_CODEX_STARTS", (dir_ / "starts.log").string()}};
  }

  // Every line the fakes of this folder received, in order.
  std::vector<std::string> received() const { return lines_of(dir_ / "received.log"); }
  // The received lines that parse, as values.
  std::vector<json::Value> received_values() const {
    std::vector<json::Value> values;
    for (const auto& line : received()) {
      if (auto v = json::parse(line)) values.push_back(std::move(*v));
    }
    return values;
  }
  // One {pid, argv, codexHome} per start.
  std::vector<json::Value> starts() const {
    std::vector<json::Value> values;
    for (const auto& line : lines_of(dir_ / "starts.log")) {
      if (auto v = json::parse(line)) values.push_back(std::move(*v));
    }
    return values;
  }

  // Waits until a received line satisfies `match`.
  bool wait_received(const std::function<bool(const std::string&)>& match,
                     std::chrono::milliseconds timeout = kProgramWait) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (const auto& line : received()) {
        if (match(line)) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool wait_received_line(const std::string& exact,
                          std::chrono::milliseconds timeout = kProgramWait) const {
    return wait_received([&](const std::string& line) { return line == exact; }, timeout);
  }

  // The received requests of a method.
  std::vector<json::Value> requests(std::string_view method) const {
    std::vector<json::Value> found;
    for (auto& v : received_values()) {
      const json::Value* m = v.find("method");
      if (m != nullptr && m->is_string() && m->as_string() == method) found.push_back(v);
    }
    return found;
  }

  // The lines of a text file; none when it is missing.
  static std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path dir_;
};

// A process that no longer exists (reaped, not a zombie).
inline bool process_gone(int pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

inline bool wait_process_gone(int pid,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velka::testing
