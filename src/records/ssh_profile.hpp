#pragma once
// A saved SSH connection of the agent tools. `ssh-profiles.json` holds a JSON
// array of them (indented); `ssh_profile_list` and `ssh_profile_save` reply
// with compact ones; the `profile` argument of `ssh_profile_save` is read
// from its parsed value. The reader checks only types and the port's range:
// an empty host or port 0 reads, and the save command refuses them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

struct SshProfile {
  // A UUID; empty in a save request for a new profile.
  std::string id;
  std::string name;
  std::string host;
  uint16_t port = 0;
  std::string user;
  // Empty: no key file is passed, the SSH agent or the client's defaults apply.
  std::string key_path;

  bool operator==(const SshProfile&) const = default;
};

const json::Codec& json_codec(const SshProfile*);

// The text of `ssh-profiles.json`: a JSON array of profiles in order.
Result<std::vector<SshProfile>> ssh_profiles_from_text(std::string_view text);
// The file's text, indented by two spaces per level.
std::string ssh_profiles_to_text(const std::vector<SshProfile>& profiles);

}  // namespace velka::records
