// `shared_mcp_publish` in the program itself (headless shell, a throwaway
// HOME, a real gnome-keyring holding a server's token): the template row in
// shared-sync.sqlite, the refusals, and what the command leaves untouched.
#include <gtest/gtest.h>

#include <string>

#include "json/write.hpp"
#include "platform/credentials.hpp"
#include "platform/process.hpp"
#include "support/headless_velka.hpp"
#include "support/keyring_session.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"

namespace velka::sync {
namespace {

namespace fs = std::filesystem;

// Server 11 is filed under this profile while the program runs on the default one, so publishing
// it has to fail just like an unknown id.
constexpr const char* kOtherProfile = "0b7c8a3e-1d2f-4e5a-8b9c-0d1e2f3a4b5c";

// The stored server `n` of the active profile (or of `profile`).
std::string server(int n, const std::string& name, const std::string& transport,
                   const std::string& command, const std::string& args, const std::string& url,
                   const std::string& profile = "default") {
  // The fixed prefix has 24 characters and the number is padded to 12 digits, so id 1 ends in
  // 000000000001; with the terminator that is 37 of the 40 bytes.
  char id[40];
  std::snprintf(id, sizeof id, "3f2c1a9e-8b7d-4c6e-9f01-%012d", n);
  // Nothing is escaped here: args must already be a JSON array, and the other strings must not
  // contain quotes or backslashes.
  return std::string(R"({"id":")") + id + R"(","profileId":")" + profile + R"(","name":")" + name +
         R"(","description":"d","icon":"","usageRule":"","transport":")" + transport +
         R"(","command":")" + command + R"(","args":)" + args + R"(,"url":")" + url +
         R"(","projects":["/p"],"agents":["codex"],"enabled":true,"skillIds":[]})";
}

// The format must stay the same as in server(), or the tests would ask for ids that the registry
// file does not hold.
std::string id_of(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "3f2c1a9e-8b7d-4c6e-9f01-%012d", n);
  return id;
}

// Runs secret-tool inside the session's keyring and returns what it printed. If the run itself
// fails, the error text comes back instead, so a comparison with the expected output fails and
// shows the reason.
std::string secret_tool(const testing::KeyringSession& session,
                        const std::vector<std::string>& args, const std::string& input = "") {
  platform::SpawnOptions o;
  o.argv = {"secret-tool"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = session.env();
  auto run = platform::run_child(o, input, std::chrono::seconds(20));
  return run ? run->out : "secret-tool: " + run.error();
}

TEST(SharedMcpPublish, StoresTheConnectionFieldsAndNothingElse) {
  testing::KeyringSession session;
  testing::TempHome home;
  // Servers 2 to 4 cover a bare question mark, a bare hash and a real query. Servers 5 to 9 carry
  // arguments that are refused, among them the harmless-looking "task-runner" and "--disk-cache",
  // which both contain "sk-". Server 10 is the counterpart: lower-case "bearer" inside a phrase is
  // accepted, while "Bearer z" is not.
  const std::string servers = "[" + server(1, "files", "stdio", "npx", R"(["-y","srv"])", "") +
                              "," + server(2, "q1", "http", "", "[]", "https://h.test/mcp?") + "," +
                              server(3, "q2", "http", "", "[]", "https://h.test/mcp#") + "," +
                              server(4, "q3", "http", "", "[]", "https://h.test/mcp?a=1") + "," +
                              server(5, "a1", "stdio", "c", R"(["--TOKEN=x"])", "") + "," +
                              server(6, "a2", "stdio", "c", R"(["Authorization: y"])", "") + "," +
                              server(7, "a3", "stdio", "c", R"(["Bearer z"])", "") + "," +
                              server(8, "a4", "stdio", "c", R"(["task-runner"])", "") + "," +
                              server(9, "a5", "stdio", "c", R"(["--disk-cache"])", "") + "," +
                              server(10, "ok", "stdio", "c", R"(["use bearer"])", "") + "," +
                              server(11, "theirs", "stdio", "c", "[]", "", kOtherProfile) + "]";
  const fs::path servers_file = home.app_dir() / "mcp-servers.json";
  testing::put(servers_file, servers);
  // The token is filed under "mcp-bearer-" plus the server's id, so server 1 really has a secret
  // that could leak into the row or get lost.
  ASSERT_EQ(secret_tool(session,
                        {"store", "--label=t", "service", platform::kCredentialService, "account",
                         "mcp-bearer-" + id_of(1)},
                        "tok-1"),
            "");

  auto env = home.env();
  // merge keeps the entries that are already there, so the throwaway home's values win over the
  // session's.
  env.merge(session.env());
  testing::HeadlessVelka velka(env);
  // The registry as the program read it (and may have written it back).
  auto listed = velka.call("mcp_server_list");
  ASSERT_TRUE(listed.find("ok")) << listed.raw;
  const std::string servers_text = testing::slurp(servers_file);
  // Errors are returned as JSON text, which is why the expected messages below carry their own
  // quotes; a successful publication gives "null".
  auto publish = [&](const std::string& id) {
    auto line = velka.call("shared_mcp_publish", json::Value::object({{"id", id}}));
    if (const json::Value* e = line.find("error")) return "error: " + json::to_text(*e);
    return line.ok_text();
  };

  const std::string address =
      R"(error: "Geteilte MCP-Adressen dürfen keine Parameter oder Fragmente mit Zugangsdaten enthalten.")";
  const std::string arguments =
      R"(error: "Zugangsdaten in MCP-Argumenten dürfen nicht geteilt werden.")";
  const std::string missing = R"(error: "MCP-Server fehlt.")";
  // The last three share one answer: a server of another profile, an id that is not in the file,
  // and an empty id.
  const std::pair<std::string, std::string> refusals[] = {
      {id_of(2), address},   {id_of(3), address},   {id_of(4), address},   {id_of(5), arguments},
      {id_of(6), arguments}, {id_of(7), arguments}, {id_of(8), arguments}, {id_of(9), arguments},
      {id_of(11), missing},  {id_of(99), missing},  {"", missing},
  };
  for (const auto& [id, answer] : refusals) EXPECT_EQ(publish(id), answer) << id;
  const fs::path db = home.app_dir() / "shared-sync.sqlite";
  // A refusal comes before the store is opened, so it does not even create the database file.
  EXPECT_FALSE(fs::exists(db));

  // The row is the id, a bar and the payload with sorted keys. Description, projects, agents and
  // the enabled flag are absent, and so is the token.
  const std::string files_row =
      id_of(1) +
      R"(|{"args":["-y","srv"],"command":"npx","name":"files","transport":"stdio","url":""})"
      "\n";
  EXPECT_EQ(publish(id_of(1)), "null");
  EXPECT_EQ(testing::sqlite_query(db, "SELECT id,payload FROM mcp_templates"), files_row);
  // Publishing the same server again must not add a second row; the ordered query below would show
  // it.
  EXPECT_EQ(publish(id_of(1)), "null");
  EXPECT_EQ(publish(id_of(10)), "null");
  EXPECT_EQ(testing::sqlite_query(db, "SELECT id,payload FROM mcp_templates ORDER BY id"),
            files_row + id_of(10) +
                R"(|{"args":["use bearer"],"command":"c","name":"ok","transport":"stdio","url":""})"
                "\n");
  // A refusal after the first row leaves the table as it was.
  EXPECT_EQ(publish(id_of(5)), arguments);
  EXPECT_EQ(testing::sqlite_query(db, "SELECT count(*) FROM mcp_templates"), "2\n");
  // Publishing only fills the template table. A baseline row would claim that the server already
  // agreed on this payload.
  EXPECT_EQ(testing::sqlite_query(db, "SELECT count(*) FROM baseline"), "0\n");

  // Neither the registry file nor the stored token may change through publishing.
  EXPECT_EQ(testing::slurp(servers_file), servers_text);
  EXPECT_EQ(secret_tool(session, {"lookup", "service", platform::kCredentialService, "account",
                                  "mcp-bearer-" + id_of(1)}),
            "tok-1");
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka::sync
