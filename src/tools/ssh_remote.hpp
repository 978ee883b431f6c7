#pragma once
// Remote commands on the server of an SSH profile through the OpenSSH client,
// with a fixed option set that never asks anything: no password or
// passphrase prompt, no host-key question, and only the program's own
// ssh-known-hosts as the list of known servers. A run has a time limit and
// keeps at most 65,536 bytes of each output stream.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "records/ssh_profile.hpp"

namespace velka::tools {

// How long one run of the client may take before it is killed.
inline constexpr std::chrono::milliseconds kSshRunLimit = std::chrono::seconds(60);

// The command of `ssh_test`.
inline constexpr std::string_view kSshTestCommand = "echo VELKA_SSH_OK";

// The client's arguments after its name. `--` stands before the destination:
// without it the client reads options after the destination too, so a
// command such as "-oProxyCommand=…" would run a local program.
std::vector<std::string> ssh_arguments(const records::SshProfile& profile,
                                       const std::filesystem::path& known_hosts,
                                       std::string_view command);

// "UserKnownHostsFile=<path>". The client splits the value at white space
// and expands `%` in it, so a path with white space, a quote, a backslash or
// a `%` is put in double quotes, with `"` and `\` escaped and `%` doubled.
// (A `${` in the path would still be taken for a variable.)
std::string known_hosts_option(const std::filesystem::path& known_hosts);

// Runs the command on the profile's server: its standard output (invalid
// UTF-8 replaced, not trimmed) or a German error text.
Result<std::string> ssh_exec(const records::SshProfile& profile,
                             const std::filesystem::path& known_hosts, std::string_view command,
                             std::chrono::milliseconds limit = kSshRunLimit);

// The bodies of `ssh_run` and `ssh_test` on the blocking-thread pool.
Result<std::string> ssh_run_blocking(const records::SshProfile& profile,
                                     const std::filesystem::path& known_hosts,
                                     std::string_view command);
Result<std::string> ssh_test_blocking(const records::SshProfile& profile,
                                      const std::filesystem::path& known_hosts);

}  // namespace velka::tools
