#pragma once
// A D-Bus session bus of its own with an unlocked gnome-keyring on it, for the
// tests of everything kept in the credential store. The keyring lives in a
// throwaway HOME (XDG_DATA_HOME, XDG_RUNTIME_DIR inside it), so no keyring of
// the user is touched. The session ends with this object, and also when the
// test process ends, since the session waits on a pipe from it.
//
// GLib keeps a process's session bus connection once libsecret has used it,
// so tests that reach the keyring from their own process share one session
// for the life of the process (keyring_session()); programs started by a
// test may also get one of their own.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace velka::testing {

class KeyringSession {
 public:
  KeyringSession() {
    std::filesystem::create_directories(home_.root() / "run");
    ::chmod((home_.root() / "run").c_str(), 0700);
    platform::SpawnOptions o;
    o.argv = {"dbus-run-session", "--", VELKA_SOURCE_DIR "/tests/support/keyring-session.sh"};
    o.env = {{"HOME", home_.root().string()},
             {"XDG_DATA_HOME", home_.data_home().string()},
             {"XDG_RUNTIME_DIR", (home_.root() / "run").string()},
             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    o.stderr_mode = platform::Stdio::kNull;
    auto child = platform::spawn(o);
    if (!child) throw std::runtime_error("dbus-run-session did not start: " + child.error());
    child_.emplace(std::move(*child));
    // A throwaway password; the keyring file is encrypted with it.
    if (!child_->write_stdin("velka-test-keyring\n")) {
      throw std::runtime_error("the keyring session ended at once");
    }
    out_ = child_->take_stdout();
    address_ = first_line(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }
  ~KeyringSession() {
    child_->close_stdin();
    child_->wait_or_kill(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::string& bus_address() const { return address_; }
  // The variables that point a program, or this process, at the session.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
  }
  // The keyring's own HOME, where its encrypted file lies.
  const std::filesystem::path& root() const { return home_.root(); }

 private:
  std::string first_line(std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char c;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("the keyring session gave no bus address");
      }
      if (::read(out_.get(), &c, 1) != 1) throw std::runtime_error("the keyring session ended");
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  TempHome home_;
  std::optional<platform::Child> child_;
  platform::UniqueFd out_;
  std::string address_;
};

// The session of this test process, started on first use. Tests clear the
// entries they rely on.
inline KeyringSession& keyring_session() {
  static KeyringSession session;
  return session;
}

}  // namespace velka::testing
