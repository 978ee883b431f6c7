#pragma once
// The first-start checklist behind "Anbindungen initialisieren": at most one
// run in the whole program, each check announced on velka://initialization
// before it runs, and the reader that collects a check program's output.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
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

// Announces every check and answers one item per check. The checks
// themselves are not in this version: each item is not ready and says so.
std::vector<records::CheckItem> initialization_checklist(shell::App& app);

using Checklist = std::function<std::vector<records::CheckItem>(shell::App&)>;

// Runs the checklist unless one is already running ("Die Initialisierung
// läuft bereits."). The running flag is cleared when the checklist ends, also
// when it throws; that failure is answered as the runtime's description.
Result<std::vector<records::CheckItem>> agent_initialize(
    shell::App& app, const Checklist& checklist = initialization_checklist);

}  // namespace velka::agents
