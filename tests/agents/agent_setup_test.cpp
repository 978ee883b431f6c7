// The agents' set-up: which agents can be offered, their own login, their
// install and login state from their status commands, and the first-start
// checklist with its one-run-at-a-time rule. Codex and Claude Code are the
// fakes of tests/fakes, found only through a PATH and folders of the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <thread>

#include "agents/agents.hpp"
#include "agents/initialization.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "support/fake_codex.hpp"
#include "support/headless_velka.hpp"
#include "support/program_copy.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

const fs::path kFakes = fs::path(VELKA_SOURCE_DIR) / "tests" / "fakes";
// Written to profiles.json by use_other_profile and used again in profile_home; both must name the
// same profile.
const std::string kOtherProfile = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The lines of a log file that parse, in order.
std::vector<json::Value> log_lines(const fs::path& file) {
  std::vector<json::Value> lines;
  std::istringstream in(testing::slurp(file));
  for (std::string line; std::getline(in, line);) {
    // A line the fake is still writing does not parse yet and is skipped; a later poll reads the
    // file anew and finds it whole.
    if (auto value = json::parse(line)) lines.push_back(std::move(*value));
  }
  return lines;
}

// The first logged start whose argv begins with `first`, waiting for it.
std::optional<json::Value> wait_logged(const fs::path& file, const std::string& first,
                                       const std::string& second = "",
                                       std::chrono::milliseconds wait = std::chrono::seconds(60)) {
  // The loop tests the deadline after a pass, so even a wait of zero reads the log once.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    for (const json::Value& line : log_lines(file)) {
      const json::Value* argv = line.find("argv");
      if (argv == nullptr || !argv->is_array() || argv->as_array().empty()) continue;
      const auto& args = argv->as_array();
      if (args[0] != json::Value(first)) continue;
      // An empty `second` accepts any continuation: "login" alone also matches
      // `["login","status"]`, while "login" with "status" does not match `["login"]`.
      if (!second.empty() && (args.size() < 2 || args[1] != json::Value(second))) continue;
      return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Needs a line with an integer "pid"; nothing is checked before the dereference.
int pid_of(const json::Value& line) {
  return static_cast<int>(*line.find("pid")->get_i64());
}

// True while the process runs (a zombie counts as ended).
bool running(int pid) {
  // The stat line reads `pid (name) state ...`, and the name may itself contain `)`, hence the
  // search from the end. In `42 (node) S 1` the last `)` is at index 8 and the state at index 10.
  // Text without a `)` counts as not running.
  std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A machine without agents: a HOME of its own, a PATH that holds only node
// (the fakes run on it), and a program whose bridge folder has no Claude Code.
struct BareMachine {
  BareMachine() : program(std::map<std::string, std::string>{}) {
    fs::create_directories(bin);
    fs::create_symlink(node_path(), bin / "node");
  }

  // Asks the node found through the test's own PATH for its absolute path, which the link in `bin`
  // needs as its target. When it cannot be started, a usual install path is used.
  static fs::path node_path() {
    auto found = platform::spawn({.argv = {"node", "-p", "process.execPath"},
                                  .stdin_mode = platform::Stdio::kNull,
                                  .stderr_mode = platform::Stdio::kNull});
    if (!found) return "/usr/bin/node";
    // The output is read to its end before the wait, so the child cannot block on a full pipe
    // while the test waits for its exit.
    auto out = platform::read_child_output(found->take_stdout());
    found->wait();
    std::string text = out.join();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // `extra` is applied last and wins: a test can replace the missing VELKA_CLAUDE_PATH with the
  // path of a fake while the other settings stay bare.
  Env env(Env extra = {}) const {
    Env e = home.env();
    e["PATH"] = bin.string();
    e["CODEX_HOME"] = std::nullopt;
    e["CLAUDE_CONFIG_DIR"] = std::nullopt;
    e["LOCALAPPDATA"] = std::nullopt;
    e["VELKA_CODEX_PATH"] = std::nullopt;
    e["VELKA_CLAUDE_PATH"] = std::nullopt;
    e["ANTHROPIC_API_KEY"] = std::nullopt;
    for (auto& [name, value] : extra) e[name] = value;
    return e;
  }

  // Call it before the program starts, so that the start already finds the other profile active.
  void use_other_profile() const {
    testing::put(home.app_dir() / "profiles.json",
                 R"({"active":")" + kOtherProfile +
                     R"(","items":[{"id":"default","name":"Standard","abbreviation":"","icon":""},)"
                     R"({"id":")" +
                     kOtherProfile +
                     R"(","name":"Arbeit","abbreviation":"AB","icon":""}],)"
                     R"("startupProfile":null,"launchRequested":false})");
  }
  fs::path profile_home(const char* agent) const {
    return home.app_dir() / "profiles" / kOtherProfile / agent;
  }

  testing::TempHome home;
  testing::TempHome tools;
  // Built from `tools`, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path bin = tools.root() / "bin";
  testing::ProgramCopy program;
};

// Three stages on one home folder: no agent, a Claude Code file that is not executable, then the
// same file made executable. Each stage starts a new program, and the blocks end the earlier one
// before the files change.
TEST(AgentAvailability, BareMachineThenClaudeInTheStateFolder) {
  BareMachine machine;
  {
    testing::HeadlessVelka velka(machine.env(), {}, machine.program.program());
    EXPECT_EQ(velka.call("agent_availability").ok_text(),
              R"({"codex":false,"claude":false,"harness":true})");
    EXPECT_EQ(velka.call("agent_setup_status").ok_text(),
              R"({"codex":{"installed":false,"logged_in":false},)"
              R"("claude":{"installed":false,"logged_in":false}})");
    // Agent names are matched exactly: the capital letter makes this an unknown agent, whereas
    // "codex" below is known and fails only for want of an installation.
    EXPECT_EQ(velka.call("agent_setup_login", json::Value::object({{"agent", "Codex"}})).error(),
              "Unbekannter Anbieter.");
    EXPECT_EQ(velka.call("agent_setup_login", json::Value::object({{"agent", "claude"}})).error(),
              "claude ist nicht installiert.");
    EXPECT_EQ(velka.call("agent_setup_login", json::Value::object({{"agent", "codex"}})).error(),
              "codex ist nicht installiert.");
  }
  // A Claude Code without execute permission is no program.
  const fs::path state_claude =
      machine.home.root() / ".local" / "state" / "Programs" / "Claude" / "claude";
  testing::put(state_claude, testing::slurp(kFakes / "claude"));
  {
    testing::HeadlessVelka velka(machine.env(), {}, machine.program.program());
    EXPECT_EQ(velka.call("agent_availability").ok_text(),
              R"({"codex":false,"claude":false,"harness":true})");
  }
  // Only the permission bits differ from the stage before, so they alone account for the changed
  // answer.
  fs::permissions(state_claude, fs::perms(0755));
  testing::HeadlessVelka velka(machine.env(), {}, machine.program.program());
  EXPECT_EQ(velka.call("agent_availability").ok_text(),
            R"({"codex":false,"claude":true,"harness":true})");
}

// Both logins through the program: the reply comes at once, the login runs
// on after it with the profile's agent home only in a non-default profile,
// and the ended login is reaped.
TEST(AgentSetupLogin, StartsTheLoginsAndLetsThemRunOn) {
  for (bool other_profile : {false, true}) {
    SCOPED_TRACE(other_profile ? "other profile" : "default profile");
    BareMachine machine;
    if (other_profile) machine.use_other_profile();
    testing::FakeCodex codex;
    const fs::path claude_log = machine.tools.root() / "claude.log";
    // The fakes hold their login open until this file exists, which lets the test look at both
    // processes while they run.
    const fs::path gate = machine.tools.root() / "gate";
    Env env = codex.env();
    env["VELKA_CLAUDE_PATH"] = (kFakes / "claude").string();
    env["FAKE_CLAUDE_LOG"] = claude_log.string();
    env["FAKE_CLAUDE_LOGIN_GATE"] = gate.string();
    env["FAKE_CODEX_LOGIN_GATE"] = gate.string();
    testing::HeadlessVelka velka(machine.env(env), {}, machine.program.program());

    // The gate is still closed here, so a reply can only come from a command that does not wait
    // for the login to end.
    EXPECT_EQ(velka.call("agent_setup_login", json::Value::object({{"agent", "claude"}})).ok_text(),
              "null");
    EXPECT_EQ(velka.call("agent_setup_login", json::Value::object({{"agent", "codex"}})).ok_text(),
              "null");
    // The reply says nothing about how far the login has got, so the log is polled for its start.
    auto claude = wait_logged(claude_log, "auth", "login");
    auto codex_login = wait_logged(codex.dir() / "starts.log", "login");
    ASSERT_TRUE(claude && codex_login) << velka.stderr_text();
    EXPECT_EQ(json::to_text(*claude->find("argv")), R"(["auth","login"])");
    EXPECT_EQ(json::to_text(*codex_login->find("argv")), R"(["login"])");
    EXPECT_EQ(*claude->find("stdinNull"), json::Value(true));
    EXPECT_EQ(*codex_login->find("stdinNull"), json::Value(true));
    if (other_profile) {
      // The environment is built the same way in both rounds, and the default profile's round logs
      // no home at all. These paths therefore come from the active profile.
      EXPECT_EQ(*claude->find("configDir"), json::Value(machine.profile_home("claude").string()));
      EXPECT_EQ(*codex_login->find("codexHome"),
                json::Value(machine.profile_home("codex").string()));
    } else {
      EXPECT_EQ(*claude->find("configDir"), json::Value());
      EXPECT_EQ(*codex_login->find("codexHome"), json::Value());
    }
    // Must be checked before the gate opens, since the logins may end at any moment after that.
    EXPECT_TRUE(running(pid_of(*claude)));
    EXPECT_TRUE(running(pid_of(*codex_login)));
    testing::put(gate, "");
    // Checked while the program is still open, so the logins are gone through its own doing and
    // not because it exited.
    EXPECT_TRUE(testing::wait_process_gone(pid_of(*claude)));
    EXPECT_TRUE(testing::wait_process_gone(pid_of(*codex_login)));
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
}

TEST(AgentSetupStatus, BothFakesThroughTheProgramWithTheNullDeviceAsInput) {
  BareMachine machine;
  testing::FakeCodex codex;
  const fs::path claude_log = machine.tools.root() / "claude.log";
  Env env = codex.env();
  env["VELKA_CLAUDE_PATH"] = (kFakes / "claude").string();
  env["FAKE_CLAUDE_LOG"] = claude_log.string();
  testing::HeadlessVelka velka(machine.env(env), {}, machine.program.program());
  const std::string both_in = R"({"codex":{"installed":true,"logged_in":true},)"
                              R"("claude":{"installed":true,"logged_in":true}})";
  // Each probe has the program's own 8 s; a machine loaded enough that a
  // node start takes longer gets "not logged in", and is asked again.
  std::string reply = velka.call("agent_setup_status").ok_text();
  // Asks at most three times in all and stops at the first full answer; a lasting failure still
  // reaches the comparison below.
  for (int again = 0; again < 2 && reply != both_in; ++again) {
    reply = velka.call("agent_setup_status").ok_text();
  }
  EXPECT_EQ(reply, both_in);
  // The reply alone would not show which commands were run. The logs confirm the arguments and
  // that neither probe inherits an input it could wait on.
  auto claude = wait_logged(claude_log, "auth", "status");
  auto codex_status = wait_logged(codex.dir() / "starts.log", "login", "status");
  ASSERT_TRUE(claude && codex_status);
  EXPECT_EQ(json::to_text(*claude->find("argv")), R"(["auth","status","--json"])");
  EXPECT_EQ(*claude->find("stdinNull"), json::Value(true));
  EXPECT_EQ(*codex_status->find("stdinNull"), json::Value(true));
}

// The status probes on their own, with a short time limit.
struct ProbeRig {
  ProbeRig() : app(testing::make_recording_app(std::make_shared<testing::RecordedEvents>())) {}
  // The limit is generous for the answering programs (a node start on a busy
  // machine) and short where the program is meant to hang.
  records::AgentStatus probe(const char* agent,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return agents::read_agent_setup_status(*app, agent, {limit, std::chrono::milliseconds(10)},
                                           folders);
  }
  BareMachine machine;
  // Both folders lie below the test's own tools folder and are not created, so no bundled Claude
  // Code can be found there. The last probe of ClaudeStatusAnswers depends on this to see the
  // agent as missing.
  platform::BridgeFolders folders{machine.tools.root() / "no-resources",
                                  machine.tools.root() / "no-tree" / "src"};
  std::unique_ptr<shell::App> app;
};

TEST(ReadAgentSetupStatus, ClaudeStatusAnswers) {
  ProbeRig rig;
  const fs::path log = rig.machine.tools.root() / "claude.log";
  // The probe runs inside the test process, not in a started program, so the variables have to
  // change in this process's own environment.
  testing::ScopedEnv env(rig.machine.env(
      {{"VELKA_CLAUDE_PATH", (kFakes / "claude").string()}, {"FAKE_CLAUDE_LOG", log.string()}}));
  struct Row {
    const char* status;
    std::optional<std::string> api_key;
    bool logged_in;
    bool started;
  } rows[] = {
      {"in", std::nullopt, true, true},
      {"out", std::nullopt, false, true},
      {"text", std::nullopt, false, true},  // not JSON
      {"fail", std::nullopt, false, true},  // {"loggedIn":true} with exit code 1
      {"out", "sk-test", true, false},      // the key counts, nothing runs
      {"out", "", false, true},             // an empty key counts as none
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.status) + (row.api_key ? " key " + *row.api_key : ""));
    // Removed before each row, so that the file's existence afterwards tells whether this row
    // started the fake. Removing a file that is not there is no error, which the first row and the
    // one after the key row need.
    fs::remove(log);
    env.set("FAKE_CLAUDE_STATUS", row.status);
    env.set("ANTHROPIC_API_KEY", row.api_key);
    records::AgentStatus status = rig.probe("claude");
    // Installed in every row: a failing or unreadable status only costs the login, not the
    // installation.
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.logged_in, row.logged_in);
    EXPECT_EQ(fs::exists(log), row.started);
  }
  // With no program to find, the key that was enough in the table above no longer counts as a
  // login.
  env.set("VELKA_CLAUDE_PATH", std::nullopt);
  env.set("ANTHROPIC_API_KEY", "sk-test");
  records::AgentStatus missing = rig.probe("claude");
  EXPECT_FALSE(missing.installed);
  EXPECT_FALSE(missing.logged_in);
}

TEST(ReadAgentSetupStatus, CodexStatusLineOnStandardErrorAndExitCode) {
  ProbeRig rig;
  testing::FakeCodex codex;
  Env changes = codex.env();
  testing::ScopedEnv env(rig.machine.env(changes));
  records::AgentStatus in = rig.probe("codex");
  EXPECT_TRUE(in.installed && in.logged_in);
  // Only this variable changes between the two probes, so the second shows that a logged-out Codex
  // still counts as installed.
  env.set("FAKE_CODEX_LOGIN_STATUS", "out");
  records::AgentStatus out = rig.probe("codex");
  EXPECT_TRUE(out.installed);
  EXPECT_FALSE(out.logged_in);
}

TEST(ReadAgentSetupStatus, HangingStatusIsKilledAndGone) {
  ProbeRig rig;
  const fs::path log = rig.machine.tools.root() / "claude.log";
  testing::ScopedEnv env(rig.machine.env({{"VELKA_CLAUDE_PATH", (kFakes / "claude").string()},
                                          {"FAKE_CLAUDE_LOG", log.string()},
                                          {"FAKE_CLAUDE_STATUS", "hang"}}));
  // The fake logs its start before it hangs. A limit that ends the node
  // start before that (a busy machine) leaves no process id to check: the
  // next try doubles the limit.
  for (auto limit = std::chrono::milliseconds(3000); limit <= std::chrono::seconds(24);
       limit *= 2) {
    // At most four rounds run, with limits of 3, 6, 12 and 24 seconds.
    SCOPED_TRACE(std::to_string(limit.count()) + " ms");
    fs::remove(log);
    const auto started_at = std::chrono::steady_clock::now();
    records::AgentStatus status = rig.probe("claude", limit);
    // The 7 seconds on top leave room for ending the process on a busy machine: the first round
    // must return in under 10 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, limit + std::chrono::seconds(7));
    EXPECT_TRUE(status.installed);
    EXPECT_FALSE(status.logged_in);
    // One look is enough: the probe has returned, so the start is either logged by now or was cut
    // off before it.
    auto started = wait_logged(log, "auth", "status", std::chrono::milliseconds(0));
    if (!started) continue;
    // Checks without waiting, because the hanging process must already be gone when the probe
    // returns.
    EXPECT_TRUE(testing::process_gone(pid_of(*started)));
    // The first round with a logged start decides the test; only when all rounds lack one does the
    // loop run out into the failure below.
    return;
  }
  ADD_FAILURE() << "the hanging status command never got to log its start";
}

TEST(AgentInitialize, OneRunAtATimeAndAThrowingChecklistClearsTheFlag) {
  auto app = testing::make_recording_app(std::make_shared<testing::RecordedEvents>());
  // `entered` proves that the first run is inside its checklist, and `release` keeps it there
  // while the second call is made.
  std::latch entered(1), release(1);
  auto first = std::async(std::launch::async, [&] {
    return agents::agent_initialize(*app, [&](shell::App&) {
      entered.count_down();
      release.wait();
      return std::vector<records::CheckItem>{{"Claude Code", true, "2.0.0"}};
    });
  });
  // Without this wait the second call could come first and run its own checklist.
  entered.wait();
  bool second_ran = false;
  auto second = agents::agent_initialize(*app, [&](shell::App&) {
    second_ran = true;
    return std::vector<records::CheckItem>{};
  });
  // EXPECT, not ASSERT, until `release` is counted down: an early return would destroy `first`,
  // whose destructor waits for a thread that is still blocked.
  EXPECT_EQ(second.error(), "Die Initialisierung läuft bereits.");
  EXPECT_FALSE(second_ran);
  // Has to come before first.get(), which would otherwise wait forever.
  release.count_down();
  auto first_items = first.get();
  ASSERT_TRUE(first_items);
  EXPECT_EQ(json::to_text(*first_items),
            R"([{"name":"Claude Code","ready":true,"message":"2.0.0"}])");

  // The exception must come back as an error result and not leave agent_initialize.
  auto thrown = agents::agent_initialize(*app, [](shell::App&) -> std::vector<records::CheckItem> {
    throw std::runtime_error("kaputt");
  });
  ASSERT_FALSE(thrown);
  // Only the two ends of the message are compared; the part between them is left open.
  EXPECT_TRUE(thrown.error().starts_with("task ")) << thrown.error();
  EXPECT_TRUE(thrown.error().ends_with(R"( panicked with message "kaputt")")) << thrown.error();
  // If the throwing run had left the flag set, this call would be refused like the second one.
  auto third = agents::agent_initialize(*app, [](shell::App&) {
    return std::vector<records::CheckItem>{{"Weckwort", true, "ok"}};
  });
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size(), 1u);
}

TEST(CheckOutputReader, CapsDecodesAndTrims) {
  platform::init_process_globals();  // the writer may meet a closed pipe
  // The first row shows that the cap comes before the trim: of 2 spaces and 99,998 letters the
  // first 65,536 bytes are kept, and without the 2 spaces 65,534 letters remain. Trimming first
  // would leave 65,536. In the second row each stray byte becomes one U+FFFD, and only the outer
  // line breaks go. The third ends in U+3000, so white space beyond ASCII is trimmed too.
  struct Row {
    const char* name;
    std::string written;
    std::string expected;
  } rows[] = {
      {"the first 65,536 of 100,000 bytes", "  " + std::string(99998, 'a'),
       std::string(65534, 'a')},
      {"invalid UTF-8 becomes U+FFFD", "\n\xff ok \xc3\n", "\xef\xbf\xbd ok \xef\xbf\xbd"},
      {"white space alone", " \t\r\n\xe3\x80\x80 ", ""},
      {"nothing", "", ""},
  };
  for (const Row& row : rows) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writes from a second thread because 100,000 bytes exceed a pipe's usual 64 KiB buffer; on
    // one thread the write would block before the reader starts. Closing the write end gives the
    // reader its end of input.
    std::thread writer([fd = fds[1], &row] {
      std::string_view rest = row.written;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        // A write can also fail because the reader has stopped at its cap and closed its end; the
        // rest is then dropped.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    std::string text = agents::check_output_reader(platform::UniqueFd(fds[0]));
    // The thread refers to `row` and must end before the loop moves on; destroying a std::thread
    // that is not joined would end the test program.
    writer.join();
    EXPECT_EQ(text, row.expected) << row.name;
  }
}

}  // namespace
}  // namespace velka
