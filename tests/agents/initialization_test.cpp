// The set-up checklist: one check program run to its end or its limit, and
// the ten checks against a resource folder of the test's own, whose node is
// the stand-in of tests/fakes (it logs its starts and acts as told), with the
// Codex and Claude Code fakes and the stand-in speech library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "agents/initialization.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "support/fake_codex.hpp"
#include "support/fake_credentials.hpp"
#include "support/headless_velka.hpp"
#include "support/program_copy.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_states.hpp"
#include "support/temp_home.hpp"
#include "support/wake_engine.hpp"

namespace velka::agents {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kFakesDir = fs::path(VELKA_SOURCE_DIR) / "tests" / "fakes";
const std::string kTimedOut = "Starttest hat nicht rechtzeitig geantwortet.";
// A distinctive value, so that the tests can search the item messages for it and show that the key
// does not leak into them.
constexpr std::string_view kOrxKey = "sk-orx-nur-im-kopf-4242";

// Covers signals too: the tests expect -9 for a program killed by SIGKILL and -1 for one ended by
// SIGHUP, while a normal exit gives its own code.
std::string exit_text(int code) {
  return "Starttest fehlgeschlagen (Exitcode " + std::to_string(code) +
         "). Bitte Velka vollständig installieren.";
}

// Sets the arguments alone; working folder and variables keep their defaults.
CheckCommand shell_command(std::string script) {
  return {.argv = {"/bin/sh", "-c", script}};
}

// Gives -1 for an empty text, which the caller's check for a positive pid then rejects. stoi stops
// at the line break that echo wrote after the number.
int pid_in(const fs::path& file) {
  std::string text = testing::slurp(file);
  return text.empty() ? -1 : std::stoi(text);
}

TEST(RunCheckProcess, ExitCodesOutputAndMessages) {
  testing::TempHome dir;
  struct Row {
    const char* name;
    CheckCommand command;
    // A plain string means success, fail() an error with that text. On a failed exit a JSON
    // "message" replaces the exit text if it is a string; the number 5 falls back to it. The byte
    // \377 is not valid UTF-8 and becomes the three bytes of U+FFFD. That literal is split before
    // "b" because the letter would otherwise be read as part of the hex escape.
    Result<std::string> expected;
  } rows[] = {
      {"output trimmed", shell_command("printf '  ok \\n'"), std::string("ok")},
      {"invalid UTF-8 replaced", shell_command("printf 'a\\377b'"),
       std::string("a\xef\xbf\xbd"
                   "b")},
      {"JSON message on failure", shell_command(R"(printf '{"message":"Engine fehlt"}\n'; exit 3)"),
       fail("Engine fehlt")},
      {"plain text on failure", shell_command("echo kaputt; exit 3"), fail(exit_text(3))},
      {"a message that is no text", shell_command(R"(echo '{"message":5}'; exit 2)"),
       fail(exit_text(2))},
      {"killed by SIGKILL", shell_command("kill -9 $$"), fail(exit_text(-9))},
      {"ended by SIGHUP is -1", shell_command("kill -HUP $$"), fail(exit_text(-1))},
      {"input is empty, errors are dropped", shell_command("cat; echo fehler >&2; echo fertig"),
       std::string("fertig")},
      {"working folder and variables",
       {.argv = {"/bin/sh", "-c", "pwd; printf %s \"$CHECK_VALUE\""},
        .cwd = dir.root().string(),
        .env = {{"CHECK_VALUE", "gesetzt"}}},
       std::string(fs::canonical(dir.root()).string() + "\ngesetzt")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_check_process(row.command, std::chrono::seconds(20)), row.expected);
  }
  // An absolute path that does not exist, so the start itself fails. That gets a message of its
  // own instead of an exit code.
  auto missing = run_check_process({.argv = {(dir.root() / "kein-programm").string()}},
                                   std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Programm konnte nicht starten: No such file or directory (os error 2)");
}

// A program that never ends, and one that ends but leaves a process holding
// its output: both answer at their limit, and nothing of their group is left.
TEST(RunCheckProcess, TheLimitCoversTheProgramAndItsOutput) {
  testing::TempHome dir;
  // The first file gets the sleeper's pid, the second the shell's; both are checked after the
  // limit.
  const fs::path first = dir.root() / "first.pid";
  const fs::path second = dir.root() / "second.pid";
  // In the first script the shell waits for its child. In the second it prints and exits with 0,
  // but the sleeper inherited its output, which therefore stays open; the result must be the
  // timeout and not "fertig".
  struct Row {
    const char* name;
    std::string script;
  } rows[] = {
      {"hangs with a child",
       "sleep 600 & echo $! > '" + first.string() + "'; echo $$ > '" + second.string() + "'; wait"},
      {"exits, a sleeper holds the output", "sleep 600 & echo $! > '" + first.string() +
                                                "'; echo $$ > '" + second.string() +
                                                "'; echo fertig; exit 0"},
  };
  const auto limit = std::chrono::seconds(3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Pids left from the previous row would pass the checks below without this row having started
    // anything.
    fs::remove(first);
    fs::remove(second);
    const auto started = Clock::now();
    auto result = run_check_process(shell_command(row.script), limit);
    // The extra five seconds leave room for killing and collecting; eight in all is still far
    // below the sleeper's 600.
    EXPECT_LT(Clock::now() - started, limit + std::chrono::seconds(5));
    EXPECT_EQ(result, fail(kTimedOut));
    // Guards the next two checks: with -1 from a missing pid they would not be about a real
    // process.
    ASSERT_GT(pid_in(first), 0) << "the shell never got to start its sleeper";
    EXPECT_TRUE(testing::wait_process_gone(pid_in(first)));
    EXPECT_TRUE(testing::wait_process_gone(pid_in(second)));
  }
}

// The first check's script with node in the source tree's bridge folder, as
// scripts/setup installs it.
TEST(RunCheckProcess, TheRuntimeScriptLoadsTheBridgePackages) {
  // Uses the real node from PATH. A module given with -e resolves its packages from the working
  // folder, so cwd has to be the bridge folder for its node_modules to be found.
  auto out = run_check_process(
      {.argv = {"node", "--input-type=module", "-e", std::string(kRuntimeCheckScript)},
       .cwd = (fs::path(VELKA_SOURCE_DIR) / "bridge").string()},
      std::chrono::seconds(60));
  EXPECT_EQ(out, std::string("Laufzeit und SDKs gestartet."));
}

// The starts the stand-in node logged, in order.
std::vector<json::Value> node_starts(const fs::path& log) {
  std::vector<json::Value> lines;
  std::istringstream in(testing::slurp(log));
  for (std::string line; std::getline(in, line);) {
    // Lines that do not parse are dropped, so a log still being written, or an empty one, gives
    // fewer entries and no error.
    if (auto value = json::parse(line)) lines.push_back(std::move(*value));
  }
  return lines;
}

std::string text_of(const json::Value& value) {
  return json::to_text(value);
}

// A resource folder with the stand-in node, the bridge folder (Claude bridge,
// node_modules, the real harness bridge and diagnostics script) and the
// stand-in speech library; a machine whose PATH holds only node.
struct ChecklistRig {
  // Members are set in the order they are declared, so `events` exists when the app is built from
  // it, and the paths under `tools` are ready for the body. Moving those fields would break this.
  ChecklistRig() : app(testing::make_recording_app(events)) {
    fs::create_directories(bin);
    fs::create_symlink(node_path(), bin / "node");
    fs::create_directories(resources / "node");
    fs::copy_file(kFakesDir / "node", resources / "node" / "node");
    // Sets the mode outright, so that the copy can be run whatever mode the source file has.
    fs::permissions(resources / "node" / "node", fs::perms(0755));
    fs::create_directories(bridge / "node_modules");
    testing::put(bridge / "claude.mjs", "// stand-in\n");
    const fs::path source_bridge = fs::path(VELKA_SOURCE_DIR) / "bridge";
    fs::copy_file(source_bridge / "harness.mjs", bridge / "harness.mjs");
    fs::copy_file(source_bridge / "orx-diagnostics.mjs", bridge / "orx-diagnostics.mjs");
    fs::create_directories(resources / "wake" / "bin");
    fs::create_directories(resources / "wake" / "model");
    fs::copy_file(testing::fake_wake_library(), resources / "wake" / "bin" / "libvosk.so");
    testing::manage_stand_in_states(*app);
  }

  // Asks node itself, as process.execPath is the full path of the running binary whatever PATH led
  // to. It falls back to a fixed path if node cannot be run. The constructor calls it, so a rig
  // has to be built before a test puts its own PATH in force.
  static fs::path node_path() {
    auto found = platform::run_child({.argv = {"node", "-p", "process.execPath"}}, "",
                                     std::chrono::seconds(30));
    std::string text = found ? found->out : "/usr/bin/node\n";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e = home.env();
    e["PATH"] = bin.string();
    // Unsets variables that could let the developer's own set-up into the checks. The rig's own
    // engine path is set after the loop, which clears that name as well. Tests add their values to
    // the returned map.
    for (const char* name :
         {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "LOCALAPPDATA", "VELKA_CODEX_PATH",
          "VELKA_CLAUDE_PATH", "VELKA_DSH_BIN", "OPENAI_API_KEY", "VELKA_ORX_URL", "TMPDIR"}) {
      e[name] = std::nullopt;
    }
    e["FAKE_NODE_LOG"] = log.string();
    e["FAKE_NODE_PLAN"] = plan.string();
    e["VELKA_DSH_BIN"] = (fs::path(VELKA_SOURCE_DIR) / "bridge/engine/lib/bin.js").string();
    return e;
  }

  // The path stays the same, so a test can rewrite the plan between two runs without touching the
  // environment.
  void act(const std::string& plan_json) const { testing::put(plan, plan_json); }

  // The runtime check gets `runtime_limit`, the others a minute.
  std::vector<records::CheckItem> run(
      std::chrono::milliseconds runtime_limit = std::chrono::seconds(60)) {
    const auto minute = std::chrono::seconds(60);
    // The second folder does not exist, so whatever the checks find must come from the rig's
    // resources. The settings hold a plain pointer to the credentials, which works because the rig
    // outlives the call.
    ChecklistSettings settings{.folders = {resources, tools.root() / "no-tree" / "src"},
                               .credentials = &credentials,
                               .runtime_limit = runtime_limit,
                               .claude_limit = minute,
                               .harness_limit = minute,
                               .diagnostics_limit = minute};
    return run_initialization_checks(*app, settings);
  }

  // Two separate folders: `home` supplies the environment's home, while `tools` holds the machine
  // and resource parts, the log and the plan.
  testing::TempHome home;
  testing::TempHome tools;
  fs::path bin = tools.root() / "bin";
  fs::path resources = tools.root() / "resources";
  fs::path bridge = resources / "bridge";
  fs::path log = tools.root() / "node.log";
  fs::path plan = tools.root() / "plan.json";
  testing::FakeCredentials credentials;
  // Has to stay above `app`, whose initialiser takes it.
  std::shared_ptr<testing::RecordedEvents> events = std::make_shared<testing::RecordedEvents>();
  std::unique_ptr<shell::App> app;
};

// Scripts one rule: a thread/list request is answered with the given reply. The tests vary just
// the shape of "data" in it.
json::Value codex_script(const json::Value& thread_list_reply) {
  return json::Value::object(
      {{"rules", json::Value::array({json::Value::object(
                     {{"method", json::Value("thread/list")},
                      {"actions", json::Value::array({json::Value::object(
                                      {{"reply", thread_list_reply}})})}})})}});
}

// Every check program as told: the ten items in order, each announced
// before it ran, and each program started with its arguments.
TEST(InitializationChecklist, EveryFakeReadyWithAKey) {
  ChecklistRig rig;
  testing::FakeCodex codex(codex_script(json::Value::object({{"data", json::Value::array({})}})));
  auto env = rig.env();
  // Applied after the rig's map, so that the fake's settings replace what the rig cleared. The
  // scope is opened last, once the map is complete.
  for (auto& [name, value] : codex.env()) env[name] = value;
  env["VELKA_CLAUDE_PATH"] = (kFakesDir / "claude").string();
  env["OPENAI_API_KEY"] = std::string(kOrxKey);
  testing::ScopedEnv scoped(env);
  // The keys name the check programs, the values what each prints and how it exits. The line break
  // after "Profil ok" is there to be trimmed.
  rig.act(R"({"runtime":"ok","profile":{"exit":0,"out":"Profil ok\n"},)"
          R"("tools":{"exit":0,"out":"Werkzeuge ok"},"stream":{"exit":0,"out":"Stream ok"},)"
          R"("search":{"exit":0,"out":"Suche ok"}})");

  std::vector<records::CheckItem> items = rig.run();
  EXPECT_EQ(
      json::to_text(items),
      R"([{"name":"Laufzeit und Brücken","ready":true,"message":"ok"},)"
      R"x({"name":"Claude Code","ready":true,"message":"2.0.0 (Claude Code)"},)x"
      R"({"name":"Codex-Verbindung","ready":true,"message":"Verbunden; Zugriff auf lokale Chats geprüft."},)"
      R"({"name":"Codex-Projekte","ready":true,"message":"0 lokale Projekte verfügbar."},)"
      R"({"name":"Harness","ready":true,"message":"Starttest erfolgreich; API-Schlüssel vorhanden."},)"
      R"({"name":"ORX-Modellprofil","ready":true,"message":"Profil ok"},)"
      R"({"name":"ORX-Werkzeugaufrufe","ready":true,"message":"Werkzeuge ok"},)"
      R"({"name":"ORX-Streaming","ready":true,"message":"Stream ok"},)"
      R"({"name":"ORX-Websuche","ready":true,"message":"Suche ok"},)"
      R"({"name":"Weckwort","ready":true,"message":"Vosk-Bibliothek und Modell erfolgreich geladen."}])");

  auto announced = rig.events->of(kInitializationEvent);
  ASSERT_EQ(announced.size(), kCheckNames.size());
  // The announcements carry the bare check names in list order, so their index can be compared
  // with kCheckNames directly.
  for (std::size_t i = 0; i < kCheckNames.size(); ++i) {
    EXPECT_EQ(announced[i], json::Value(std::string(kCheckNames[i])));
  }

  // The connection check should ask for a single thread and for these source kinds; the line is
  // matched as raw text.
  EXPECT_TRUE(codex.wait_received([](const std::string& line) {
    return line.find(R"("method":"thread/list")") != std::string::npos &&
           line.find(R"("params":{"limit":1,"sourceKinds":["cli","vscode","appServer"]})") !=
               std::string::npos;
  })) << codex.received().size()
      << " lines received";

  auto starts = node_starts(rig.log);
  ASSERT_EQ(starts.size(), 6u) << testing::slurp(rig.log);
  const std::string script = std::string(kRuntimeCheckScript);
  EXPECT_EQ(text_of(*starts[0].find("argv")),
            json::to_text(json::Value::array(
                {json::Value("--input-type=module"), json::Value("-e"), json::Value(script)})));
  // The process reports its folder with links resolved, so the expected path is made canonical
  // first.
  EXPECT_EQ(*starts[0].find("cwd"), json::Value(fs::canonical(rig.bridge).string()));
  // The last argument is the temporary folder: "/tmp", because the rig unset TMPDIR. The failure
  // test sets it and expects the other value.
  EXPECT_EQ(text_of(*starts[1].find("argv")),
            json::to_text(json::Value::array(
                {json::Value((rig.bridge / "harness.mjs").string()), json::Value("--check"),
                 json::Value(*env["VELKA_DSH_BIN"]), json::Value("/tmp")})));
  const char* modes[] = {"profile", "tools", "stream", "search"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(modes[i]);
    // The first two entries are the runtime and harness checks, so "profile" is at 2 and "search"
    // at 5.
    const json::Value& start = starts[2 + i];
    // The full argument list is compared, so a key passed on the command line would fail here. The
    // log just says whether the variable was set.
    EXPECT_EQ(
        text_of(*start.find("argv")),
        json::to_text(json::Value::array(
            {json::Value((rig.bridge / "orx-diagnostics.mjs").string()), json::Value(modes[i])})));
    EXPECT_EQ(*start.find("keySet"), json::Value(true));
  }
  for (const auto& item : items) EXPECT_EQ(item.message.find(kOrxKey), std::string::npos);
}

// Whatever fails, every check runs: no Claude Code, an unusable Codex reply,
// no key (the diagnostics are not started), no speech library; then the
// failing check programs one by one, each followed by the next check.
TEST(InitializationChecklist, FailuresAreItemsAndTheListGoesOn) {
  ChecklistRig rig;
  // "data" is an object where a list is needed. The connection item must fail over it, while the
  // projects item still counts 0 and is ready.
  testing::FakeCodex codex(codex_script(json::Value::object({{"data", json::Object{}}})));
  auto env = rig.env();
  for (auto& [name, value] : codex.env()) env[name] = value;
  env["TMPDIR"] = rig.tools.root().string();
  testing::ScopedEnv scoped(env);
  // Removes the model and leaves the library, to get the message about the model. The whole folder
  // goes later, which gives the other message.
  fs::remove_all(rig.resources / "wake" / "model");
  rig.act(R"({"runtime":{"exit":3,"out":"{\"message\":\"Engine fehlt\"}"}})");

  std::vector<records::CheckItem> items = rig.run();
  const std::string missing_key =
      "Bitte den ORX-Qwen-API-Schlüssel in den Velka-Einstellungen hinterlegen.";
  EXPECT_EQ(
      json::to_text(items),
      R"([{"name":"Laufzeit und Brücken","ready":false,"message":"Engine fehlt"},)"
      R"({"name":"Claude Code","ready":false,"message":"Claude Code fehlt. Bitte Velka vollständig installieren."},)"
      R"({"name":"Codex-Verbindung","ready":false,"message":"Codex hat keine gültige Chatliste geliefert."},)"
      R"({"name":"Codex-Projekte","ready":true,"message":"0 lokale Projekte verfügbar."},)"
      R"({"name":"Harness","ready":false,"message":"Starttest erfolgreich. API-Schlüssel unter ORX hinterlegen."},)"
      R"({"name":"ORX-Modellprofil","ready":false,"message":")" +
          missing_key +
          R"("},)"
          R"({"name":"ORX-Werkzeugaufrufe","ready":false,"message":")" +
          missing_key +
          R"("},)"
          R"({"name":"ORX-Streaming","ready":false,"message":")" +
          missing_key +
          R"("},)"
          R"({"name":"ORX-Websuche","ready":false,"message":")" +
          missing_key +
          R"("},)"
          R"({"name":"Weckwort","ready":false,"message":"Das lokale Weckwort-Modell fehlt."}])");
  // The runtime check and the real harness bridge's check; no diagnostics.
  auto starts = node_starts(rig.log);
  // An ASSERT, as the second entry is read next. Four diagnostics items failed for want of a key
  // without starting a program.
  ASSERT_EQ(starts.size(), 2u) << testing::slurp(rig.log);
  EXPECT_EQ(starts[1].find("argv")->as_array().back(), json::Value(rig.tools.root().string()));

  fs::remove_all(rig.resources / "wake");
  // The programs meant to end get a minute (a node start on a loaded
  // machine), those meant to outlive their limit three seconds.
  struct Row {
    const char* act;
    std::string message;
    std::chrono::milliseconds limit;
  } rows[] = {
      {R"({"exit":3,"out":"Engine kaputt"})", exit_text(3), std::chrono::seconds(60)},
      {R"("kill")", exit_text(-9), std::chrono::seconds(60)},
      {R"("hang")", kTimedOut, std::chrono::seconds(3)},
      {R"("sleeper")", kTimedOut, std::chrono::seconds(3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.act);
    // Starts from an earlier row would otherwise be mixed into this one's checks.
    fs::remove(rig.log);
    rig.act(std::string(R"({"runtime":)") + row.act + "}");
    items = rig.run(row.limit);
    ASSERT_EQ(items.size(), kCheckNames.size());
    EXPECT_EQ(items[0].message, row.message);
    EXPECT_FALSE(items[0].ready);
    // The last item is reached even though the first one failed or ran into its limit.
    EXPECT_EQ(items[9].message, "Die lokale Weckwort-Bibliothek fehlt.");
    // Nothing of the check's group is left (a node start slower than the
    // limit logs nothing), and the harness check ran after it.
    auto starts_now = node_starts(rig.log);
    // Holds even if the runtime check was stopped before it could log, because the harness check
    // follows and logs its own start.
    ASSERT_FALSE(starts_now.empty());
    for (const json::Value& start : starts_now) {
      // The harness check is not the program under the varied limit; the others logged here must
      // have left no process behind.
      if (*start.find("kind") == json::Value("harness")) continue;
      EXPECT_TRUE(testing::wait_process_gone(static_cast<int>(*start.find("pid")->get_i64())))
          << text_of(start);
    }
    EXPECT_EQ(*starts_now.back().find("kind"), json::Value("harness"));
  }

  // No runtime at all: none in the resources, none in PATH.
  fs::remove(rig.resources / "node" / "node");
  // Both places have to be empty. With the link in PATH still reachable, node would be found there
  // once the resource copy is gone.
  scoped.set("PATH", (rig.tools.root() / "empty").string());
  items = rig.run(std::chrono::seconds(3));
  EXPECT_EQ(items[0].message,
            "Programm konnte nicht starten: No such file or directory (os error 2)");
}

// The command through the program: the key from OPENAI_API_KEY without a
// Secret Service, the program's own resources, the ten announcements in
// order before the reply, and a second start refused while the first runs.
TEST(AgentInitialize, ThroughTheProgramWithASecondStartRefused) {
  testing::ProgramCopy program(std::map<std::string, std::string>{
      {"harness.mjs", testing::slurp(fs::path(VELKA_SOURCE_DIR) / "bridge/harness.mjs")}});
  fs::create_directories(program.resources_dir() / "node");
  fs::copy_file(kFakesDir / "node", program.resources_dir() / "node" / "node");
  fs::permissions(program.resources_dir() / "node" / "node", fs::perms(0755));
  testing::stage_wake_engine(program, testing::fake_wake_library());
  ChecklistRig rig;  // for its PATH, log and plan
  testing::FakeCodex codex(codex_script(json::Value::object({{"data", json::Value::array({})}})));
  auto env = rig.env();
  for (auto& [name, value] : codex.env()) env[name] = value;
  // Points at a socket that does not exist, so no Secret Service answers and the key has to come
  // from the environment.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (rig.tools.root() / "no-bus").string();
  env["OPENAI_API_KEY"] = std::string(kOrxKey);
  // The runtime check waits until this file exists. That holds the first run open for as long as
  // the test needs, so the refusal below does not depend on timing.
  const fs::path gate = rig.tools.root() / "gate";
  rig.act(R"({"runtime":{"gate":")" + gate.string() +
          R"("},"profile":"ok","tools":"ok","stream":"ok","search":"ok"})");
  testing::HeadlessVelka velka(env, {}, program.program());

  // Sent as a bare line because call() would wait for the reply, which cannot come while the gate
  // is shut. The fixed id 900 is used to pick the reply out later.
  velka.send_line(R"({"id":900,"label":"main","cmd":"agent_initialize","args":{}})");
  // The first announcement proves that the run has begun; a second start sent earlier might not
  // find it running.
  ASSERT_TRUE(velka.wait_for([](const json::Value& v) {
    return v.find("event") != nullptr && *v.find("event") == json::Value("velka://initialization");
  })) << velka.stderr_text();
  EXPECT_EQ(velka.call("agent_initialize").error(), "Die Initialisierung läuft bereits.");
  // Opened after the refusal was seen, so that the first run can finish.
  testing::put(gate, "");
  auto reply = velka.wait_for([](const json::Value& v) {
    return v.find("id") != nullptr && v.find("id")->get_i64() == 900;
  });
  ASSERT_TRUE(reply) << velka.stderr_text();
  // Points into `reply`, which has to stay alive while the items are read.
  const json::Value* items = reply->find("ok");
  ASSERT_TRUE(items != nullptr && items->is_array()) << reply->raw;
  ASSERT_EQ(items->as_array().size(), kCheckNames.size());
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < kCheckNames.size(); ++i) {
    const json::Value& item = items->as_array()[i];
    EXPECT_EQ(*item.find("name"), json::Value(std::string(kCheckNames[i])));
    messages.push_back(item.find("message")->as_string());
    EXPECT_EQ(messages.back().find(kOrxKey), std::string::npos);
  }
  EXPECT_EQ(messages[0], "ok");
  EXPECT_EQ(messages[4], "Starttest erfolgreich; API-Schlüssel vorhanden.");
  // Items 5 to 8 are the four diagnostics. They pass with the key from the environment, and their
  // plan entries are a plain "ok".
  for (int i = 5; i < 9; ++i) EXPECT_EQ(messages[i], "ok");
  EXPECT_EQ(messages[9], "Vosk-Bibliothek und Modell erfolgreich geladen.");

  // The announcements, in order, all before the reply.
  const std::string out = velka.output_text();
  // Each search starts behind the previous hit, so a name announced too early is not found and the
  // order is proved along with the presence.
  std::size_t at = 0;
  for (std::string_view name : kCheckNames) {
    const std::string line =
        R"({"event":"velka://initialization","payload":")" + std::string(name) + R"("})";
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found + line.size();
  }
  // By now `at` is the end of the tenth announcement, so the reply must start after it.
  EXPECT_LT(at, out.find(R"({"id":900,)"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka::agents
