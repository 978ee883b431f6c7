// Switching the profile: the refusals in their order, and the restart that
// follows a switch: the same process, its input kept, the old run's children,
// descriptors and signal settings gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/fake_codex.hpp"
#include "support/headless_velka.hpp"
#include "support/program_children.hpp"
#include "support/program_copy.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::children_of;
using testing::FakeCodex;
using testing::HeadlessVelka;
using testing::TempHome;

// The profile the tests save and switch to. The table of refusals uses the same id with its last
// digit raised from 7 to 8: well formed, but not saved.
constexpr const char* kProfile = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The fake's variables are laid over those of the home, so where both set a name the fake's value
// counts.
std::map<std::string, std::optional<std::string>> env_of(const TempHome& home,
                                                         const FakeCodex& codex) {
  auto env = home.env();
  for (const auto& [name, value] : codex.env()) env[name] = value;
  env["VELKA_TEST_HOOKS"] = "1";
  return env;
}

json::Value id_args(std::string_view id) {
  return json::Value::object({{"id", std::string(id)}});
}

// Abbreviation and icon are sent as default JSON values rather than left out, so the object has
// all four keys on each save.
json::Value save_args(std::string_view id, std::string_view name) {
  return json::Value::object({{"id", std::string(id)},
                              {"name", std::string(name)},
                              {"abbreviation", json::Value()},
                              {"icon", json::Value()}});
}

bool codex_notification(const json::Value& line, std::string_view method) {
  const json::Value* payload = line.find("payload");
  return line.find("event") && *line.find("event") == json::Value("velka://codex") && payload &&
         payload->find("method") && *payload->find("method") == json::Value(std::string(method));
}

// Text that does not parse gives a default JSON value instead of an empty optional, so callers can
// go straight on to find.
json::Value file_json(const fs::path& path) {
  return json::parse(testing::slurp(path)).value_or(json::Value());
}

// Waits until the fake app server has been started `n` times and the last
// one got its handshake.
bool wait_codex_started(const FakeCodex& codex, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + testing::kProgramWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Counted afresh on each round, because received() is walked from its beginning every time.
    std::size_t handshakes = 0;
    for (const auto& line : codex.received()) {
      handshakes += line.find("\"method\":\"initialized\"") != std::string::npos;
    }
    // Both counts run over all starts so far: after a restart the caller asks for 2, the first
    // run's start and handshake included. A server that was started but not yet greeted is not
    // enough.
    if (codex.starts().size() >= n && handshakes >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// What a process holds open, by kind: a file by its name, anything else by
// its type ("pipe", "socket", "anon_inode:[eventfd]").
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> kinds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor can be closed between the listing and this read. The error code keeps that from
    // throwing; the entry then goes into the list as an empty string.
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    // The number behind the colon is different for each pipe or socket, so "pipe:[4711]" becomes
    // "pipe". Without the cut, lists taken before and after a restart could never match.
    // "anon_inode:[pidfd]" stays whole, and busy_with counts on that spelling.
    if (target.rfind("pipe:", 0) == 0 || target.rfind("socket:", 0) == 0) {
      target = target.substr(0, target.find(':'));
    } else if (!target.empty() && target[0] == '/') {
      target = fs::path(target).filename().string();
    }
    kinds.push_back(target);
  }
  // Sorting drops the order of the descriptor numbers: two lists are equal when they hold the same
  // kinds equally often, whatever number each one has.
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

// Gives the whole line that starts with `name`, so callers pass the colon too, as in "SigBlk:".
// The result is empty when the file cannot be read or has no such line.
std::string status_line(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return line;
  }
  return "";
}

// What keeps the program from holding still, "" for nothing: what is left of
// its start; a handle of an ended child still open (one pidfd per living
// child).
std::string busy_with(pid_t pid, const std::vector<std::string>& open) {
  if (std::string left = testing::start_run_left(pid); !left.empty()) return left;
  const std::size_t living = children_of(pid).size();
  auto handles =
      static_cast<std::size_t>(std::count(open.begin(), open.end(), "anon_inode:[pidfd]"));
  // Too few handles count as busy just like too many. With three handles and two children the
  // answer is "3 process handles for 2 children", which ends up in the failure text of
  // quiet_descriptors.
  if (handles != living) {
    return std::to_string(handles) + " process handles for " + std::to_string(living) + " children";
  }
  return "";
}

// The program's descriptors once it holds still: nothing keeps it busy and
// the descriptors are the same in ten looks in a row (a start-up task may be
// between opening a pipe and starting its child). Fails with what it last saw
// when that does not come.
std::vector<std::string> quiet_descriptors(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + testing::kProgramWait;
  std::vector<std::string> last;
  std::string busy = "no look yet";
  // `same` counts looks that equal the one before. The first look has only the empty list to
  // compare with, so a steady program needs eleven looks, with 20 ms after each.
  for (int same = 0; same < 10;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // This failure does not end the test; the last list is still returned, and the caller's own
      // comparison runs on it.
      ADD_FAILURE() << "the program does not hold still: "
                    << (busy.empty() ? "its descriptors change" : busy);
      break;
    }
    auto now = descriptors_of(pid);
    busy = busy_with(pid, now);
    // Compared before `last` is replaced in the next step. One change or one busy look sets the
    // count back to 0, so the ten must come without a gap.
    same = busy.empty() && now == last ? same + 1 : 0;
    last = std::move(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return last;
}

// The obstacles are all set up first and then cleared one at a time: the running turn, then the
// open window, then the ids. Each error seen therefore shows which check comes before the others.
TEST(ProfileSwitch, RefusalsInTheirOrderChangeNothing) {
  TempHome home;
  // The app server reports a running turn and asks for an approval; the
  // answer to that approval completes the turn.
  FakeCodex codex(*json::parse(R"({
    "onInitialized":[
      {"send":{"method":"turn/started","params":{"threadId":"t1","turn":{"id":"u1"}}}},
      {"send":{"id":9,"method":"item/commandExecution/requestApproval","params":{"threadId":"t1","turnId":"u1"}}}],
    "rules":[{"response":9,"actions":[
      {"send":{"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1","status":"completed"}}}}]}]
  })"));
  HeadlessVelka velka(env_of(home, codex));
  // The approval is passed on after the turn's start, and only then can it be answered.
  ASSERT_TRUE(velka.wait_for([](const json::Value& v) {
    return codex_notification(v, "item/commandExecution/requestApproval");
  })) << velka.stderr_text();
  ASSERT_EQ(velka.call("velka_profile_save", save_args(kProfile, "Arbeit")).ok_text(),
            json::quote(kProfile));
  // Saving accepts "abc" as an id. The later "Ungültige Profil-ID." is thus given for a profile
  // that was saved, not for an unknown one.
  ASSERT_EQ(velka.call("velka_profile_save", save_args("abc", "Kaputt")).ok_text(), R"("abc")");
  // Taken after both saves, as the bytes the file must still have after each refusal in the table.
  const std::string before = testing::slurp(home.app_dir() / "profiles.json");
  // The window is opened while the turn still runs, so the next switch meets both obstacles and
  // must name the turn.
  ASSERT_TRUE(velka
                  .test(json::Value::object(
                      {{"test", "open_webview"}, {"window", "mcp-setup"}, {"label", "mcp-setup"}}))
                  .is_object());

  EXPECT_EQ(velka.call("velka_profile_switch", id_args(kProfile)).error(),
            "Bitte die laufende Aufgabe beenden, bevor du das Profil wechselst.");
  // Request id 9 is the one the fake sent with its approval. The answer to it triggers the fake's
  // rule, which sends turn/completed and so clears the first obstacle.
  ASSERT_EQ(
      velka
          .call("codex_approval_reply",
                json::Value::object({{"threadId", "t1"}, {"requestId", 9}, {"decision", "accept"}}))
          .ok_text(),
      "null");
  ASSERT_TRUE(
      velka.wait_for([](const json::Value& v) { return codex_notification(v, "turn/completed"); }));
  EXPECT_EQ(velka.call("velka_profile_switch", id_args(kProfile)).error(),
            "Bitte zuerst das MCP-Fenster schließen.");
  // Reports the window as destroyed, which leaves only the id itself to be refused in the rows
  // below.
  velka.test(json::Value::object({{"test", "destroyed"}, {"window", "mcp-setup"}}));

  struct Row {
    const char* cmd;
    const char* id;
    const char* error;
  } rows[] = {
      {"velka_profile_switch", "7c9e6679-7425-40de-944b-e07fc1f90ae8", "Profil nicht gefunden."},
      {"velka_profile_switch", "abc", "Ungültige Profil-ID."},
      {"velka_profile_default", "abc", "Ungültige Profil-ID."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(velka.call(row.cmd, id_args(row.id)).error(), row.error) << row.cmd << " " << row.id;
    EXPECT_EQ(testing::slurp(home.app_dir() / "profiles.json"), before) << row.cmd << " " << row.id;
  }
  // The starts are counted after the program has ended, so a late restart could not slip past the
  // count.
  EXPECT_EQ(velka.close_and_wait().code, 0);
  EXPECT_EQ(codex.starts().size(), 1u) << "no restart after a refusal";
}

TEST(ProfileSwitch, RestartsTheSameProcessInTheChosenProfile) {
  TempHome home;
  FakeCodex codex;
  HeadlessVelka velka(env_of(home, codex));
  ASSERT_EQ(velka.call("velka_profile_save", save_args(kProfile, "Arbeit")).ok_text(),
            json::quote(kProfile));
  ASSERT_TRUE(wait_codex_started(codex, 1));
  const pid_t pid = velka.pid();
  // Noted now, because the check after the restart needs the process id of the first server, not
  // of its successor.
  const int old_server = static_cast<int>(*codex.starts().at(0).find("pid")->get_i64());
  // The baseline is taken only after the handshake and once the program is quiet; a half-finished
  // start would give a list the second run cannot match.
  const auto fresh_descriptors = quiet_descriptors(pid);
  const std::string fresh_blocked = status_line(pid, "SigBlk:");
  const std::string fresh_ignored = status_line(pid, "SigIgn:");

  ASSERT_EQ(velka.call("velka_profile_switch", id_args(kProfile)).ok_text(), "null");
  const fs::path file = home.app_dir() / "profiles.json";
  EXPECT_EQ(*file_json(file).find("active"), json::Value(kProfile));
  EXPECT_EQ(*file_json(file).find("launchRequested"), json::Value(true));
  // The file already names the new profile, while the running program still answers with the one
  // it was started in. The two differ until the restart.
  auto before = json::parse(velka.call("velka_profiles").ok_text());
  ASSERT_TRUE(before);
  EXPECT_EQ(*before->find("active"), json::Value("default"));
  // A save before the restart keeps the switch's choice in the file.
  ASSERT_EQ(
      velka.call("velka_profile_save", save_args("9b2f6e7c-2a1d-4c1e-8f00-1a2b3c4d5e6f", "Zwei"))
              .find("ok") != nullptr,
      true);
  EXPECT_EQ(*file_json(file).find("active"), json::Value(kProfile));
  EXPECT_EQ(*file_json(file).find("launchRequested"), json::Value(true));

  // Calls go on through the restart, three at a time; none may be lost.
  json::Value after;
  // Ids are given out here, 1000 to 1002 in the first round and 1003 to 1005 in the next, so each
  // reply can be matched to its own call.
  int next = 1000;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int first = next;
    for (int i = 0; i < 3; ++i) {
      velka.send_line(R"({"id":)" + std::to_string(next++) +
                      R"(,"cmd":"velka_profiles","args":{}})");
    }
    // Every id of the round is waited for before the next round is sent. A call swallowed by the
    // restart shows up as the id without an answer.
    for (int id = first; id < next; ++id) {
      auto reply = velka.wait_for(
          [id](const json::Value& v) { return v.find("id") && *v.find("id") == json::Value(id); });
      ASSERT_TRUE(reply) << "call " << id << " got no answer\n" << velka.stderr_text();
      after = *reply->find("ok");
    }
    // `after` holds the round's last reply. The loop ends once that one names the new profile;
    // earlier replies of the round may still come from the old run. If the time runs out, the
    // check below the loop fails.
    if (*after.find("active") == json::Value(kProfile)) break;
  }
  EXPECT_EQ(*after.find("active"), json::Value(kProfile));
  // The new run has used up the request: the flag the switch set to true is false again.
  EXPECT_EQ(*after.find("launchRequested"), json::Value(false));
  EXPECT_EQ(velka.pid(), pid);
  EXPECT_TRUE(fs::exists(home.app_dir() / "profiles" / kProfile / "profile-context.json"));

  // The second handshake has to be in before the descriptors are compared, so that both lists
  // describe a program with its app server connected.
  ASSERT_TRUE(wait_codex_started(codex, 2));
  EXPECT_TRUE(testing::wait_process_gone(old_server)) << "the old app server is ended and reaped";
  EXPECT_EQ(quiet_descriptors(pid), fresh_descriptors);
  for (const auto& child : children_of(pid)) {
    // The text from the first colon on is the state; Z is the kernel's letter for a child that has
    // ended but was not waited for.
    EXPECT_NE(child.substr(child.find(':')), ":Z") << "a child of the old run is left: " << child;
  }
  // Blocked and ignored signals are kept across an exec, so a run that changed them would pass
  // them on to the next unless they are put back.
  EXPECT_EQ(status_line(pid, "SigBlk:"), fresh_blocked);
  EXPECT_EQ(status_line(pid, "SigIgn:"), fresh_ignored);
  EXPECT_EQ(velka.stderr_text().find("Neustart fehlgeschlagen"), std::string::npos);
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(ProfileSwitch, ActiveProfileRestartsAndTheStartProfileHoldsAfterwards) {
  TempHome home;
  FakeCodex codex;
  {
    HeadlessVelka velka(env_of(home, codex));
    ASSERT_EQ(velka.call("velka_profile_save", save_args(kProfile, "Arbeit")).ok_text(),
              json::quote(kProfile));
    // Sets the profile for later starts only. The running program stays in "default", which is why
    // the switch below aims at the active profile.
    ASSERT_EQ(velka.call("velka_profile_default", id_args(kProfile)).ok_text(), "null");
    // The first start must be complete here, otherwise the wait for two starts would not prove a
    // restart.
    ASSERT_TRUE(wait_codex_started(codex, 1));
    // The active profile: restarted all the same, and it opens once more.
    ASSERT_EQ(velka.call("velka_profile_switch", id_args("default")).ok_text(), "null");
    ASSERT_TRUE(wait_codex_started(codex, 2));
    auto reply = json::parse(velka.call("velka_profiles").ok_text());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->find("active"), json::Value("default"));
    EXPECT_EQ(*reply->find("launchRequested"), json::Value(false));
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
  // The first program has ended with its block, so this one starts alone on the same home. No
  // switch is pending, and the start profile decides: kProfile, although "default" was active
  // last.
  HeadlessVelka fresh(env_of(home, codex));
  auto reply = json::parse(fresh.call("velka_profiles").ok_text());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->find("active"), json::Value(kProfile));
  EXPECT_EQ(fresh.close_and_wait().code, 0);
}

TEST(ProfileSwitch, FailedRestartEndsWithItsMessage) {
  TempHome home;
  // A copy, because the test deletes the program file while it runs.
  testing::ProgramCopy copy({});
  HeadlessVelka velka(home.env(), {}, copy.program());
  ASSERT_EQ(velka.call("velka_profile_switch", id_args("default")).ok_text(), "null");
  // The running process goes on without its file, but the restart has nothing left to execute:
  // error 2, "No such file or directory", as the message says.
  fs::remove(copy.program());
  auto deadline = std::chrono::steady_clock::now() + testing::kProgramWait;
  // The message is awaited before closing; a close sent too early could end the program before it
  // has tried to restart.
  while (velka.stderr_text().find("Neustart fehlgeschlagen") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto status = velka.close_and_wait();
  EXPECT_EQ(status.code, 101);
  EXPECT_NE(velka.stderr_text().find("Velka: Neustart fehlgeschlagen: No such file or directory "
                                     "(os error 2)\n"),
            std::string::npos)
      << velka.stderr_text();
}

}  // namespace
}  // namespace velka
