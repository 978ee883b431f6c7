#pragma once
// OpenSSH's sshd on a free port of 127.0.0.1, for tests of the SSH commands
// against a real server: ed25519, ECDSA and RSA host keys made by ssh-keygen
// in a folder of its own, its own pid file, key logins only, and one client
// key (ed25519, no passphrase) for the user the tests run as. sshd is
// started by its absolute path, since it starts itself again for each
// connection, and stopped by its pid.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

namespace velka::testing {

// Runs one of the OpenSSH tools by its absolute path and gives its output;
// throws when it fails, which ends the test with the tool's complaint.
inline std::string run_openssh_tool(std::vector<std::string> argv, std::string input = {}) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  auto run = platform::run_child(options, input, std::chrono::seconds(60), 1 << 20);
  if (!run || !run->status.success()) {
    throw std::runtime_error(options.argv.front() + " failed: " + (run ? run->err : run.error()));
  }
  return run->out;
}

class LoopbackSshd {
 public:
  LoopbackSshd() {
    platform::init_process_globals();
    std::string tmpl = (std::filesystem::temp_directory_path() / "velka-sshd-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // sshd refuses to start without its privilege-separation folder.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    run_openssh_tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velka-test",
                      "-f", client_key().string()});
    put(dir_ / "authorized_keys", slurp(client_key().string() + ".pub"));
    make_host_keys();
    start();
  }
  ~LoopbackSshd() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  int port() const { return port_; }
  // The private key of the one user that may log in: the one running the tests.
  std::filesystem::path client_key() const { return dir_ / "client_key"; }
  // The public host keys: ed25519, ECDSA, RSA.
  std::vector<std::filesystem::path> host_public_keys() const {
    std::vector<std::filesystem::path> keys;
    for (const char* type : kHostKeyTypes) keys.push_back(host_key(type).string() + ".pub");
    return keys;
  }
  // What sshd wrote to its error output so far.
  std::string log() {
    std::lock_guard lock(log_->mutex);
    return log_->text;
  }

  // Stops the server, makes new host keys and starts it again on its port.
  void restart_with_new_keys() {
    stop();
    for (const char* type : kHostKeyTypes) {
      std::filesystem::remove(host_key(type));
      std::filesystem::remove(host_key(type).string() + ".pub");
    }
    make_host_keys();
    start(port_);
  }

 private:
  static constexpr const char* kHostKeyTypes[] = {"ed25519", "ecdsa", "rsa"};

  std::filesystem::path host_key(const char* type) const {
    return dir_ / (std::string("ssh_host_") + type + "_key");
  }

  void make_host_keys() {
    for (const char* type : kHostKeyTypes) {
      std::vector<std::string> argv = {"/usr/bin/ssh-keygen",  "-q", "-t", type, "-N", "", "-f",
                                       host_key(type).string()};
      if (std::string(type) == "rsa") argv.insert(argv.end(), {"-b", "2048"});
      run_openssh_tool(argv);
    }
  }

  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  void write_config(int port) {
    std::string config = "Port " + std::to_string(port) +
                         "\n"
                         "ListenAddress 127.0.0.1\n";
    for (const char* type : kHostKeyTypes) config += "HostKey " + host_key(type).string() + "\n";
    config += "PidFile " + (dir_ / "sshd.pid").string() +
              "\n"
              "AuthorizedKeysFile " +
              (dir_ / "authorized_keys").string() +
              "\n"
              "UsePAM no\n"
              "StrictModes no\n"
              "PubkeyAuthentication yes\n"
              "PasswordAuthentication no\n"
              "KbdInteractiveAuthentication no\n"
              "AuthenticationMethods publickey\n"
              "PermitRootLogin prohibit-password\n";
    put(dir_ / "sshd_config", config);
  }

  // Starts sshd and waits until it listens; a port taken meanwhile by
  // someone else is given up for another one (unless it was asked for).
  void start(std::optional<int> wanted = std::nullopt) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      int port = wanted ? *wanted : free_port();
      write_config(port);
      platform::SpawnOptions options;
      options.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()};
      options.stdin_mode = platform::Stdio::kNull;
      options.stdout_mode = platform::Stdio::kNull;
      auto child = platform::spawn(options);
      if (!child) throw std::runtime_error("sshd: " + child.error());
      sshd_.emplace(std::move(*child));
      log_ = std::make_shared<Log>();
      // The connections' own sshd processes share the stream and may end
      // after the server: the reader ends with the last of them.
      std::thread([log = log_, fd = sshd_->take_stderr()] {
        char buffer[4096];
        for (;;) {
          ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
          if (n <= 0) break;
          std::lock_guard lock(log->mutex);
          log->text.append(buffer, static_cast<std::size_t>(n));
        }
      }).detach();
      const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port);
      eventually([&] { return log().find(ready) != std::string::npos || sshd_->try_wait(); });
      if (log().find(ready) != std::string::npos) {
        port_ = port;
        return;
      }
      stop();
      if (wanted && attempt >= 3) break;
    }
    throw std::runtime_error("sshd did not start: " + log());
  }

  void stop() {
    if (sshd_) {
      sshd_->terminate();  // SIGTERM to its pid
      sshd_->wait_or_kill(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      sshd_.reset();
    }
  }

  std::filesystem::path dir_;
  int port_ = 0;
  std::optional<platform::Child> sshd_;
  struct Log {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace velka::testing
