// The MCP server commands in the program itself (headless shell, a throwaway
// HOME): the replies, mcp-servers.json and its backup, the active profile's
// view, and the bearer tokens in a real gnome-keyring (or none at all).
#include <gtest/gtest.h>

#include <regex>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/credentials.hpp"
#include "platform/files.hpp"
#include "records/mcp_server.hpp"
#include "support/headless_velka.hpp"
#include "support/keyring_session.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::put;
using testing::slurp;
using testing::TempHome;

constexpr const char* kP = "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd";
constexpr const char* kQ = "0b7c8a3e-1d2f-4e5a-8b9c-0d1e2f3a4b5c";
constexpr const char* kUnreachable = "MCP-Schlüsselspeicher nicht erreichbar.";

// Accepts a lower-case UUID of version 4 only: the third group starts with 4, the fourth with 8,
// 9, a or b. The group pair 4c6e-9f01 fits, for example. regex_match demands that the whole string
// fits.
bool lower_v4(const std::string& id) {
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

// What secret-tool, a client of its own, prints for a server's entry.
std::string lookup(const testing::KeyringSession& session, const std::string& id) {
  platform::SpawnOptions o;
  // The two attributes, service and account, have to equal those the program stores; the account
  // is "mcp-bearer-" followed by the server's id.
  o.argv = {"secret-tool", "lookup",          "service", platform::kCredentialService,
            "account",     "mcp-bearer-" + id};
  // The session's environment leads secret-tool to the same bus, and so to the same keyring, as
  // the program under test.
  o.env = session.env();
  auto run = platform::run_child(o, "", std::chrono::seconds(20));
  // The exit status is not looked at. A missing entry prints nothing and gives "", which the tests
  // compare with; a failed start gives a text that equals no expected secret.
  return run ? run->out : "secret-tool: " + run.error();
}

// Whether any file below the folder holds the bytes.
bool any_file_holds(const fs::path& folder, const std::string& bytes) {
  std::error_code ec;
  // The overloads with an error code do not throw. A folder that cannot be opened gives the end
  // iterator at once, and so the answer false.
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::end(it);
       it.increment(ec)) {
    // Compares raw bytes of the whole content, so the search also works in binary files such as a
    // keyring's.
    if (it->is_regular_file(ec) && slurp(it->path()).find(bytes) != std::string::npos) return true;
  }
  return false;
}

// A program in a throwaway HOME with <W>/App registered as a project.
class Program {
 public:
  // Sets up the folders, lets `prepare` write files, starts the program and then registers the
  // project. `prepare` has to come before the start, because the program reads its lists and
  // profiles then.
  explicit Program(std::map<std::string, std::optional<std::string>> extra = {},
                   const std::function<void(const TempHome&)>& prepare = {}) {
    // Replies contain resolved folders. Without the canonical form, a home below a symbolic link
    // would make the expected paths differ from the answered ones.
    w_ = *workspace::canonical_folder(home.root()) / "w";
    fs::create_directories(w_ / "App");
    if (prepare) prepare(home);
    auto env = home.env();
    // map::merge leaves keys alone that are already there, so a value of the throwaway home wins
    // over one in `extra`.
    env.merge(extra);
    velka.emplace(env);
    // A save refuses projects that are not registered, so each test needs this folder before its
    // first save.
    auto added = velka->call("project_add", json::Value::object({{"path", (w_ / "App").string()}}));
    EXPECT_TRUE(added.find("ok")) << added.raw;
  }
  std::string app_folder() const { return (w_ / "App").string(); }
  // The stdio server of the example, for <W>/app/.
  json::Value docs(const std::string& id = "") const {
    // The project is sent as "app" with a slash at the end, though the folder is called "App". The
    // saved record has to show the registered spelling.
    return json::Value::object({{"id", id},
                                {"name", "docs"},
                                {"transport", "stdio"},
                                {"command", "node"},
                                {"args", json::Array{"s.mjs"}},
                                {"projects", json::Array{(w_ / "app").string() + "/"}},
                                {"agents", json::Array{"codex"}}});
  }
  // Names the folder in its registered form and sets no command. The fixed address is the one that
  // stored tokens are compared with below.
  json::Value http(const std::string& name, const std::string& id = "") const {
    return json::Value::object({{"id", id},
                                {"name", name},
                                {"transport", "http"},
                                {"url", "https://h.test/x"},
                                {"projects", json::Array{app_folder()}},
                                {"agents", json::Array{"claude"}}});
  }
  // The reply's "ok" text as written, or "error: <message>".
  std::string call(const std::string& cmd, json::Value args) {
    auto line = velka->call(cmd, args);
    // Collects the raw lines, errors included, so that the token test can search them at its end.
    // The project_add call of the constructor does not pass through here.
    replies += line.raw + "\n";
    if (auto* e = line.find("error")) return "error: " + (e->is_string() ? e->as_string() : "?");
    return line.ok_text();
  }
  // The default token is JSON null, which means "leave the stored token as it is". A blank string
  // is something else: it removes the token.
  std::string save(json::Value server, json::Value token = nullptr) {
    return call("mcp_server_save",
                json::Value::object({{"server", std::move(server)}, {"bearerToken", token}}));
  }
  std::string remove(const std::string& id) {
    return call("mcp_server_delete", json::Value::object({{"id", id}}));
  }
  std::string list() { return call("mcp_server_list", json::Object{}); }
  fs::path file() const { return home.app_dir() / "mcp-servers.json"; }

  // Declared before `velka` and so destroyed after it: the program is gone before its home folder
  // is deleted.
  TempHome home;
  std::optional<HeadlessVelka> velka;
  std::string replies;

 private:
  fs::path w_;
};

// A reply without an id, such as an error, gives a text that fits no UUID and shows the whole
// reply in the failure message.
std::string id_of(const std::string& reply) {
  auto value = json::parse(reply);
  const json::Value* id = value ? value->find("id") : nullptr;
  return id && id->is_string() ? id->as_string() : "(no id in " + reply + ")";
}

// One server goes through its whole life, with a look at the reply, the file and the backup after
// each step.
TEST(McpServerCommands, SaveListDeleteAndTheFile) {
  auto& session = testing::keyring_session();
  Program p(session.env());
  EXPECT_EQ(p.list(), "[]");
  // Listing is a pure read: it must not create the file.
  EXPECT_FALSE(fs::exists(p.file()));

  const std::string reply = p.save(p.docs());
  const std::string id = id_of(reply);
  EXPECT_TRUE(lower_v4(id)) << reply;
  const std::string folder = json::to_text(json::Value(p.app_folder()));
  // Fields the caller left out are filled in: a fresh id, the active profile, empty texts and
  // enabled as true. The project comes back as <W>/App.
  EXPECT_EQ(reply, R"({"id":")" + id +
                       R"(","profileId":"default","name":"docs","description":"","icon":"",)"
                       R"("usageRule":"","transport":"stdio","command":"node","args":["s.mjs"],)"
                       R"("url":"","projects":[)" +
                       folder + R"(],"agents":["codex"],"enabled":true,"skillIds":[]})");
  const std::string first_file = slurp(p.file());
  // The file has the same fields in the same order as the reply, indented by two spaces and
  // without a line break at the end.
  EXPECT_EQ(first_file, "[\n  {\n    \"id\": \"" + id +
                            "\",\n    \"profileId\": \"default\",\n    \"name\": \"docs\",\n"
                            "    \"description\": \"\",\n    \"icon\": \"\",\n"
                            "    \"usageRule\": \"\",\n    \"transport\": \"stdio\",\n"
                            "    \"command\": \"node\",\n    \"args\": [\n      \"s.mjs\"\n    ],\n"
                            "    \"url\": \"\",\n    \"projects\": [\n      " +
                            folder +
                            "\n    ],\n    \"agents\": [\n      \"codex\"\n    ],\n"
                            "    \"enabled\": true,\n    \"skillIds\": []\n  }\n]");
  // There was no earlier file, so the first save has nothing to keep as a backup.
  EXPECT_FALSE(fs::exists(p.home.app_dir() / "mcp-servers.json.bak"));
  EXPECT_EQ(p.list(), "[" + reply + "]");

  // A second save keeps the first version as the backup.
  json::Value described = p.docs(id);
  // The record carries the id of the first save, which makes this an update and not a second
  // server of the same name.
  described["description"] = "Handbuch";
  const std::string second = p.save(described);
  EXPECT_NE(second.find(R"("description":"Handbuch")"), std::string::npos) << second;
  EXPECT_EQ(slurp(p.home.app_dir() / "mcp-servers.json.bak"), first_file);
  EXPECT_FALSE(fs::exists(p.home.app_dir() / "mcp-servers.json.tmp"));

  // An unchanged record keeps its place.
  const std::string mail = p.save(p.http("mail"));
  // Sends back exactly what the program answered. The next line shows that the record was replaced
  // in place: it still stands before "mail", which was added later.
  EXPECT_EQ(p.save(json::parse(second).value()), second);
  EXPECT_EQ(p.list(), "[" + second + "," + mail + "]");

  // A successful delete answers null. The second attempt is an error, so a caller learns that the
  // server was already gone.
  EXPECT_EQ(p.remove(id), "null");
  EXPECT_EQ(p.remove(id), "error: MCP nicht im aktiven Profil gefunden.");
  EXPECT_EQ(p.remove(id_of(mail)), "null");
  // Deleting the last server leaves a file with an empty list. At the next start that counts as
  // valid, so the backup with the old servers is not brought back.
  EXPECT_EQ(slurp(p.file()), "[]");
  EXPECT_EQ(p.list(), "[]");
}

// The file mixes three profiles while the second one is active. Changes must touch only that
// profile's records and carry the others along unchanged.
TEST(McpServerCommands, OnlyTheActiveProfilesServersAreSeenAndOthersSurvive) {
  auto& session = testing::keyring_session();
  struct Entry {
    const char* id;
    const char* profile;
    const char* name;
  };
  std::vector<records::McpServer> servers;
  // The order default, P, Q, P places foreign records before and between the visible ones, so a
  // save that regroups the list would be noticed.
  for (const Entry& e : {Entry{"6e0d3f0c-2b54-4a8e-9a39-0f6a2b1c9d11", "default", "a"},
                         Entry{"8d4b2c7a-5e6f-4a1b-9c8d-7e6f5a4b3c2d", kP, "b"},
                         Entry{"1a2b3c4d-5e6f-4a1b-8c9d-0e1f2a3b4c5d", kQ, "c"},
                         Entry{"9f8e7d6c-5b4a-4c3d-8e2f-1a0b9c8d7e6f", kP, "d"}}) {
    records::McpServer s;
    s.id = e.id;
    s.profile_id = e.profile;
    s.name = e.name;
    s.transport = "stdio";
    servers.push_back(s);
  }
  Program p(session.env(), [&](const TempHome& home) {
    put(home.app_dir() / "profiles.json",
        std::string(R"({"active":")") + kP +
            R"(","items":[{"id":"default","name":"Standard"},{"id":")" + kP + R"(","name":"P"}]})");
    put(home.app_dir() / "mcp-servers.json",
        records::serialize_mcp_servers(servers, json::Layout::kIndented));
  });
  // The expected list is records 1 and 3, in compact form as in a reply.
  EXPECT_EQ(p.list(), records::serialize_mcp_servers(std::vector{servers[1], servers[3]}));

  // The request names no profile, so the record is given the active one, P.
  const std::string saved = p.save(p.docs());
  EXPECT_NE(saved.find(std::string(R"("profileId":")") + kP + "\""), std::string::npos) << saved;
  EXPECT_EQ(p.remove(servers[1].id), "null");
  // The id exists, but in profile Q. The answer is the same as for an unknown id.
  EXPECT_EQ(p.remove(servers[2].id), "error: MCP nicht im aktiven Profil gefunden.");
  EXPECT_EQ(p.list(), "[" + records::serialize_mcp_server(servers[3]) + "," + saved + "]");
  auto file = records::mcp_servers_from_text(slurp(p.file()));
  ASSERT_TRUE(file) << file.error();
  // Four records at the start, one saved and one removed make four again. The order is now a, c, d
  // and then the new one.
  ASSERT_EQ(file->size(), 4u);
  EXPECT_EQ((*file)[0], servers[0]);
  EXPECT_EQ((*file)[1], servers[2]);
  EXPECT_EQ((*file)[2], servers[3]);
}

// A token is stored as one keyring entry per server. The test follows that entry through saving,
// keeping, refusing, replacing and removing, reading it with a separate client.
TEST(McpServerCommands, TokensLiveInTheKeyringOnly) {
  auto& session = testing::keyring_session();
  Program p(session.env());
  const std::string saved = p.save(p.http("web"), "  t0k  ");
  const std::string id = id_of(saved);
  ASSERT_TRUE(lower_v4(id)) << saved;
  // The address is stored with the token, so a later change of the server's address can be
  // noticed. The blanks around the token are gone.
  const std::string secret = R"({"token":"t0k","url":"https://h.test/x"})";
  EXPECT_EQ(lookup(session, id), secret);

  // None keeps it; refused tokens change nothing, neither list nor entry.
  EXPECT_EQ(p.save(p.http("web", id), nullptr), saved);
  EXPECT_EQ(lookup(session, id), secret);
  const std::string before = slurp(p.file());
  // Sent together with the bad tokens: had the record been saved before the token was checked, the
  // new name would show up in the file.
  json::Value renamed = p.http("web2", id);
  // One value is a single byte over the limit of 8,192, the other has a line break inside, which
  // would not fit into an HTTP header.
  for (const std::string& bad : {std::string(8193, 't'), std::string("a\nb")}) {
    EXPECT_EQ(p.save(renamed, bad), "error: Ungültiger MCP-Token.");
  }
  EXPECT_EQ(slurp(p.file()), before);
  EXPECT_EQ(lookup(session, id), secret);
  EXPECT_EQ(p.save(p.http("web", id), std::string(8192, 'k')), saved);
  EXPECT_EQ(lookup(session, id),
            R"({"token":")" + std::string(8192, 'k') + R"(","url":"https://h.test/x"})");

  // Blank removes it, also when there is none.
  EXPECT_EQ(p.save(p.http("web", id), "   "), saved);
  // secret-tool prints nothing for a missing entry, so the empty string means that the entry is
  // gone and not just blank.
  EXPECT_EQ(lookup(session, id), "");
  EXPECT_EQ(p.save(p.http("web", id), "   "), saved);

  // Deleting removes the entry; a server without one deletes as well.
  EXPECT_EQ(p.save(p.http("web", id), "t0k"), saved);
  EXPECT_EQ(lookup(session, id), secret);
  EXPECT_EQ(p.remove(id), "null");
  EXPECT_EQ(lookup(session, id), "");
  // A stdio server that never had a token: its delete must not fail because there is nothing to
  // remove from the keyring.
  const std::string plain = p.save(p.docs());
  EXPECT_EQ(p.remove(id_of(plain)), "null");
  EXPECT_EQ(p.list(), "[]");

  // The token reached no reply, line or file of the program.
  p.velka->close_and_wait();
  // Joined after the program has ended, so late output is included as well.
  std::string output = p.replies + p.velka->output_text() + p.velka->stderr_text();
  EXPECT_EQ(output.find("t0k"), std::string::npos) << output;
  EXPECT_FALSE(any_file_holds(p.home.root(), "t0k"));
  EXPECT_FALSE(any_file_holds(session.root(), "t0k")) << "the keyring's file is encrypted";
}

TEST(McpServerCommands, WithoutASecretServiceTheListChangeStands) {
  // An empty folder: no socket called no-bus exists in it, so connecting to the session bus fails.
  TempHome elsewhere;
  Program p({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (elsewhere.root() / "no-bus").string()}});
  // No token asked for: the store is not needed.
  EXPECT_EQ(id_of(p.save(p.docs())).size(), 36u);
  // The record is written before the token is stored. An unreachable store thus gives an error for
  // a server that is already in the list.
  EXPECT_EQ(p.save(p.http("web"), "t0k"), std::string("error: ") + kUnreachable);
  auto listed = json::parse(p.list());
  ASSERT_TRUE(listed && listed->is_array());
  ASSERT_EQ(listed->as_array().size(), 2u);
  // The failed save answered with a message and no id, so the id has to come from the list.
  const std::string id = listed->as_array()[1].find("id")->as_string();
  EXPECT_EQ(listed->as_array()[1].find("name")->as_string(), "web");
  // Deleting works in the same order: the server leaves the list first, then the store fails. One
  // entry remains afterwards.
  EXPECT_EQ(p.remove(id), std::string("error: ") + kUnreachable);
  listed = json::parse(p.list());
  ASSERT_TRUE(listed && listed->is_array());
  EXPECT_EQ(listed->as_array().size(), 1u);
  EXPECT_FALSE(any_file_holds(p.home.root(), "t0k"));
}

// A save writes a temporary file first. Blocking that step must stop the change completely, in
// memory as well as on disk.
TEST(McpServerCommands, ABlockedWriteAnswersTheSystemsTextAndChangesNothing) {
  Program p(testing::keyring_session().env());
  const std::string saved = p.save(p.docs());
  const std::string id = id_of(saved);
  const std::string before = slurp(p.file());
  // A folder where the temporary file goes; modes would not stop root.
  const fs::path temp = p.home.app_dir() / "mcp-servers.json.tmp";
  fs::create_directory(temp);
  // Attempts the same kind of write here to learn the system's text, so no wording is fixed in the
  // test.
  const std::string system_text = "error: " + platform::write_file(temp, "").error();

  json::Value changed = json::parse(saved).value();
  changed["description"] = "geändert";
  // An update, a new record and a delete all take the same way through the file, so they give the
  // same message.
  EXPECT_EQ(p.save(changed), system_text);
  EXPECT_EQ(p.save(p.http("web")), system_text);
  EXPECT_EQ(p.remove(id), system_text);
  // The program's own list is unchanged too; otherwise the next successful save would bring the
  // refused changes into the file.
  EXPECT_EQ(p.list(), "[" + saved + "]");
  EXPECT_EQ(slurp(p.file()), before);
  // The failure comes before the old file is touched, so no backup appears either.
  EXPECT_FALSE(fs::exists(p.home.app_dir() / "mcp-servers.json.bak"));

  // Once the obstacle is gone the same delete works, so the failed attempts left no state behind
  // that blocks later writes.
  fs::remove(temp);
  EXPECT_EQ(p.remove(id), "null");
  EXPECT_EQ(slurp(p.file()), "[]");
}

// With neither file usable, the program ends with a message instead of starting with an empty
// list, which the next save would write over the user's data.
TEST(McpServerCommands, BothListsDamagedEndTheStart) {
  TempHome home;
  put(home.app_dir() / "mcp-servers.json", "{kaputt");
  put(home.app_dir() / "mcp-servers.json.bak", "{}");
  HeadlessVelka velka(home.env());
  EXPECT_EQ(velka.close_and_wait().code, 101);
  // The reason comes from the backup, whose "{}" is valid JSON but no list, and not from the
  // damaged main file. Nothing else may stand on stderr.
  EXPECT_EQ(velka.stderr_text(), "Fehler beim Starten der Velka-App: MCP-Liste ist beschädigt: " +
                                     records::mcp_servers_from_text("{}").error() + "\n");
  // The damaged text is left as it was, so its content can still be rescued by hand.
  EXPECT_EQ(slurp(home.app_dir() / "mcp-servers.json"), "{kaputt");
}

}  // namespace
}  // namespace velka::tools
