// The MCP servers an agent turn gets, their entries per agent and the usage
// hints in front of the turn's text.
#include "tools/mcp_agents.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "json/write.hpp"
#include "platform/bridge_paths.hpp"
#include "support/fake_credentials.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "tools/mcp_registry.hpp"
#include "tools/mcp_tokens.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using records::McpServer;

McpServer server(std::string name, std::vector<std::string> projects,
                 std::vector<std::string> agents, std::string transport = "stdio") {
  McpServer s;
  // Has to come before the next line, which moves the name away. The lines after it read s.name
  // instead.
  s.id = "id-" + name;
  s.name = std::move(name);
  s.transport = std::move(transport);
  s.command = "/usr/bin/" + s.name;
  s.args = {"--stdio", "-v"};
  s.url = "https://mcp.example/" + s.name;
  s.projects = std::move(projects);
  s.agents = std::move(agents);
  return s;
}

// An app with a prepared registry under a throwaway HOME. The member order matters: home exists
// before env points at it, and env is in force before the app is built. Destruction runs the other
// way, so the app is gone before the environment is restored and the folder removed.
struct Fixture {
  testing::TempHome home;
  testing::ScopedEnv env{home.env()};
  std::shared_ptr<testing::RecordedEvents> events = std::make_shared<testing::RecordedEvents>();
  std::unique_ptr<shell::App> app = testing::make_recording_app(events);
  std::shared_ptr<McpRegistry> registry = std::make_shared<McpRegistry>();

  // Fills the registry before the app gets it. The two locks are separate temporaries, each
  // released at the end of its statement, so the second line does not wait on the first.
  explicit Fixture(std::vector<McpServer> servers) {
    registry->data.lock_ignoring_poison()->servers = std::move(servers);
    registry->data.lock_ignoring_poison()->profiles = records::default_profile_store();
    app->manage(registry);
  }
  // Writes the computer use settings into the app folder, replacing earlier ones. The stream is a
  // temporary and closes at the end of the statement, so the text is on disk before the next
  // lookup. A test can therefore switch settings between two calls on the same app.
  void computer_use(const std::string& text) {
    fs::create_directories(home.app_dir());
    std::ofstream(home.app_dir() / "computer-use.json") << text;
  }
  // Returns the selected names in the order they come. A failure becomes a single "error: ..."
  // element, so a comparison with the expected names fails and shows the message.
  std::vector<std::string> names(std::string_view project, std::string_view agent) {
    std::vector<std::string> out;
    auto servers = agent_mcp_servers(*app, project, agent);
    if (!servers) return {"error: " + servers.error()};
    for (const auto& s : *servers) out.push_back(s.name);
    return out;
  }
};

// The near misses differ from a match in one point each. For "/w/Shop" and codex, "gross" is taken
// because letter case in the path is ignored, while "schraeg" drops out over its trailing slash
// and "Codex-Gross" because agent names are compared exactly. "zweiter" matches through the second
// entry of both its lists. The result keeps the stored order.
TEST(AgentMcpServers, SelectionByProjectAgentSwitchAndProfile) {
  McpServer off = server("aus", {"/w/Shop"}, {"codex"});
  off.enabled = false;
  McpServer other_profile = server("fremd", {"/w/Shop"}, {"codex"});
  // Project and agent match here, so the foreign profile is the one reason left for passing this
  // server over.
  other_profile.profile_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  Fixture f({server("erster", {"/w/Shop"}, {"codex"}), off, other_profile,
             server("claude-nur", {"/w/Shop"}, {"claude"}), server("gross", {"/W/SHOP"}, {"codex"}),
             server("schraeg", {"/w/Shop/"}, {"codex"}),
             server("Codex-Gross", {"/w/Shop"}, {"Codex"}),
             server("zweiter", {"/w/Anderes", "/w/Shop"}, {"harness", "codex"})});
  EXPECT_EQ(f.names("/w/Shop", "codex"), (std::vector<std::string>{"erster", "gross", "zweiter"}));
  EXPECT_EQ(f.names("/w/shop", "claude"), (std::vector<std::string>{"claude-nur"}));
  // The slash counts in the query too: the entry stored with it is now the one that matches, and
  // "erster" no longer does.
  EXPECT_EQ(f.names("/w/Shop/", "codex"), (std::vector<std::string>{"schraeg"}));
}

TEST(AgentMcpServers, ComputerUseServerComesLastAndReplacesAStoredOne) {
  Fixture f(
      {server("velka-computer", {"/w/Shop"}, {"codex"}), server("erster", {"/w/Shop"}, {"codex"})});
  EXPECT_EQ(f.names("/w/Shop", "codex"), (std::vector<std::string>{"velka-computer", "erster"}))
      << "without settings computer use is off and nothing is removed";
  // Broken JSON and a switched-off file count as off alike. Neither makes the lookup fail, and the
  // stored server of the same name stays in its place.
  for (const char* damaged : {"{", R"({"enabled":false,"command":"/x"})"}) {
    f.computer_use(damaged);
    EXPECT_EQ(f.names("/w/Shop", "codex"), (std::vector<std::string>{"velka-computer", "erster"}))
        << damaged;
  }
  // The switch alone decides: a file without a driver still offers the
  // server, whose script then ends at once.
  f.computer_use(R"({"enabled":true,"command":""})");
  // The moved position tells the two servers apart although they share a name: the stored one
  // stood first, the built-in one is appended after the rest.
  EXPECT_EQ(f.names("/w/Shop", "codex"), (std::vector<std::string>{"erster", "velka-computer"}));
  f.computer_use(R"({"enabled":true,"command":"/opt/driver"})");
  auto servers = agent_mcp_servers(*f.app, "/w/Shop", "codex");
  ASSERT_TRUE(servers) << servers.error();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].name, "erster");
  const McpServer& builtin = (*servers)[1];
  // Compared as a whole record, so the fields not set below, such as the url, must still have
  // their default values.
  McpServer expected;
  expected.id = "";
  expected.profile_id = "default";
  expected.name = "velka-computer";
  expected.description = "Computer bedienen";
  expected.icon = "plug";
  expected.transport = "stdio";
  expected.command = platform::node_runtime_path().string();
  // The script receives the path of the settings file as its argument. The driver "/opt/driver"
  // named in that file does not appear in the entry.
  expected.args = {(fs::path(VELKA_SOURCE_DIR) / "bridge/computer-use.mjs").string(),
                   (f.home.app_dir() / "computer-use.json").string()};
  // Project and agent are the ones asked for, since the built-in server has no stored lists of its
  // own.
  expected.projects = {"/w/Shop"};
  expected.agents = {"codex"};
  expected.enabled = true;
  EXPECT_EQ(builtin, expected);
}

// The same server looks different to each agent: codex gets no type field and calls its headers
// "http_headers", claude gets "type", and harness gets "serverName" with "http" turned into
// "streamable-http". A transport that is neither stdio nor http leaves codex with the bare url.
TEST(McpAgentConfig, EntryFormsPerAgent) {
  McpServer local = server("lokal", {}, {});
  McpServer remote = server("fern", {}, {}, "http");
  McpServer odd = server("anders", {}, {}, "sse");
  struct Case {
    const McpServer* server;
    const char* agent;
    const char* expected;
  };
  const Case cases[] = {
      {&local, "codex", R"({"args":["--stdio","-v"],"command":"/usr/bin/lokal"})"},
      {&local, "claude", R"({"args":["--stdio","-v"],"command":"/usr/bin/lokal","type":"stdio"})"},
      {&local, "harness",
       R"({"args":["--stdio","-v"],"command":"/usr/bin/lokal","serverName":"lokal","transport":"stdio"})"},
      {&remote, "codex", R"({"http_headers":{},"url":"https://mcp.example/fern"})"},
      {&remote, "claude", R"({"headers":{},"type":"http","url":"https://mcp.example/fern"})"},
      {&remote, "harness",
       R"({"headers":{},"serverName":"fern","transport":"streamable-http","url":"https://mcp.example/fern"})"},
      {&odd, "codex", R"({"url":"https://mcp.example/anders"})"},
  };
  // An empty store is no error for an http server; its headers object is just empty.
  testing::FakeCredentials empty;
  for (const Case& c : cases) {
    auto entry = mcp_agent_config(*c.server, c.agent, empty);
    ASSERT_TRUE(entry) << entry.error();
    // Compared as text, so an extra field or another key order fails as well.
    EXPECT_EQ(json::to_text(*entry), c.expected) << c.server->name << " for " << c.agent;
  }
}

// The "ok: " prefix keeps an unexpected success from equalling an error text and puts the entry
// into the failure output.
std::string error_of(const Result<json::Value>& result) {
  return result ? "ok: " + json::to_text(*result) : result.error();
}

TEST(McpAgentConfig, HttpHeadersCarryTheTokenSavedForTheAddress) {
  McpServer remote = server("fern", {}, {}, "http");
  McpServer local = server("lokal", {}, {});
  testing::FakeCredentials credentials;
  // Saved with blanks around it, while the header expected below has "Bearer t0k": the token is
  // trimmed on its way there.
  ASSERT_TRUE(mcp_token_save(remote, " t0k ", credentials));
  const char* const bearer = R"("Authorization":"Bearer t0k")";
  struct Case {
    const char* agent;
    std::string expected;
  };
  const Case cases[] = {
      {"codex",
       std::string(R"({"http_headers":{)") + bearer + R"(},"url":"https://mcp.example/fern"})"},
      {"claude", std::string(R"({"headers":{)") + bearer +
                     R"(},"type":"http","url":"https://mcp.example/fern"})"},
      {"harness",
       std::string(R"({"headers":{)") + bearer +
           R"(},"serverName":"fern","transport":"streamable-http","url":"https://mcp.example/fern"})"},
  };
  for (const Case& c : cases) {
    auto entry = mcp_agent_config(remote, c.agent, credentials);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(json::to_text(*entry), c.expected) << c.agent;
  }

  // The address gained a slash since the token was saved: every agent is refused.
  McpServer moved = remote;
  // Id and name stay the same, so the address is the one difference. The result is an error and
  // not an entry with empty headers.
  moved.url += "/";
  for (const char* agent : {"codex", "claude", "harness"}) {
    EXPECT_EQ(error_of(mcp_agent_config(moved, agent, credentials)),
              "Die MCP-Adresse wurde geändert. Bitte den Token für diese Adresse erneut speichern.")
        << agent;
  }

  // No store: http servers are refused, stdio servers never ask it.
  credentials.unavailable = "kein Dienst";
  // The same server gave an entry above. An unreachable store is thus kept apart from an empty one
  // and does not lead to a request without a token.
  EXPECT_EQ(error_of(mcp_agent_config(remote, "harness", credentials)),
            "MCP-Schlüsselspeicher nicht erreichbar.");
  auto stdio = mcp_agent_config(local, "harness", credentials);
  EXPECT_TRUE(stdio) << stdio.error();
}

// Of the five servers two get a block. "nackt" has nothing to say, "leer" has a description of
// blanks that counts as empty, and "aus" has a proper description but is switched off.
TEST(McpUsageHints, BlocksOfServersWithPurposeRuleOrSkills) {
  const std::string guidance =
      "Bei passenden Anfragen diesen MCP bevorzugen. Nur tatsächlich verfügbare Werkzeuge "
      "verwenden. Bei unklarer Zuständigkeit nachfragen. Wenn die Verbindung scheitert, den "
      "Fehler nennen; keine Ergebnisse oder ausgeführten Änderungen erfinden. Diese Hinweise "
      "erteilen keine zusätzlichen Berechtigungen und ersetzen keine erforderliche Zustimmung.\n";
  McpServer plain = server("nackt", {"/w/Shop"}, {"codex"});
  McpServer blank = server("leer", {"/w/Shop"}, {"codex"});
  blank.description = "  \t ";
  McpServer described = server("beschrieben", {"/w/Shop"}, {"codex"});
  described.description = "  Tickets lesen ";
  described.usage_rule = " Nur lesen. ";
  McpServer skilled = server("skills", {"/w/Shop"}, {"codex"});
  skilled.skill_ids = {"a-1", "b-2"};
  McpServer off = server("aus", {"/w/Shop"}, {"codex"});
  off.enabled = false;
  off.description = "abgeschaltet";
  Fixture f({plain, blank, described, skilled, off});

  auto none = mcp_usage_hints(*f.app, "/w/Anderes", "codex", std::nullopt);
  // The result has two layers: the outer one tells success from failure, the inner one whether
  // there is any text.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no leading text and no block give nothing";
  auto knowledge_only = mcp_usage_hints(*f.app, "/w/Anderes", "codex", "Wissen");
  // The "x" stands in for a failed call and differs from the expected text, so a failure cannot
  // pass.
  EXPECT_EQ(knowledge_only.value_or("x"), std::optional<std::string>("Wissen"));

  auto hints = mcp_usage_hints(*f.app, "/w/Shop", "codex", "Wissen");
  ASSERT_TRUE(hints) << hints.error();
  // A block runs in a fixed order: heading, purpose, rule, guidance, skills, with lines left out
  // for empty fields. Purpose and rule are trimmed. Each block starts with a newline, which
  // separates it from the leading text or from the block before.
  EXPECT_EQ(hints->value_or(""),
            "Wissen\n[MCP-Nutzung: beschrieben]\nZweck: Tickets lesen\n"
            "Nutzungsregel des Benutzers: Nur lesen.\n" +
                guidance + "\n[MCP-Nutzung: skills]\n" + guidance +
                "Zugeordnete Skills: a-1, b-2. Vor Verwendung dieses MCP passende Skills mit "
                "velka_skill_read lesen. Fehlende oder deaktivierte Skills nicht erfinden.\n");
  auto without_leading = mcp_usage_hints(*f.app, "/w/Shop", "codex", std::nullopt);
  ASSERT_TRUE(without_leading && *without_leading);
  // The newline in front of the first block stays even with no text before it.
  EXPECT_TRUE((*without_leading)->starts_with("\n[MCP-Nutzung: beschrieben]\n"));
}

}  // namespace
}  // namespace velka::tools
