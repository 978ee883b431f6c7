#pragma once
// What the SSH command tests share: a throwaway home whose SSH store a test
// app manages, commands called as a page calls them (also without waiting
// for the reply), and profiles for the loopback sshd or the fakes in
// tests/fakes.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "records/ssh_profile.hpp"
#include "support/command_harness.hpp"
#include "support/loopback_sshd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "tools/ssh_profiles.hpp"

namespace velka::tools {

inline std::string login_name() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_name : "root";
}

inline std::string fakes_dir() {
  return std::string(VELKA_SOURCE_DIR) + "/tests/fakes";
}

// Arguments as the fakes record them: each ended by a NUL.
inline std::string nul_ended(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) out += arg + '\0';
  return out;
}

class SshRig {
 public:
  // `data_home`: the XDG data folder below the home, "a b%c" for a path the
  // client must be given in quotes.
  explicit SshRig(const std::string& data_home = ".local/share") {
    env_.set("XDG_DATA_HOME", (home_.root() / data_home).string());
    env_.set("PATH", "/usr/bin:/bin");
    app_ = testing::make_test_app();
    auto loaded = load_ssh_store(*app_);
    if (!loaded) throw std::runtime_error(loaded.error());
    store_ = *loaded;
    app_->manage(store_);
  }

  // The fakes first on PATH; they record how they were started in fake_dir().
  void use_fakes() {
    std::filesystem::create_directories(fake_dir());
    env_.set("PATH", fakes_dir() + ":/usr/bin:/bin");
    env_.set("FAKE_SSH_DIR", fake_dir().string());
  }
  std::filesystem::path fake_dir() const { return home_.root() / "fake"; }
  // The arguments a fake was started with, each ended by a NUL.
  std::string fake_args(const char* file = "args") const {
    return testing::slurp(fake_dir() / file);
  }

  // Saves the profile and gives its id.
  std::string save(const records::SshProfile& profile) {
    auto reply = call("ssh_profile_save", json::Value::object({{"profile", as_value(profile)}}));
    if (!reply.ok) throw std::runtime_error("save: " + reply.text);
    return json::from_text<records::SshProfile>(reply.text)->id;
  }
  std::string save_for(testing::LoopbackSshd& sshd) {
    return save({"", "lokal", "127.0.0.1", static_cast<uint16_t>(sshd.port()), login_name(),
                 sshd.client_key().string()});
  }

  testing::Reply call(const std::string& cmd, const json::Value& args = json::Object{}) {
    return testing::call(*app_, cmd, json::to_text(args));
  }
  // Starts a command; its reply comes to the sink.
  std::shared_ptr<testing::WaitSink> start(const std::string& cmd, const json::Value& args) {
    auto sink = std::make_shared<testing::WaitSink>();
    shell::Invoke invoke(cmd, args, "main", "main", sink);
    app_->handle_invoke(invoke);
    return sink;
  }
  testing::Reply run(const std::string& id, const std::string& command) {
    return call("ssh_run", json::Value::object({{"id", id}, {"command", command}}));
  }

  // Trusts every key the host presents, through the commands.
  void trust_all(const std::string& id) {
    auto inspected = call("ssh_host_inspect", json::Value::object({{"id", id}}));
    if (!inspected.ok) throw std::runtime_error("inspect: " + inspected.text);
    const json::Value fingerprints = *json::parse(inspected.text);
    for (const auto& fingerprint : fingerprints.as_array()) {
      auto trusted =
          call("ssh_host_trust", json::Value::object({{"id", id}, {"fingerprint", fingerprint}}));
      if (!trusted.ok) throw std::runtime_error("trust: " + trusted.text);
    }
  }

  std::filesystem::path data_dir() const { return store_->known_hosts_file.parent_path(); }
  std::filesystem::path known_hosts() const { return store_->known_hosts_file; }
  const testing::TempHome& home() const { return home_; }
  testing::ScopedEnv& env() { return env_; }
  SshProfileStore& store() { return *store_; }

 private:
  static json::Value as_value(const records::SshProfile& profile) {
    return *json::parse(json::to_text(profile));
  }

  testing::TempHome home_;
  testing::ScopedEnv env_{home_.env()};
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<SshProfileStore> store_;
};

}  // namespace velka::tools
