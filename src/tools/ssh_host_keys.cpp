#include "tools/ssh_host_keys.hpp"

#include <limits>
#include <utility>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "tools/ssh_profiles.hpp"

namespace velka::tools {

namespace {

// The OpenSSH tools here run without a limit of the program's own (the
// scanner has its own time-out) and their output is read whole.
constexpr std::size_t kWholeOutput = std::numeric_limits<std::size_t>::max() - 1;

struct ToolRun {
  platform::ExitStatus status;
  std::string out;
};

// Starts the tool, writes the input (if any) and closes it, and waits for the
// end. A failure is the system's text.
Result<ToolRun> run_tool(const platform::SpawnOptions& options, std::string_view input) {
  platform::Child child = VELKA_TRY(platform::spawn(options));
  platform::ChildOutput out = platform::read_child_output(child.take_stdout(), kWholeOutput);
  if (options.stdin_mode == platform::Stdio::kPipe) {
    VELKA_TRY(child.write_stdin(input));
    child.close_stdin();
  }
  ToolRun run;
  run.status = child.wait();
  run.out = out.join();
  return run;
}

// The second word of the text, split at white space; empty when there is none.
std::string_view second_word(std::string_view text) {
  int word = 0;
  std::size_t start = 0;
  bool inside = false;
  for (std::size_t pos = 0; pos <= text.size();) {
    platform::Utf8Step step = platform::decode_utf8(text, pos);
    bool space = pos == text.size() || platform::is_white_space(step.scalar);
    if (space && inside) {
      if (++word == 2) return text.substr(start, pos - start);
      inside = false;
    } else if (!space && !inside) {
      start = pos;
      inside = true;
    }
    if (pos == text.size()) break;
    pos += step.length;
  }
  return {};
}

// The SHA-256 fingerprint of one scanner line, or nothing when ssh-keygen
// refuses the line or prints another form.
Result<std::optional<std::string>> fingerprint_of(std::string_view line) {
  platform::SpawnOptions keygen;
  keygen.argv = {ssh_tool_program("ssh-keygen"), "-lf", "-"};
  keygen.stderr_mode = platform::Stdio::kNull;
  ToolRun run = VELKA_TRY(run_tool(keygen, std::string(line) + "\n"));
  if (!run.status.success()) return std::nullopt;
  std::string text = platform::utf8_lossy(run.out);
  std::string_view word = second_word(text);
  if (word.size() < 7 || !word.starts_with("SHA256:")) return std::nullopt;
  return std::string(word);
}

}  // namespace

Result<std::vector<ScannedHostKey>> scan_host_keys(const records::SshProfile& profile) {
  platform::SpawnOptions scan;
  scan.argv = {ssh_tool_program("ssh-keyscan"), "-T",        "5", "-p",
               std::to_string(profile.port),    profile.host};
  // What the scanner has to say about a host that does not answer is not
  // shown: the user gets "Keine SSH-Hostschlüssel gefunden." instead.
  scan.stdin_mode = platform::Stdio::kNull;
  scan.stderr_mode = platform::Stdio::kNull;
  auto run = run_tool(scan, {});
  if (!run) return fail("Hostschlüssel konnte nicht gelesen werden: " + run.error());

  std::vector<ScannedHostKey> keys;
  std::string text = platform::utf8_lossy(run->out);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('#') || platform::trim_white_space(line).empty()) continue;
    if (auto fingerprint = VELKA_TRY(fingerprint_of(line))) {
      keys.push_back({std::move(*fingerprint), std::string(line)});
    }
  }
  if (keys.empty()) return fail("Keine SSH-Hostschlüssel gefunden.");
  return keys;
}

Result<std::vector<std::string>> inspect_host_keys_blocking(const records::SshProfile& profile) {
  std::vector<std::string> fingerprints;
  for (ScannedHostKey& key : VELKA_TRY(scan_host_keys(profile))) {
    fingerprints.push_back(std::move(key.fingerprint));
  }
  return fingerprints;
}

Result<void> trust_host_key_blocking(const records::SshProfile& profile,
                                     std::string_view fingerprint,
                                     const std::filesystem::path& known_hosts) {
  for (const ScannedHostKey& key : VELKA_TRY(scan_host_keys(profile))) {
    if (key.fingerprint == fingerprint) return platform::append_file(known_hosts, key.line + "\n");
  }
  return fail("Hostschlüssel hat sich geändert. Bitte erneut prüfen.");
}

}  // namespace velka::tools
