#pragma once
// The host keys of an SSH profile's server, read with ssh-keyscan and
// fingerprinted by ssh-keygen, and the trust of one of them: its scanner line
// appended to the program's own ssh-known-hosts, the only known-hosts file
// the SSH client is given. A key is trusted only when a fresh scan still
// shows the fingerprint the user confirmed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "records/ssh_profile.hpp"

namespace velka::tools {

struct ScannedHostKey {
  // "SHA256:…", as ssh-keygen prints it.
  std::string fingerprint;
  // The scanner's line without its line end.
  std::string line;
};

// The keys the profile's host presents, in the scanner's order; never empty.
Result<std::vector<ScannedHostKey>> scan_host_keys(const records::SshProfile& profile);

// The fingerprints of scan_host_keys.
Result<std::vector<std::string>> inspect_host_keys_blocking(const records::SshProfile& profile);

// Scans again and appends the line of the first key with exactly this
// fingerprint, with one line feed, to `known_hosts`.
Result<void> trust_host_key_blocking(const records::SshProfile& profile,
                                     std::string_view fingerprint,
                                     const std::filesystem::path& known_hosts);

}  // namespace velka::tools
