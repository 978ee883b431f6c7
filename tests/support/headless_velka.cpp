#include "support/headless_velka.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace velka::testing {

HeadlessVelka::HeadlessVelka(std::map<std::string, std::optional<std::string>> env,
                             std::vector<std::string> extra_args, std::string program) {
  platform::SpawnOptions o;
  o.argv = {std::move(program), "--shell", "headless"};
  for (auto& a : extra_args) o.argv.push_back(a);
  if (!env.contains("HOME")) {
    home_.emplace();
    env.merge(home_->env());  // the caller's own changes stay
  }
  o.env = std::move(env);
  // A test killed from outside (a time-out) takes the program with it, and
  // the program its bridges.
  o.parent_death_signal = SIGTERM;
  auto child = platform::spawn(o);
  if (!child) throw std::runtime_error("velka did not start: " + child.error());
  child_.emplace(std::move(*child));
  out_thread_ = std::thread([this, fd = child_->take_stdout()]() mutable {
    std::string buffer;
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        auto parsed = json::parse(line);
        std::lock_guard lock(mutex_);
        output_ += line;
        output_ += '\n';
        if (parsed && parsed->is_object()) {
          objects_.push_back(Line{std::move(*parsed), line});
        } else {
          plain_.push_back(line);
        }
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
    changed_.notify_all();
  });
  err_thread_ = std::thread([this, fd = child_->take_stderr()]() mutable {
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      err_.append(chunk, static_cast<size_t>(n));
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    err_eof_ = true;
    changed_.notify_all();
  });
}

HeadlessVelka::~HeadlessVelka() {
  if (child_ && !child_->finished()) child_->kill_group();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void HeadlessVelka::send_line(const std::string& line) {
  auto written = child_->write_stdin(line + "\n");
  if (!written) {
    throw std::runtime_error("write to velka failed: " + written.error() + ended_text(true));
  }
}

std::string Line::ok_text() const {
  const std::string prefix = "\"ok\":";
  size_t at = raw.find(prefix);
  if (value.find("ok") == nullptr || at == std::string::npos) return "error: " + raw;
  return raw.substr(at + prefix.size(), raw.size() - at - prefix.size() - 1);
}

std::string Line::error() const {
  const json::Value* e = value.find("error");
  return e && e->is_string() ? e->as_string() : "no error: " + raw;
}

Line HeadlessVelka::call(const std::string& cmd, const json::Value& args, const std::string& label,
                         std::chrono::milliseconds timeout) {
  int id = next_id_++;
  json::Value line =
      json::Value::object({{"id", id}, {"label", label}, {"cmd", cmd}, {"args", args}});
  send_line(json::to_text(line));
  auto reply = wait_for(
      [id](const json::Value& v) {
        const json::Value* got = v.find("id");
        return got && got->get_i64() == id && (v.find("ok") || v.find("error") || v.find("ok_b64"));
      },
      timeout);
  if (!reply) throw std::runtime_error("no reply to " + cmd + ended_text(false));
  return *reply;
}

json::Value HeadlessVelka::test(const json::Value& entry) {
  send_line(json::to_text(entry));
  const json::Value* kind = entry.find("test");
  std::string want = kind && kind->is_string() ? kind->as_string() : "";
  auto reply = wait_for([&](const json::Value& v) {
    const json::Value* k = v.find("test");
    return k && k->is_string() && k->as_string() == want;
  });
  if (!reply) throw std::runtime_error("no answer to test entry " + want + ended_text(false));
  return reply->value;
}

std::optional<Line> HeadlessVelka::wait_for(const std::function<bool(const json::Value&)>& pred,
                                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    for (auto it = objects_.begin(); it != objects_.end(); ++it) {
      if (pred(it->value)) {
        Line found = std::move(*it);
        objects_.erase(it);
        return found;
      }
    }
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::string HeadlessVelka::ended_text(bool ending) {
  // A program whose output has ended (or that stopped reading) is given a
  // moment to be reaped.
  {
    std::lock_guard lock(mutex_);
    ending = ending || eof_;
  }
  auto status =
      child_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(ending ? 2 : 0));
  if (!status) return "";
  std::string err;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2), [this] { return err_eof_; });
    err = err_;
  }
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string tail;
  for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
    tail += "\n  " + lines[i];
  }
  std::string ended = status->exited ? "exit code " + std::to_string(status->code)
                                     : "signal " + std::to_string(status->signal);
  return "; velka ended with " + ended + ", its last lines of standard error:" + tail;
}

std::vector<std::string> HeadlessVelka::plain_lines() {
  std::lock_guard lock(mutex_);
  return plain_;
}

std::string HeadlessVelka::output_text() {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string HeadlessVelka::stderr_text() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::optional<platform::ExitStatus> HeadlessVelka::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto status = child_->wait_until(deadline);
  if (!status) return status;
  // What the program wrote just before it ended may still sit in the pipes:
  // the readers get it once they see the end of both. A helper the program
  // left behind may hold a pipe open, so that wait is bounded.
  const auto drained =
      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, drained, [this] { return eof_ && err_eof_; });
  return status;
}

platform::ExitStatus HeadlessVelka::close_and_wait(std::chrono::milliseconds timeout) {
  child_->close_stdin();
  auto status = child_->wait_or_kill(std::chrono::steady_clock::now() + timeout);
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  return status;
}

}  // namespace velka::testing
