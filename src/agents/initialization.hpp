#pragma once
// The first-start checklist behind "Anbindungen initialisieren": at most one
// run in the whole program, each check announced on velka://initialization
// before it runs, and the reader that collects a check program's output.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/credentials.hpp"
#include "platform/unique_fd.hpp"
#include "records/speech_replies.hpp"
#include "shell/shell.hpp"

namespace velka::agents {

inline constexpr std::string_view kInitializationEvent = "velka://initialization";

// The checks, in the order of the announcements and of the reply.
inline constexpr std::array<std::string_view, 10> kCheckNames = {"Laufzeit und Brücken",
                                                                 "Claude Code",
                                                                 "Codex-Verbindung",
                                                                 "Codex-Projekte",
                                                                 "Harness",
                                                                 "ORX-Modellprofil",
                                                                 "ORX-Werkzeugaufrufe",
                                                                 "ORX-Streaming",
                                                                 "ORX-Websuche",
                                                                 "Weckwort"};

// Never more of a check program's output is read.
inline constexpr std::size_t kCheckOutputCap = 65536;

// Reads the stream to its end or to kCheckOutputCap bytes (a read error ends
// the reading with what was read), closes it, and answers the bytes decoded
// as UTF-8 (ill-formed parts become U+FFFD) without the white space at both
// ends.
std::string check_output_reader(platform::UniqueFd stream);

// One check program: its argv, working folder (the program's own when empty)
// and the variables set on top of the program's environment.
struct CheckCommand {
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::optional<std::string>> env;
};

inline constexpr std::string_view kCheckTimedOutText =
    "Starttest hat nicht rechtzeitig geantwortet.";

// Runs a check program with the null device as input and as error stream and
// its output read by check_output_reader, in a process group of its own.
// Answers the output when it exits with code 0; otherwise the `message` of a
// JSON object it printed, else the exit-code message (death by signal N is
// code -N). The limit covers the output too: when the program or anything it
// left behind still holds the output open at the limit, the whole group is
// killed and the answer is kCheckTimedOutText.
Result<std::string> run_check_process(const CheckCommand& command, std::chrono::milliseconds limit);

// Where the checks look and how long their programs may run.
struct ChecklistSettings {
  platform::BridgeFolders folders = platform::program_bridge_folders();
  // The Secret Service when none.
  platform::CredentialBackend* credentials = nullptr;
  std::chrono::milliseconds runtime_limit = std::chrono::seconds(15);
  std::chrono::milliseconds claude_limit = std::chrono::seconds(15);
  std::chrono::milliseconds harness_limit = std::chrono::seconds(40);
  std::chrono::milliseconds diagnostics_limit = std::chrono::seconds(50);
};

// The inline script of the first check, run by node in the bridge folder.
inline constexpr std::string_view kRuntimeCheckScript =
    "import 'better-sqlite3'; await import('@anthropic-ai/claude-agent-sdk'); "
    "await import('@modelcontextprotocol/sdk/server/mcp.js'); "
    "console.log('Laufzeit und SDKs gestartet.');";

// Runs the ten checks one after the other, each announced before it runs, and
// answers one item per check in the order of kCheckNames; a failed check
// never stops the list.
std::vector<records::CheckItem> run_initialization_checks(shell::App& app,
                                                          const ChecklistSettings& settings);

// The checks with the program's own folders, credential store and limits.
std::vector<records::CheckItem> initialization_checklist(shell::App& app);

using Checklist = std::function<std::vector<records::CheckItem>(shell::App&)>;

// Runs the checklist unless one is already running ("Die Initialisierung
// läuft bereits."). The running flag is cleared when the checklist ends, also
// when it throws; that failure is answered as the runtime's description.
Result<std::vector<records::CheckItem>> agent_initialize(
    shell::App& app, const Checklist& checklist = initialization_checklist);

}  // namespace velka::agents
