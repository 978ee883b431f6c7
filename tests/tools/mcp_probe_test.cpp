// The MCP probe's core side: the answers of stand-in probe scripts, the
// request a server test writes (captured by a script), and the real probe
// script against the fake MCP server on 127.0.0.1 and a stdio server, in this
// process and through the program's command.
#include <gtest/gtest.h>
#include <unistd.h>

#include "json/write.hpp"
#include "platform/process.hpp"
#include "records/mcp_server.hpp"
#include "support/fake_credentials.hpp"
#include "support/headless_velka.hpp"
#include "support/marked_processes.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "tools/mcp_probe.hpp"
#include "tools/mcp_registry.hpp"
#include "tools/mcp_tokens.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempHome;

// The fallback text: a failed script gets it for an unknown code, a code in another letter case, a
// code that is no string, or output without a code.
constexpr const char* kGeneral =
    "MCP-Verbindung fehlgeschlagen. Bitte MCP-Adresse und Transport des Servers prüfen.";
constexpr const char* kTimeout = "MCP-Server hat innerhalb von 30 Sekunden nicht geantwortet.";
constexpr const char* kNotFound =
    "MCP-Endpunkt nicht gefunden (HTTP 404). Bitte die Adresse prüfen.";
constexpr const char* kForbidden =
    "MCP-Zugriff verweigert (HTTP 403). Bitte Berechtigungen des Tokens prüfen.";
constexpr const char* kUnauthorized =
    "MCP-Server verlangt eine Anmeldung (HTTP 401). Bitte den Bearer-Token eintragen und erneut "
    "testen.";
constexpr const char* kUnreachable =
    "MCP-Server nicht erreichbar. Bitte prüfen, ob das Programm läuft und Adresse sowie Port "
    "stimmen.";
constexpr const char* kNoProgram =
    "MCP-Startprogramm nicht gefunden. Bitte den Programmpfad prüfen.";
constexpr const char* kServerMissing = "MCP-Server nicht gefunden.";
constexpr const char* kOtherAddress =
    "Die MCP-Adresse wurde geändert. Bitte den Token für diese Adresse erneut speichern.";

// Handed to node as the first argument of the stdio servers; the second argument, stdio, picks the
// mode. The HTTP instances are started through ScriptedServer instead.
const std::string kFakeMcp = std::string(VELKA_SOURCE_DIR) + "/tests/fakes/fake-mcp-server.mjs";

// Folds both outcomes into one string, so that a table needs one expected column. A list is
// written as JSON text, which keeps an empty list ("[]") apart from an error message.
std::string names_or_error(const Result<std::vector<std::string>>& result) {
  if (!result) return result.error();
  json::Array names(result->begin(), result->end());
  return json::to_text(json::Value(std::move(names)));
}

// A stand-in probe script that prints `out` and ends with `status`.
fs::path answering_script(const fs::path& dir, const std::string& out, int status) {
  // Counts on across calls, so each script gets a file name of its own even when one folder holds
  // many of them.
  static int count = 0;
  fs::path script = dir / ("probe-" + std::to_string(++count) + ".mjs");
  // The JSON text of `out` serves as a JavaScript string literal, which takes care of quotes and
  // line breaks. The output "a" with its quotes, for instance, is written as "\"a\"" in the
  // script.
  put(script, "process.stdout.write(" + json::to_text(json::Value(out)) + ");\nprocess.exit(" +
                  std::to_string(status) + ");\n");
  return script;
}

// Exit status 0 asks for a JSON array: other valid JSON is a bad list, and text that does not
// parse as a whole is a bad answer. With another status the "error" code of the object picks the
// message.
TEST(McpProbe, AnswersOfTheScript) {
  TempHome dir;
  const json::Value request = json::Value::object({{"transport", "stdio"}});
  // In the first row the number and the null are dropped and the strings keep their order:
  // ["a",1,null,"b"] gives ["a","b"]. White space around the array is accepted, but text after it
  // is not, as "[] x" shows. An array printed with status 1 is still a failure.
  struct Case {
    std::string out;
    int status;
    std::string want;
  } cases[] = {
      {R"(["a",1,null,"b"])", 0, R"(["a","b"])"},
      {" [] \n", 0, "[]"},
      {R"({"tools":["a"]})", 0, "Ungültige MCP-Werkzeugliste."},
      {"\"a\"", 0, "Ungültige MCP-Werkzeugliste."},
      {"", 0, "Ungültige MCP-Testantwort."},
      {"[] x", 0, "Ungültige MCP-Testantwort."},
      {"Werkzeuge: a", 0, "Ungültige MCP-Testantwort."},
      {R"({"error":"forbidden"})", 1, kForbidden},
      {R"({"error":"timeout"})", 1, kTimeout},
      {R"({"error":"command-not-found"})", 2, kNoProgram},
      {R"({"error":"unreachable"})", 1, kUnreachable},
      {R"({"error":"not-found"})", 1, kNotFound},
      {R"({"error":"unauthorized"})", 1, kUnauthorized},
      {R"({"error":"Forbidden"})", 1, kGeneral},
      {"Forbidden", 1, kGeneral},
      {R"({"error":3})", 1, kGeneral},
      {"", 1, kGeneral},
      {R"(["a"])", 1, kGeneral},
  };
  for (const auto& c : cases) {
    auto result =
        mcp_probe_blocking("node", answering_script(dir.root(), c.out, c.status), request);
    EXPECT_EQ(names_or_error(result), c.want) << c.out << " exit " << c.status;
  }
  // No such program exists, so the start itself fails and the missing x.mjs plays no part. This
  // text differs from the one for a server program that the script could not find.
  EXPECT_EQ(names_or_error(mcp_probe_blocking(dir.root() / "kein-node", "x.mjs", request)),
            "MCP-Test konnte nicht starten.");
}

// The active profile is fixed to "default". A record with another profile_id is thus a foreign one
// for the tests below.
McpRegistryData registry_data(std::vector<records::McpServer> servers) {
  McpRegistryData data;
  data.servers = std::move(servers);
  data.profiles.active = "default";
  data.profiles.items = {{"default", "Standard", "", ""}};
  return data;
}

// The id doubles as the name. The command is a bare "node", so it has to be found through the
// PATH.
records::McpServer stdio_server(const std::string& id, std::vector<std::string> args,
                                const std::string& profile = "default") {
  records::McpServer server;
  server.id = id;
  server.profile_id = profile;
  server.name = id;
  server.transport = "stdio";
  server.command = "node";
  server.args = std::move(args);
  server.agents = {"codex"};
  return server;
}

// Sets no profile_id; the record's own initial value puts it in "default", as the expected
// requests below show.
records::McpServer http_server(const std::string& id, const std::string& url) {
  records::McpServer server;
  server.id = id;
  server.name = id;
  server.transport = "http";
  server.url = url;
  server.agents = {"claude"};
  return server;
}

// Builds the request from the registry and the credential store, then sends it through a capturing
// script to compare the exact bytes the probe script would read.
TEST(McpProbe, ServerTestRequestCarriesTheRecordAndItsStoredToken) {
  TempHome dir;
  testing::FakeCredentials credentials;
  const std::string url = "http://127.0.0.1:9/mcp";
  auto with_token = http_server("h1", url);
  auto moved = http_server("h3", "http://127.0.0.1:9/anders");
  // Saved with blanks around it; the request for h1 has to carry the trimmed "Bearer t0k".
  ASSERT_TRUE(mcp_token_save(with_token, " t0k ", credentials));
  // The token for h3 is stored with the first address, while the registry gets the record `moved`,
  // with the same id and the path /anders. That mismatch leads to kOtherAddress below.
  ASSERT_TRUE(mcp_token_save(http_server("h3", url), "t0k", credentials));
  auto stdio = stdio_server("s1", {"s.mjs"});
  // The trailing slash has to reach the script unchanged: building a request does not resolve
  // project folders again.
  stdio.projects = {"/w/app/"};
  McpRegistry registry{dir.root() / "mcp-servers.json", dir.root() / "profiles.json",
                       PoisonMutex<McpRegistryData>(
                           registry_data({stdio, with_token, http_server("h2", url), moved,
                                          stdio_server("o1", {kFakeMcp, "stdio"}, "anderes")}))};

  // What the script reads: captured to a file, then an empty list.
  const fs::path captured = dir.root() / "request.json";
  // Reads descriptor 0 up to its end, so it finishes only when the probe closes its side of the
  // input. The printed "[]" then makes the probe succeed.
  const fs::path capture = dir.root() / "capture.mjs";
  put(capture, "import fs from 'node:fs';\nfs.writeFileSync(" +
                   json::to_text(json::Value(captured.string())) +
                   ", fs.readFileSync(0));\nprocess.stdout.write('[]');\n");
  // The request lists its keys alphabetically, unlike the stored record, which starts with the id.
  // It also has "headers", which stays {} for a stdio server and for h2, an HTTP server without a
  // token.
  struct Case {
    const char* id;
    std::string want;
  } cases[] = {
      {"s1",
       R"({"agents":["codex"],"args":["s.mjs"],"command":"node","description":"","enabled":true,)"
       R"("headers":{},"icon":"","id":"s1","name":"s1","profileId":"default","projects":["/w/app/"],)"
       R"("skillIds":[],"transport":"stdio","url":"","usageRule":""})"},
      {"h1", R"({"agents":["claude"],"args":[],"command":"","description":"","enabled":true,)"
             R"("headers":{"Authorization":"Bearer t0k"},"icon":"","id":"h1","name":"h1",)"
             R"("profileId":"default","projects":[],"skillIds":[],"transport":"http",)"
             R"("url":"http://127.0.0.1:9/mcp","usageRule":""})"},
      {"h2", R"({"agents":["claude"],"args":[],"command":"","description":"","enabled":true,)"
             R"("headers":{},"icon":"","id":"h2","name":"h2","profileId":"default","projects":[],)"
             R"("skillIds":[],"transport":"http","url":"http://127.0.0.1:9/mcp","usageRule":""})"},
  };
  for (const auto& c : cases) {
    // Building the request and running the probe are called apart here, because mcp_server_test
    // takes no script of the caller's choice.
    auto request = mcp_server_test_request(registry, c.id, credentials);
    ASSERT_TRUE(request) << request.error();
    auto answer = mcp_probe_blocking("node", capture, *request);
    EXPECT_EQ(names_or_error(answer), "[]");
    EXPECT_EQ(slurp(captured), c.want) << c.id;
  }

  // Refused before any process starts: another profile's server (whose start
  // would log), an unknown id, a token saved for another address.
  const fs::path log = dir.root() / "o1.log";
  // The fake server inherits this variable through the probe. The absence of the log file then
  // proves that o1 was not started.
  testing::ScopedEnv env({{"FAKE_MCP_LOG", log.string()}});
  fs::remove(captured);
  EXPECT_EQ(names_or_error(mcp_server_test(registry, "o1", credentials)), kServerMissing);
  // Differs from the held s1 in letter case only: ids are compared exactly.
  EXPECT_EQ(names_or_error(mcp_server_test(registry, "S1", credentials)), kServerMissing);
  EXPECT_EQ(names_or_error(mcp_server_test(registry, "h3", credentials)), kOtherAddress);
  EXPECT_FALSE(fs::exists(log));
}

// Each case goes through mcp_server_test, which picks the record, adds the token and runs the real
// script. After each one, no process that it started may be left.
TEST(McpProbe, RealScriptGivesTheToolsOrOneOfTheSixTexts) {
  TempHome dir;
  testing::FakeCredentials credentials;
  // The HTTP fake gets the token from its environment at its start. The variable is removed right
  // after that, so the stdio fakes, which the probes start later, do not inherit it.
  testing::ScopedEnv token_env({{"FAKE_MCP_TOKEN", std::string("t0k")}});
  testing::ScriptedServer fake("tests/fakes/fake-mcp-server.mjs", {"http"});
  token_env.set("FAKE_MCP_TOKEN", std::nullopt);
  // A port that was open and is closed now.
  int closed = 0;
  {
    // The second fake lives only in this block and gives up its port at the closing brace. The
    // address is well formed, yet nothing should listen there.
    testing::ScriptedServer gone("tests/fakes/fake-mcp-server.mjs", {"http"});
    closed = gone.port();
  }
  auto at = [&](const std::string& path) { return fake.base() + path; };
  std::vector<records::McpServer> servers = {
      http_server("ok", at("/mcp")),
      http_server("anonymous", at("/mcp")),
      http_server("forbidden", at("/forbidden")),
      http_server("missing", at("/missing")),
      http_server("closed", "http://127.0.0.1:" + std::to_string(closed) + "/mcp"),
      stdio_server("stdio", {kFakeMcp, "stdio"}),
      stdio_server("silent", {kFakeMcp, "stdio"}),
  };
  // The folder "fehlt" is never created, so the start fails whatever is installed on the machine.
  records::McpServer no_program = stdio_server("no-program", {});
  no_program.command = (dir.root() / "fehlt" / "server").string();
  servers.push_back(no_program);
  // "anonymous" is left out on purpose. It has the same address as "ok", so the stored token alone
  // decides between the tool list and the 401 text.
  for (const char* id : {"ok", "forbidden", "missing"}) {
    auto it = std::find_if(servers.begin(), servers.end(), [&](auto& s) { return s.id == id; });
    ASSERT_TRUE(mcp_token_save(*it, "t0k", credentials));
  }
  McpRegistry registry{dir.root() / "mcp-servers.json", dir.root() / "profiles.json",
                       PoisonMutex<McpRegistryData>(registry_data(servers))};

  // Every process the probes start carries this mark.
  const std::string mark = "VELKA_PROBE_MARK=" + std::to_string(::getpid());
  // The short limit of 1,500 ms keeps the silent case quick. The expected message still speaks of
  // 30 seconds, as its text is fixed.
  testing::ScopedEnv env(
      {{"VELKA_PROBE_MARK", std::to_string(::getpid())}, {"VELKA_MCP_PROBE_LIMIT_MS", "1500"}});
  struct Case {
    const char* id;
    std::string want;
    bool silent = false;
  } cases[] = {
      {"ok", R"(["echo"])"},      {"stdio", R"(["echo"])"},   {"anonymous", kUnauthorized},
      {"forbidden", kForbidden},  {"missing", kNotFound},     {"closed", kUnreachable},
      {"no-program", kNoProgram}, {"silent", kTimeout, true},
  };
  // The test process sets the mark in its own environment, so its own pid is taken out of the
  // result.
  auto left_over = [&] {
    auto found = testing::marked_processes(mark);
    std::erase_if(found, [](const auto& p) { return p.pid == ::getpid(); });
    return found;
  };
  for (const auto& c : cases) {
    // "silent" and "stdio" have the same command and arguments; this variable alone makes the
    // difference. It is unset for the other cases, so the order of the rows does not matter.
    env.set("FAKE_MCP_SILENT", c.silent ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(names_or_error(mcp_server_test(registry, c.id, credentials)), c.want) << c.id;
    // A child may end a moment after the answer arrives, so a single look could be too early. Each
    // round searches anew and hands what it finds to reap_ended before it asks whether anything is
    // left.
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto left = left_over();
          testing::reap_ended(left);
          return left.empty();
        },
        std::chrono::seconds(10)))
        << c.id << testing::describe(left_over());
  }
}

// The same two outcomes through the command of the running program: a server of the active profile
// answers, a foreign one is refused without a start.
TEST(McpProbe, ServerTestCommandInTheProgram) {
  TempHome home;
  std::vector<records::McpServer> servers = {stdio_server("s1", {kFakeMcp, "stdio"}),
                                             stdio_server("o1", {kFakeMcp, "stdio"}, "anderes")};
  servers[1].name = "other";
  // Has to be written before HeadlessVelka starts, because the program loads the list at its
  // start.
  put(home.app_dir() / "mcp-servers.json",
      records::serialize_mcp_servers(servers, json::Layout::kIndented));
  const fs::path log = home.root() / "fake.log";
  auto env = home.env();
  env["FAKE_MCP_LOG"] = log.string();
  testing::HeadlessVelka velka(env);
  EXPECT_EQ(velka.call("mcp_server_test", json::Value::object({{"id", "s1"}})).ok_text(),
            R"(["echo"])");
  // The call for s1 may have written the log. Without this removal the last check could not tell
  // its entries from a start of o1.
  fs::remove(log);
  EXPECT_EQ(velka.call("mcp_server_test", json::Value::object({{"id", "o1"}})).error(),
            kServerMissing);
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace velka::tools
