// Saving and deleting MCP servers in this process: the rules a record must
// keep, the profile a record belongs to, the file written under the lock, and
// the bearer token next to it (an in-memory store that can fail on demand).
// The program's own commands, the keyring and the reply forms are in
// mcp_server_commands_test.cpp.
#include "tools/mcp_servers.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "json/parse.hpp"
#include "platform/files.hpp"
#include "support/fake_credentials.hpp"
#include "support/run_together.hpp"
#include "support/temp_home.hpp"
#include "tools/mcp_tokens.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using platform::kCredentialService;
using records::McpServer;
using testing::slurp;

constexpr const char* kP = "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd";
constexpr const char* kQ = "0b7c8a3e-1d2f-4e5a-8b9c-0d1e2f3a4b5c";
constexpr const char* kUnregistered = "Projekt ist nicht in Velka registriert.";
constexpr const char* kTransport = "MCP-Transport muss stdio oder http sein.";
constexpr const char* kHttps = "MCP-Adressen müssen HTTPS verwenden (außer lokal).";
constexpr const char* kUnreachable = "MCP-Schlüsselspeicher nicht erreichbar.";

// The form of ids that the program gives out itself: lower case, version 4. Ids sent by a caller
// may have other forms, as the tests below show.
bool lower_v4(const std::string& id) {
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

// Works with pieces of several bytes. "ä" takes two bytes in UTF-8, so 2,000 of them are 4,000
// bytes but 2,000 characters.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A record that is put straight into the list, past the rules of a save. Its project "/elsewhere"
// is not registered, so saving it unchanged would be refused.
McpServer stored(std::string id, std::string profile, std::string name) {
  McpServer s;
  s.id = std::move(id);
  s.profile_id = std::move(profile);
  s.name = std::move(name);
  s.transport = "stdio";
  s.command = "node";
  s.projects = {"/elsewhere"};
  s.agents = {"codex"};
  return s;
}

// A registry with its file in a throwaway folder, a project registry holding
// <W>/App, and a credential store in memory.
class Registry {
 public:
  // Builds the folders and the project registry first, then fills the server list under its lock.
  // The given servers are only in memory; the first successful save writes them to the file.
  explicit Registry(std::string active = "default", std::vector<McpServer> servers = {}) {
    base_ = *workspace::canonical_folder(home_.root());
    fs::create_directories(base_ / "Chats");
    fs::create_directories(base_ / "w" / "App");
    // Both paths have to be set before project_add, which works on this workspace.
    workspace_->projects_file = base_ / "projects.json";
    workspace_->chats_dir = base_ / "Chats";
    // Keeps the folder as the project registry spells it, for comparison with the projects of
    // saved records.
    app_folder = workspace::project_add(*workspace_, (base_ / "w" / "App").string())->path;
    registry->servers_file = base_ / "mcp-servers.json";
    registry->profiles_file = base_ / "profiles.json";
    // The guard lives to the end of the constructor, so profiles and servers are set under one
    // lock.
    auto data = registry->data.lock_ignoring_poison();
    data->profiles = records::default_profile_store();
    // Copies the id into a new item before the next line moves it away. Turning the two lines
    // around would leave the new item with an unusable id.
    if (active != "default") data->profiles.items.push_back({active, "P", "", ""});
    data->profiles.active = std::move(active);
    data->servers = std::move(servers);
  }

  // A valid stdio record for <W>/app/ (resolved to <W>/App) with the name.
  McpServer record(std::string name) const {
    // Leaves the id empty, so each save of such a record creates a new server. Tests change single
    // fields of it.
    McpServer s;
    s.name = std::move(name);
    s.transport = "stdio";
    s.command = "node";
    s.args = {"s.mjs"};
    // Lower case and a trailing slash: a save has to find the registered folder from this form.
    s.projects = {(base_ / "w" / "app").string() + "/"};
    s.agents = {"codex"};
    return s;
  }
  Result<McpServer> save(McpServer server, std::optional<std::string> token = std::nullopt) {
    // The record goes in by value, so a test's own copy keeps its unresolved project and empty id.
    // What was really stored is in the result.
    return mcp_server_save(*registry, *workspace_, std::move(server), token, credentials);
  }
  // The message, or "ok".
  std::string outcome(McpServer server, std::optional<std::string> token = std::nullopt) {
    // Reduces the result to one string for the tables. An expected "ok" and an expected message
    // can then be compared in the same way.
    auto saved = save(std::move(server), std::move(token));
    return saved ? "ok" : saved.error();
  }
  std::string remove(std::string_view id) {
    auto removed = mcp_server_delete(*registry, id, credentials);
    return removed ? "ok" : removed.error();
  }
  // Returns a copy that is made while the lock is held, so later saves do not change what a test
  // compares.
  std::vector<McpServer> held() { return registry->data.lock_ignoring_poison()->servers; }
  std::vector<std::string> held_names() {
    std::vector<std::string> names;
    for (const auto& s : held()) names.push_back(s.name);
    return names;
  }
  std::string file() const { return slurp(registry->servers_file); }
  // Asks the fake store directly, past the code under test. No value means that there is no entry.
  std::optional<std::string> secret(const std::string& id) const {
    return credentials.secret(kCredentialService, "mcp-bearer-" + id);
  }

  std::shared_ptr<McpRegistry> registry = std::make_shared<McpRegistry>();
  // Public, so that tests can set failures on it between two calls and clear them again.
  testing::FakeCredentials credentials;
  std::string app_folder;

 private:
  testing::TempHome home_;
  fs::path base_;
  std::shared_ptr<workspace::Workspace> workspace_ = std::make_shared<workspace::Workspace>();
};

// Each row takes a valid record, changes it and expects either "ok" or the message of the first
// broken rule. The lengths are tested in pairs: the largest allowed value and the next one.
TEST(McpServerSave, RulesInTheirOrder) {
  Registry r;
  // The same UUID without hyphens, in the usual form, in braces with capitals, and as a URN. A
  // save accepts them all as skill ids.
  const std::string four_forms[] = {
      "3f2c1a9e8b7d4c6e9f0123456789ABCD", "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd",
      "{3F2C1A9E-8B7D-4C6E-9F01-23456789ABCD}", "urn:uuid:3f2c1a9e-8b7d-4c6e-9f01-23456789abcd"};
  struct Row {
    const char* what;
    // The change is applied to a record that is otherwise valid, so a message can only come from
    // the changed fields.
    std::function<void(McpServer&)> change;
    std::string outcome;
  };
  // Text limits count characters and not bytes: 200 "ü" are 400 bytes and pass. Numbers of entries
  // are limited as well, even when the entries are equal, as with 20 and 21 copies of one skill
  // id.
  const Row rows[] = {
      {"icon Plug", [](McpServer& s) { s.icon = "Plug"; }, "Unbekanntes MCP-Symbol."},
      {"rules 1 and 5 fail",
       [](McpServer& s) {
         // Both the icon and the name are wrong; the icon's message shows that it is checked
         // first.
         s.icon = "Plug";
         s.name = "a b";
       },
       "Unbekanntes MCP-Symbol."},
      {"icon calendar", [](McpServer& s) { s.icon = "calendar"; }, "ok"},
      {"2,000 ä as rule", [](McpServer& s) { s.usage_rule = repeat("ä", 2000); }, "ok"},
      {"2,001 ä as rule", [](McpServer& s) { s.usage_rule = repeat("ä", 2001); },
       "Die Nutzungsregel darf maximal 2.000 Zeichen enthalten."},
      {"200 ü as description", [](McpServer& s) { s.description = repeat("ü", 200); }, "ok"},
      {"201 ü as description", [](McpServer& s) { s.description = repeat("ü", 201); },
       "Die Kurzbeschreibung darf maximal 200 Zeichen enthalten."},
      {"four UUID forms as skills",
       [&](McpServer& s) { s.skill_ids.assign(std::begin(four_forms), std::end(four_forms)); },
       "ok"},
      {"20 skills", [&](McpServer& s) { s.skill_ids.assign(20, four_forms[1]); }, "ok"},
      {"21 skills", [&](McpServer& s) { s.skill_ids.assign(21, four_forms[1]); },
       "Ungültige Skill-Zuordnung (maximal 20)."},
      {"skill abc", [](McpServer& s) { s.skill_ids = {"abc"}; },
       "Ungültige Skill-Zuordnung (maximal 20)."},
      {"name of 60", [](McpServer& s) { s.name = "a-_" + std::string(57, 'Z'); }, "ok"},
      {"name of 61", [](McpServer& s) { s.name = std::string(61, 'a'); }, "Ungültiger MCP-Name."},
      {"name empty", [](McpServer& s) { s.name = ""; }, "Ungültiger MCP-Name."},
      {"name a b", [](McpServer& s) { s.name = "a b"; }, "Ungültiger MCP-Name."},
      {"name a.b", [](McpServer& s) { s.name = "a.b"; }, "Ungültiger MCP-Name."},
      {"name VELKA-COMPUTER", [](McpServer& s) { s.name = "VELKA-COMPUTER"; },
       "Ungültiger MCP-Name."},
      {"name Velka", [](McpServer& s) { s.name = "Velka"; }, "Ungültiger MCP-Name."},
      {"name ä", [](McpServer& s) { s.name = "ä"; }, "Ungültiger MCP-Name."},
      {"id xyz", [](McpServer& s) { s.id = "xyz"; }, "Ungültige MCP-ID."},
      {"no agent", [](McpServer& s) { s.agents = {}; }, "Genau ein Agent muss gewählt werden."},
      {"two agents",
       [](McpServer& s) {
         // Each of the two is valid alone, so only their number can be the reason for the refusal.
         s.agents = {"codex", "claude"};
       },
       "Genau ein Agent muss gewählt werden."},
      {"agent Codex", [](McpServer& s) { s.agents = {"Codex"}; },
       "Genau ein Agent muss gewählt werden."},
      {"agent harness", [](McpServer& s) { s.agents = {"harness"}; }, "ok"},
      {"no project", [](McpServer& s) { s.projects = {}; },
       "Genau ein Projekt muss gewählt werden."},
      {"32 projects", [](McpServer& s) { s.projects = std::vector(32, s.projects[0]); }, "ok"},
      {"33 projects", [](McpServer& s) { s.projects = std::vector(33, s.projects[0]); },
       "Genau ein Projekt muss gewählt werden."},
      {"transport HTTP", [](McpServer& s) { s.transport = "HTTP"; }, kTransport},
      {"blank command", [](McpServer& s) { s.command = "  \t "; }, kTransport},
      {"command of 500", [](McpServer& s) { s.command = std::string(500, 'c'); }, "ok"},
      {"command of 501", [](McpServer& s) { s.command = std::string(501, 'c'); }, kTransport},
      {"32 arguments", [](McpServer& s) { s.args.assign(32, "a"); }, "ok"},
      {"33 arguments", [](McpServer& s) { s.args.assign(33, "a"); }, kTransport},
      {"argument of 2,000", [](McpServer& s) { s.args = {std::string(2000, 'a')}; }, "ok"},
      {"argument of 2,001", [](McpServer& s) { s.args = {std::string(2001, 'a')}; }, kTransport},
      // The folder is resolved before any rule is looked at.
      {"unregistered folder",
       [](McpServer& s) {
         // The icon is wrong as well, yet the message is about the folder.
         s.icon = "Plug";
         s.projects = {"/nowhere/App"};
       },
       kUnregistered},
  };
  // Accepted records stay in the registry, and a name may appear only once per profile. The
  // counter gives s0, s1 and so on, so that no row fails because of an earlier one.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    McpServer s = r.record("s" + std::to_string(n++));
    row.change(s);
    // Taken before the save, as the file already holds the records of the earlier accepted rows.
    const std::string before = r.file();
    const size_t held = r.held().size();
    EXPECT_EQ(r.outcome(s), row.outcome);
    if (row.outcome != "ok") {
      EXPECT_EQ(r.file(), before) << "a refused save writes nothing";
      EXPECT_EQ(r.held().size(), held);
    }
  }
}

// HTTPS is open to any host, plain HTTP only to this machine. Addresses with a user or a password
// are refused in both cases, as the list is stored in a readable file.
TEST(McpServerSave, HttpAddresses) {
  Registry r;
  struct Row {
    std::string url;
    std::string outcome;
  };
  // The part before the filler has 15 characters, so the whole is exactly 2,000 long. One more "a"
  // makes 2,001 and is refused.
  const std::string longest = "https://h.test/" + std::string(2000 - 15, 'a');
  const Row rows[] = {
      {"http://LOCALHOST:8080/mcp", "ok"},
      {"http://127.1:3000/", "ok"},
      {"http://[0:0:0:0:0:0:0:1]/", "ok"},
      {"http://localhost", "ok"},
      {"https://h.test/x", "ok"},
      {longest, "ok"},
      {longest + "a", "MCP-Adresse ist zu lang."},
      {"http://localhost./", kHttps},
      {"http://10.0.0.1/", kHttps},
      {"http://127.0.0.2/", kHttps},
      {"ftp://h/", kHttps},
      {"HTTPS://h.test/", "ok"},
      {"https://u@h/", "MCP-Anmeldedaten gehören nicht in die Adresse."},
      {"https://:p@h/", "MCP-Anmeldedaten gehören nicht in die Adresse."},
      {"http://u:p@localhost/", "MCP-Anmeldedaten gehören nicht in die Adresse."},
      {"https://", "Ungültige MCP-Adresse."},
      {"h.test/x", "Ungültige MCP-Adresse."},
      {"", "Ungültige MCP-Adresse."},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    McpServer s = r.record("h" + std::to_string(n++));
    s.transport = "http";
    // An HTTP server needs no command; the rule about a blank command holds for stdio only.
    s.command = "";
    s.url = row.url;
    EXPECT_EQ(r.outcome(s), row.outcome);
  }
}

// Profile P is active while the list already has a "docs" in the default profile and one in Q. The
// test covers where a record lands, which ids and names clash, and what may be deleted.
TEST(McpServerSave, ProfilesAndIds) {
  McpServer in_default = stored("6e0d3f0c-2b54-4a8e-9a39-0f6a2b1c9d11", "default", "docs");
  McpServer in_q = stored("8d4b2c7a-5e6f-4a1b-9c8d-7e6f5a4b3c2d", kQ, "docs");
  Registry r(kP, {in_default, in_q});

  // A new record without id and profile lands in P with a fresh id.
  auto fresh = r.save(r.record("docs"));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->profile_id, kP) << "Q's docs is no obstacle";
  EXPECT_TRUE(lower_v4(fresh->id)) << fresh->id;
  // The project was sent as "app/" and is stored as the registered folder.
  EXPECT_EQ(fresh->projects, std::vector<std::string>{r.app_folder});
  // So does one that names no profile (empty).
  McpServer unnamed = r.record("docs2");
  unnamed.profile_id = "";
  EXPECT_EQ(r.outcome(unnamed), "ok");

  McpServer again = in_default;
  // The stored project would be refused first as unregistered. With a valid folder the foreign
  // profile is the only reason left.
  again.projects = {r.app_folder};
  EXPECT_EQ(r.outcome(again),
            "Dieser MCP gehört zu einem anderen Profil. Bitte die Übersicht neu öffnen.");
  McpServer new_in_q = r.record("neu");
  new_in_q.profile_id = kQ;
  EXPECT_EQ(r.outcome(new_in_q),
            "Dieser MCP gehört zu einem anderen Profil. Bitte die Übersicht neu öffnen.");
  // The record claims profile P, so the first profile check passes. Its id, however, belongs to a
  // server of Q, and this gives the second message.
  McpServer takes_q = r.record("anders");
  takes_q.id = in_q.id;
  takes_q.profile_id = kP;
  EXPECT_EQ(r.outcome(takes_q), "MCP gehört zu einem anderen Profil.");
  // Names are compared without regard to case and within the active profile: "DOCS" meets the
  // "docs" saved above in P.
  EXPECT_EQ(r.outcome(r.record("DOCS")), "Ein MCP-Server mit diesem Namen existiert bereits.");
  // Renaming a server to its own name in another case is no clash.
  McpServer renamed = *fresh;
  renamed.name = "Docs";
  EXPECT_EQ(r.outcome(renamed), "ok");

  // An unknown well-formed id stays as sent and is appended.
  McpServer known_id = r.record("extern");
  // Braces and capitals are a valid UUID form, so the id passes and is not rewritten.
  known_id.id = "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}";
  known_id.profile_id = kP;
  EXPECT_EQ(r.outcome(known_id), "ok");
  EXPECT_EQ(r.held().back().id, known_id.id);
  // Two servers given at the start, then the renamed one in its old place, then the two added
  // later. The refused records left no trace.
  EXPECT_EQ(r.held_names(), (std::vector<std::string>{"docs", "docs", "Docs", "docs2", "extern"}));

  EXPECT_EQ(r.remove(in_q.id), "MCP nicht im aktiven Profil gefunden.");
  EXPECT_EQ(r.remove(in_default.id), "MCP nicht im aktiven Profil gefunden.");
  // The same UUID as that of "extern", in its usual form. It passes as an id but does not find the
  // server.
  EXPECT_EQ(r.remove("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
            "MCP nicht im aktiven Profil gefunden.")
      << "ids compare byte for byte";
  EXPECT_EQ(r.remove(fresh->id), "ok");
  EXPECT_EQ(r.remove(fresh->id), "MCP nicht im aktiven Profil gefunden.");

  // The other profiles' servers stayed in the file through every write.
  auto file = records::mcp_servers_from_text(r.file());
  ASSERT_TRUE(file) << file.error();
  // The file and the list in memory agree after this mix of accepted and refused changes.
  EXPECT_EQ(*file, r.held());
  EXPECT_EQ(file->at(0), in_default);
  EXPECT_EQ(file->at(1), in_q);
  // Five were held before the one successful delete.
  EXPECT_EQ(file->size(), 4u);
}

// Memory and file must change together or not at all. A folder in the place of the temporary file
// makes each write fail.
TEST(McpServerSave, AFailedWriteChangesNeitherListNorFile) {
  Registry r;
  auto first = r.save(r.record("erster"));
  ASSERT_TRUE(first) << first.error();
  const std::string before = r.file();
  const fs::path temp = r.registry->servers_file.string() + ".tmp";
  fs::create_directory(temp);
  // The system's text for the temporary file, whoever runs the test.
  const std::string system_text = platform::write_file(temp, "").error();
  // Makes sure that the folder really blocks the write; otherwise the comparisons below would mean
  // nothing.
  ASSERT_FALSE(system_text.empty());

  McpServer changed = *first;
  changed.description = "geändert";
  // The three ways to change the list: an update, a new record and a delete. Each one passes on
  // the system's text.
  EXPECT_EQ(r.outcome(changed), system_text);
  EXPECT_EQ(r.outcome(r.record("zweiter")), system_text);
  EXPECT_EQ(r.remove(first->id), system_text);
  EXPECT_EQ(r.held(), std::vector<McpServer>{*first});
  EXPECT_EQ(r.file(), before);

  fs::remove(temp);
  EXPECT_EQ(r.outcome(changed), "ok");
  // The same update succeeds once the folder is gone, and the refused "zweiter" does not turn up
  // with it.
  EXPECT_EQ(r.held(), std::vector<McpServer>{changed});
}

// A save reads the list, changes it and writes it. Were the lock released in between, one thread
// could overwrite what the other had just added.
TEST(McpServerSave, TwoThreadsSavingLoseNothing) {
  Registry r;
  // Shared by both threads and atomic, so the 2 times 25 saves get the names n0 to n49, each one
  // once. A repeated name would be refused as a clash.
  std::atomic<int> next{0};
  auto failures = testing::run_together(2, [&] {
    std::string failed;
    for (int i = 0; i < 25; ++i) {
      auto saved = r.save(r.record("n" + std::to_string(next++)));
      // Errors are collected as text and returned, so that they are reported in the main thread.
      if (!saved) failed += saved.error() + "\n";
    }
    return failed;
  });
  // The message is evaluated only when the check fails, so failures[0] is not read from an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures[0];
  auto file = records::mcp_servers_from_text(r.file());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->size(), 50u);
  // Also compares the order: the last write has to hold exactly the list in memory.
  EXPECT_EQ(*file, r.held());
}

// A save first checks the token, then writes the list, then changes the store. A bad token
// therefore stops everything, while a failing store leaves the saved record in place.
TEST(McpServerSave, TokenStepAndItsFailures) {
  Registry r;
  McpServer http = r.record("web");
  http.transport = "http";
  http.url = "https://h.test/x";
  // Blanks and tabs at both ends are removed before the token is stored.
  auto saved = r.save(http, "  t0k\t");
  ASSERT_TRUE(saved) << saved.error();
  const std::string id = saved->id;
  EXPECT_EQ(r.secret(id), R"({"token":"t0k","url":"https://h.test/x"})");

  // Refused tokens change nothing; 8,192 bytes pass.
  McpServer moved = *saved;
  // The new address would show in the list if a save with a refused token still went through.
  moved.url = "https://h.test/y";
  // One byte too many, a line feed inside, and a carriage return at the end, which is refused and
  // not trimmed away.
  for (const std::string& bad : {std::string(8193, 't'), std::string("a\nb"), std::string("a\r")}) {
    EXPECT_EQ(r.outcome(moved, bad), "Ungültiger MCP-Token.");
  }
  EXPECT_EQ(r.held(), std::vector<McpServer>{*saved});
  EXPECT_EQ(r.secret(id), R"({"token":"t0k","url":"https://h.test/x"})");
  EXPECT_EQ(r.outcome(*saved, std::string(8192, 't')), "ok");
  EXPECT_EQ(r.secret(id),
            R"({"token":")" + std::string(8192, 't') + R"(","url":"https://h.test/x"})");

  // None keeps the token (also when the address changes); blank removes it.
  EXPECT_EQ(r.outcome(moved), "ok");
  // The entry still names the old address. The save allows this; it is the bearer header that
  // later refuses a token whose address does not match.
  EXPECT_TRUE(r.secret(id));
  EXPECT_EQ(r.outcome(moved, " \t "), "ok");
  EXPECT_FALSE(r.secret(id));
  // Removing an entry that is not there counts as success.
  EXPECT_EQ(r.outcome(moved, ""), "ok") << "removing twice";

  // Store failures come after the write: the record stays saved.
  r.credentials.write_failure = "Sammlung gesperrt";
  McpServer described = moved;
  described.description = "mit Token";
  EXPECT_EQ(r.outcome(described, "t1"),
            "MCP-Token konnte nicht im Windows-Schlüsselspeicher gespeichert werden.");
  // The new description is in the list although the caller got an error. Saving the token again is
  // then enough.
  EXPECT_EQ(r.held(), std::vector<McpServer>{described});
  r.credentials.write_failure.reset();
  // The next step needs a stored token that it can fail to remove, so the test stops here without
  // one.
  ASSERT_EQ(r.outcome(described, "t1"), "ok");
  r.credentials.remove_failure = "Zugriff verweigert";
  // A blank token asks for a removal, which the fake now refuses; the entry stays.
  EXPECT_EQ(r.outcome(described, " "), "MCP-Token konnte nicht entfernt werden.");
  EXPECT_TRUE(r.secret(id));
  r.credentials.unavailable = "kein Dienst";
  EXPECT_EQ(r.outcome(r.record("neu"), "t2"), kUnreachable);
  // The new server was added before the store turned out to be unreachable.
  EXPECT_EQ(r.held().back().name, "neu");
  // Without a token the store is not asked.
  EXPECT_EQ(r.outcome(r.record("ohne")), "ok");

  // Deleting: the server goes whatever the store answers.
  EXPECT_EQ(r.remove(id), kUnreachable);
  // The store answers again, but remove_failure is still set. So the next delete gets past the
  // connection and fails at the removal.
  r.credentials.unavailable.reset();
  // The first server is "neu" by now, as "web" has just left the list in spite of the store's
  // error.
  EXPECT_EQ(r.remove(r.held().front().id),
            "Verbindung entfernt, gespeicherter Token konnte nicht entfernt werden.");
  r.credentials.remove_failure.reset();
  EXPECT_EQ(r.held_names(), std::vector<std::string>{"ohne"});
  // A delete with a failing store can leave a token behind without a server that belongs to it.
  EXPECT_TRUE(r.secret(id)) << "the failed removals left it";
  EXPECT_EQ(r.remove(r.held().front().id), "ok") << "a server without a token";
  // An emptied list is written as "[]"; the file is not deleted.
  EXPECT_EQ(r.file(), "[]");
}

// Reads the stored secret back and makes the header from it, but only if the address saved with it
// is still the server's address.
TEST(McpBearerHeader, FromTheStoredSecret) {
  testing::FakeCredentials store;
  McpServer http = stored("6e0d3f0c-2b54-4a8e-9a39-0f6a2b1c9d11", "default", "web");
  http.transport = "http";
  http.url = "https://h.test/x";
  const std::string account = "mcp-bearer-" + http.id;
  // The prefix keeps an error apart from a header text in the same column.
  auto header = [&](const McpServer& s) {
    auto h = mcp_bearer_header(s, store);
    return h ? json::to_text(*h) : "message: " + h.error();
  };

  // A stdio server never reaches the store, even one that does not answer.
  store.unavailable = "kein Dienst";
  // An exact copy apart from the transport. The empty header is then due to the transport and not
  // to a missing entry, as the store would answer with an error here.
  McpServer local = http;
  local.transport = "stdio";
  EXPECT_EQ(header(local), "{}");
  // Compared exactly: only the lower-case "http" leads to the store.
  local.transport = "HTTP";
  EXPECT_EQ(header(local), "{}");
  EXPECT_EQ(header(http), std::string("message: ") + kUnreachable);
  store.unavailable.reset();
  // The store answers now but has no entry. That is no error: the server is used without a header.
  EXPECT_EQ(header(http), "{}");

  struct Row {
    std::string secret;
    std::string header;
  };
  // The addresses have to be equal as text, so one more slash at the end counts as a change, and
  // so does a missing address or one that is no string. The order of the keys does not matter, and
  // a blank inside the token is kept.
  const Row rows[] = {
      {R"({"token":"t0k","url":"https://h.test/x"})", R"({"Authorization":"Bearer t0k"})"},
      {R"({"url":"https://h.test/x","token":"t 0"})", R"({"Authorization":"Bearer t 0"})"},
      {R"({"token":"t0k","url":"https://h.test/x/"})",
       "message: Die MCP-Adresse wurde geändert. Bitte den Token für diese Adresse erneut "
       "speichern."},
      {R"({"token":"t0k"})",
       "message: Die MCP-Adresse wurde geändert. Bitte den Token für diese Adresse erneut "
       "speichern."},
      {R"({"token":"t0k","url":5})",
       "message: Die MCP-Adresse wurde geändert. Bitte den Token für diese Adresse erneut "
       "speichern."},
      {"x", "message: MCP-Zugangsdaten bitte erneut speichern."},
      {"", "message: MCP-Zugangsdaten bitte erneut speichern."},
      {R"({"url":"https://h.test/x"})", "message: MCP-Token fehlt."},
      {R"({"token":null,"url":"https://h.test/x"})", "message: MCP-Token fehlt."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secret);
    // Put straight into the fake's map, past mcp_token_save, because that would not write such
    // damaged secrets. Each row replaces the entry of the one before.
    store.entries[{kCredentialService, account}] = row.secret;
    EXPECT_EQ(header(http), row.header);
  }
  // The token step writes what the header reads.
  ASSERT_TRUE(mcp_token_save(http, " t0k ", store));
  // Saving and reading agree on account name and form, and the blanks around the token do not
  // reach the header.
  EXPECT_EQ(header(http), R"({"Authorization":"Bearer t0k"})");
}

}  // namespace
}  // namespace velka::tools
