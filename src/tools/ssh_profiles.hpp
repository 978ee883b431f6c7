#pragma once
// Where the SSH profiles (ssh-profiles.json) and trusted host keys live.

namespace velka::tools {

struct SshProfileStore {};

}  // namespace velka::tools
