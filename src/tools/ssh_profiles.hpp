#pragma once
// Where the SSH profiles (ssh-profiles.json) and the trusted host keys
// (ssh-known-hosts) of the active profile live.

#include <filesystem>
#include <memory>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::tools {

struct SshProfileStore {
  std::filesystem::path profiles_file;
  std::filesystem::path known_hosts_file;
};

Result<std::shared_ptr<SshProfileStore>> load_ssh_profile_store(shell::App& app);

}  // namespace velka::tools
