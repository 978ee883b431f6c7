#include "agents/agents.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "json/parse.hpp"
#include "platform/agent_discovery.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "workspace/profile_data.hpp"

namespace velka::agents {

namespace fs = std::filesystem;

namespace {

// The two outside agents with their program, commands and home variable.
struct OutsideAgent {
  std::string_view name;
  std::vector<std::string> login_args;
  std::vector<std::string> status_args;
  const char* home_variable;
};

const OutsideAgent* outside_agent(std::string_view name) {
  static const OutsideAgent kAgents[] = {
      {"codex", {"login"}, {"login", "status"}, "CODEX_HOME"},
      {"claude", {"auth", "login"}, {"auth", "status", "--json"}, "CLAUDE_CONFIG_DIR"},
  };
  for (const OutsideAgent& agent : kAgents) {
    if (agent.name == name) return &agent;
  }
  return nullptr;
}

std::optional<fs::path> agent_program(std::string_view name,
                                      const platform::BridgeFolders& folders) {
  if (name == "claude") return platform::find_claude_code(folders);
  return platform::find_agent_program(name);
}

// The command of the agent's program with these arguments and, in a
// non-default profile, the profile's agent home in the home variable.
Result<platform::SpawnOptions> agent_command(shell::App& app, const OutsideAgent& agent,
                                             const fs::path& program,
                                             const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (auto home = VELKA_TRY(workspace::profile_agent_home(app, agent.name))) {
    options.env[agent.home_variable] = home->string();
  }
  return options;
}

// The stream's text, or nothing when it is not UTF-8.
std::string_view text_of(const std::string& bytes) {
  return is_valid_utf8(bytes) ? std::string_view(bytes) : std::string_view();
}

bool claude_says_logged_in(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return false;
  const json::Value* logged_in = value->find("loggedIn");
  return logged_in != nullptr && logged_in->is_bool() && logged_in->as_bool();
}

bool codex_says_logged_in(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the line's start loses its white space.
    std::string_view content = platform::trim_white_space(line);
    std::string_view trimmed =
        content.empty() ? content
                        : line.substr(static_cast<std::size_t>(content.data() - line.data()));
    if (trimmed.starts_with("Logged in using ")) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

records::AgentAvailability agent_availability(const platform::BridgeFolders& folders) {
  records::AgentAvailability availability;
  availability.codex = platform::find_agent_program("codex").has_value();
  availability.claude = platform::find_claude_code(folders).has_value();
  return availability;
}

Result<void> agent_setup_login(shell::App& app, std::string_view agent_name,
                               const platform::BridgeFolders& folders) {
  const OutsideAgent* agent = outside_agent(agent_name);
  if (agent == nullptr) return fail("Unbekannter Anbieter.");
  auto program = agent_program(agent->name, folders);
  if (!program) return fail(std::string(agent_name) + " ist nicht installiert.");
  platform::SpawnOptions options =
      VELKA_TRY(agent_command(app, *agent, *program, agent->login_args));
  options.stdin_mode = platform::Stdio::kNull;
  options.stdout_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  if (!child) return fail("Anmeldung konnte nicht gestartet werden: " + child.error());
  // A child handle that goes away kills its process; the login must live on,
  // so it is let go and reaped by the program when it ends.
  child->release();
  return {};
}

records::AgentStatus read_agent_setup_status(shell::App& app, std::string_view agent_name,
                                             const StatusProbeLimits& limits,
                                             const platform::BridgeFolders& folders) {
  using Clock = std::chrono::steady_clock;
  const OutsideAgent* agent = outside_agent(agent_name);
  if (agent == nullptr) return {};
  auto program = agent_program(agent->name, folders);
  if (agent->name == "claude") {
    const char* key = std::getenv("ANTHROPIC_API_KEY");
    if (key != nullptr && *key != '\0') return {program.has_value(), program.has_value()};
  }
  if (!program) return {false, false};
  const records::AgentStatus not_logged_in{true, false};
  auto options = agent_command(app, *agent, *program, agent->status_args);
  if (!options) return not_logged_in;
  options->stdin_mode = platform::Stdio::kNull;
  const Clock::time_point deadline = Clock::now() + limits.limit;
  auto child = platform::spawn(*options);
  if (!child) return not_logged_in;
  // Both streams are read while the program runs, so a full pipe never
  // holds it up.
  platform::ChildOutput out = platform::read_child_output(child->take_stdout());
  platform::ChildOutput err = platform::read_child_output(child->take_stderr());
  // Readers still waiting when the probe gives up are left to end with their
  // pipes, so nothing the program left behind can hold the probe past its limit.
  auto give_up = [&] {
    out.detach();
    err.detach();
    return not_logged_in;
  };
  std::optional<platform::ExitStatus> status;
  while (!(status = child->try_wait())) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      child->kill_group();
      return give_up();
    }
    // Wakes as soon as the program ends, else after one poll interval.
    status = child->wait_until(std::min(now + limits.poll, deadline));
    if (status) break;
  }
  // What the program left running in its group could hold the pipes open.
  child->kill_rest_of_group();
  auto out_bytes = out.join_until(deadline);
  auto err_bytes = err.join_until(deadline);
  if (!out_bytes || !err_bytes) return give_up();
  if (!status->success()) return not_logged_in;
  std::string text(text_of(*out_bytes));
  if (agent->name == "claude") return {true, claude_says_logged_in(text)};
  text += text_of(*err_bytes);
  return {true, codex_says_logged_in(text)};
}

records::AgentSetupStatus agent_setup_status(shell::App& app, const StatusProbeLimits& limits) {
  records::AgentSetupStatus status;
  status.codex = read_agent_setup_status(app, "codex", limits);
  status.claude = read_agent_setup_status(app, "claude", limits);
  return status;
}

}  // namespace velka::agents
