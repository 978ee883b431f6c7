#include "tools/ssh_remote.hpp"

#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "tools/ssh_profiles.hpp"

namespace velka::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCommandBytes = 4000;

bool needs_quotes(std::string_view path) {
  for (char c : path) {
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == '"' || c == '\'' || c == '\\' || c == '%') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string known_hosts_option(const fs::path& known_hosts) {
  const std::string& path = known_hosts.native();
  std::string option = "UserKnownHostsFile=";
  if (!needs_quotes(path)) return option + path;
  option += '"';
  for (char c : path) {
    if (c == '"' || c == '\\') option += '\\';
    if (c == '%') option += '%';
    option += c;
  }
  option += '"';
  return option;
}

std::vector<std::string> ssh_arguments(const records::SshProfile& profile,
                                       const fs::path& known_hosts, std::string_view command) {
  std::vector<std::string> args = {"-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=yes",
                                   "-o", known_hosts_option(known_hosts),
                                   "-o", "ConnectTimeout=8",
                                   "-p", std::to_string(profile.port)};
  if (!profile.key_path.empty()) {
    args.insert(args.end(), {"-i", profile.key_path, "-o", "IdentitiesOnly=yes"});
  }
  args.insert(args.end(), {"--", profile.user + "@" + profile.host, std::string(command)});
  return args;
}

Result<std::string> ssh_exec(const records::SshProfile& profile, const fs::path& known_hosts,
                             std::string_view command, std::chrono::milliseconds limit) {
  if (command.empty() || command.size() > kMaxCommandBytes ||
      command.find('\0') != std::string_view::npos) {
    return fail("Ungültiger Remote-Befehl.");
  }
  platform::SpawnOptions options;
  options.argv.push_back(ssh_tool_program("ssh"));
  for (std::string& arg : ssh_arguments(profile, known_hosts, command)) {
    options.argv.push_back(std::move(arg));
  }
  options.stdin_mode = platform::Stdio::kNull;
  auto run = platform::run_child(options, {}, limit);
  if (!run) return fail("SSH konnte nicht starten: " + run.error());
  if (run->status.timed_out) return fail("SSH-Zeitlimit erreicht.");
  if (run->out.size() > platform::kChildOutputCap || run->err.size() > platform::kChildOutputCap) {
    return fail("SSH-Ausgabe ist zu groß.");
  }
  if (!run->status.success()) {
    return fail("SSH-Fehler: " +
                std::string(platform::trim_white_space(platform::utf8_lossy(run->err))));
  }
  return platform::utf8_lossy(run->out);
}

Result<std::string> ssh_run_blocking(const records::SshProfile& profile,
                                     const fs::path& known_hosts, std::string_view command) {
  return ssh_exec(profile, known_hosts, command);
}

Result<std::string> ssh_test_blocking(const records::SshProfile& profile,
                                      const fs::path& known_hosts) {
  return ssh_exec(profile, known_hosts, kSshTestCommand);
}

}  // namespace velka::tools
