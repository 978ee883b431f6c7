#include "tools/ssh_profiles.hpp"

#include "workspace/profile_data.hpp"

namespace velka::tools {

Result<std::shared_ptr<SshProfileStore>> load_ssh_profile_store(shell::App& app) {
  auto dir = VELKA_TRY(workspace::active_data_dir(app));
  auto store = std::make_shared<SshProfileStore>();
  store->profiles_file = dir / "ssh-profiles.json";
  store->known_hosts_file = dir / "ssh-known-hosts";
  return store;
}

}  // namespace velka::tools
