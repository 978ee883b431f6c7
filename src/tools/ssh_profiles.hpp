#pragma once
// The SSH profiles of the active profile (ssh-profiles.json) and the path of
// the program's own trusted host keys (ssh-known-hosts) beside them. The list
// is read once at start; every save and delete writes the whole file under
// the store's lock, so the file always matches a list that was in memory.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "records/ssh_profile.hpp"
#include "shell/shell.hpp"

namespace velka::tools {

struct SshProfileStore {
  std::filesystem::path profiles_file;
  std::filesystem::path known_hosts_file;
  PoisonMutex<std::vector<records::SshProfile>> profiles;
};

// Makes the active data folder and reads ssh-profiles.json, or its backup
// when the file is missing or damaged. Writes nothing else.
Result<std::shared_ptr<SshProfileStore>> load_ssh_store(shell::App& app);

// Replaces ssh-profiles.json with the list, indented; the previous file
// becomes ssh-profiles.json.bak. Callers hold the store's lock.
Result<void> save_ssh_profiles(const SshProfileStore& store,
                               const std::vector<records::SshProfile>& profiles);

// A copy of the profile with this id (compared byte for byte), taken under
// the lock and let go before any outside program starts.
Result<records::SshProfile> find_ssh_profile(SshProfileStore& store, std::string_view id);

// Command `ssh_profile_list`: a copy of the list in file order.
Result<std::vector<records::SshProfile>> ssh_profile_list(SshProfileStore& store);
// Command `ssh_profile_save`: checks the profile, gives an empty id a new
// UUID, replaces the profile of that id or appends it, and writes the file.
Result<records::SshProfile> ssh_profile_save(SshProfileStore& store, records::SshProfile profile);
// Command `ssh_profile_delete`. The trusted host keys stay.
Result<void> ssh_profile_delete(SshProfileStore& store, std::string_view id);

// The path of an OpenSSH tool given by its bare name: the program's own
// folder first, else the name itself, which the start of the process looks
// up in PATH.
std::string ssh_tool_program(std::string_view name);

}  // namespace velka::tools
