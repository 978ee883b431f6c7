// MCP drafts left by other programs in the active profile's mcp-drafts
// folder: which are listed and which are passed over (and stay), the removal
// of one, the draft a setup window is opened with and the script that hands
// it to the page; then the commands and the setup window in the program
// itself (headless shell, a throwaway HOME).
#include "tools/mcp_drafts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/mcp_server.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::put;
using testing::TempHome;

// Registered nowhere in these tests. Listing does not mind that, whereas opening a setup window
// refuses it.
constexpr const char* kProject = "/srv/projekt";

// A draft of an http server for the project and the agent.
json::Value draft_of(const std::string& id, json::Value server_changes = json::Object{}) {
  // Starts from a server that passes every check of the listing, so a test changes just the field
  // it is about.
  json::Value server = json::Value::object({{"id", ""},
                                            {"profileId", "default"},
                                            {"name", "dns"},
                                            {"transport", "http"},
                                            {"url", "https://dns.example/mcp"},
                                            {"projects", json::Array{kProject}},
                                            {"agents", json::Array{"codex"}}});
  // Changes replace or add single fields of the server. They cannot remove one; tests that need a
  // field gone erase it afterwards.
  for (auto& [key, value] : server_changes.as_object()) server[key] = value;
  return json::Value::object({{"id", id}, {"server", server}, {"chat", "t-1"}});
}

std::string text_of(const json::Value& v) {
  return json::to_text(v);
}

// A drafts folder and a registry without the program around them. The folder is not created up
// front, so a test that writes nothing runs without one.
struct Drafts {
  TempHome home;
  McpRegistry registry;
  fs::path data() const { return home.root() / "data"; }
  fs::path folder() const { return mcp_drafts_dir(data()); }
  fs::path write(const std::string& name, const std::string& text) const {
    put(folder() / name, text);
    return folder() / name;
  }
  // Names the file after the draft's id, as the listing demands. The overload with a separate name
  // is for files that break this rule.
  fs::path write(const json::Value& draft) const {
    return write(draft.find("id")->as_string() + ".json", text_of(draft));
  }
  // Sets the active profile, which decides whose drafts are listed.
  explicit Drafts(std::string active = "default") {
    registry.data.lock_ignoring_poison()->profiles.active = std::move(active);
  }
  // Gives the listing as JSON text, or the message behind "error: ", so both outcomes can be
  // compared as strings.
  std::string list() {
    auto listed = mcp_chat_drafts(registry, data());
    return listed ? text_of(json::Value(*listed)) : "error: " + listed.error();
  }
};

TEST(McpDrafts, NoFolderListsNothing) {
  Drafts d;
  EXPECT_EQ(d.list(), "[]");
  // Listing only reads: the missing folder has not been created along the way.
  EXPECT_FALSE(fs::exists(d.folder()));
}

TEST(McpDrafts, AValidDraftComesWholeAndBadOnesArePassedOverAndStay) {
  Drafts d;
  const std::string good = uuid_v4();
  json::Value whole = draft_of(good);
  // A field the program has no use for. The draft has to come back with it, since the listing
  // returns the whole value.
  whole["note"] = json::Value::object({{"from", "agent"}, {"n", 3}});
  d.write(whole);

  // One row per way a file in the folder is no draft of this profile.
  auto padded = [](const std::string& id, size_t size) {
    // Pads a valid draft to exactly size bytes. The closing brace is taken off and a string field
    // opened; the last two bytes are the quote and brace that close it again. With a head of 300
    // bytes and a size of 1000, 698 letters are added. The size must be at least the head plus
    // two, or the unsigned subtraction wraps around.
    std::string head = text_of(draft_of(id));
    head.pop_back();
    head += ",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string large = uuid_v4(), upper = uuid_v4(), other = uuid_v4(), agents = uuid_v4(),
                    profile = uuid_v4(), fifo = uuid_v4(), folder = uuid_v4(), not_json = uuid_v4(),
                    no_server = uuid_v4(), bad_rule = uuid_v4();
  // In order: one byte too large, extension in capitals, id unlike the file name, two agents,
  // foreign profile, id that is no UUID, JSON cut short, no server, a server name that is not
  // accepted, and another extension. The rest of each file is kept valid where possible, so the
  // row fails for its own reason.
  std::vector<fs::path> skipped = {
      d.write(large + ".json", padded(large, kMaxDraftBytes + 1)),
      d.write(upper + ".JSON", text_of(draft_of(upper))),
      d.write(other + ".json", text_of(draft_of(uuid_v4()))),
      d.write(agents + ".json",
              text_of(draft_of(agents,
                               json::Value::object({{"agents", json::Array{"codex", "claude"}}})))),
      d.write(profile + ".json",
              text_of(draft_of(profile, json::Value::object({{"profileId", "arbeit"}})))),
      d.write("abc.json", text_of(draft_of("abc"))),
      d.write(not_json + ".json", "{\"id\":\"" + not_json + "\","),
      d.write(no_server + ".json", "{\"id\":\"" + no_server + "\"}"),
      d.write(bad_rule + ".json",
              text_of(draft_of(bad_rule, json::Value::object({{"name", "velka"}})))),
      d.write(uuid_v4() + ".txt", text_of(draft_of(uuid_v4()))),
  };
  // Opening a pipe for reading waits for a writer, and none ever comes. A listing that simply
  // opened each entry would hang here instead of failing.
  ASSERT_EQ(::mkfifo((d.folder() / (fifo + ".json")).c_str(), 0600), 0);
  skipped.push_back(d.folder() / (fifo + ".json"));
  // A folder with a fitting name, to show that the name alone does not make a draft.
  fs::create_directory(d.folder() / (folder + ".json"));
  skipped.push_back(d.folder() / (folder + ".json"));

  // The exact text also proves that no skipped file left an error or an empty entry in the list.
  EXPECT_EQ(d.list(), "[" + text_of(whole) + "]");
  for (const auto& file : skipped) EXPECT_TRUE(fs::exists(file)) << file;

  // The largest draft taken, and an id in another of its text forms.
  const std::string edge = uuid_v4();
  // Exactly the limit is still accepted; together with the file one byte larger above, this fixes
  // the border from both sides.
  d.write(edge + ".json", padded(edge, kMaxDraftBytes));
  // The braces are part of both the id and the file name, so the two still agree.
  const std::string braced = "{" + uuid_v4() + "}";
  d.write(braced + ".json", text_of(draft_of(braced)));
  auto listed = json::parse(d.list());
  ASSERT_TRUE(listed && listed->is_array()) << d.list();
  std::vector<std::string> ids;
  for (const auto& draft : listed->as_array()) ids.push_back(draft.find("id")->as_string());
  // A folder is read in no fixed order, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {good, edge, braced};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

TEST(McpDrafts, AServerWithoutProfileBelongsToTheDefaultProfile) {
  for (const char* active : {"default", "arbeit"}) {
    Drafts d(active);
    json::Value draft = draft_of(uuid_v4());
    // Erased from the finished draft because draft_of always sets it. The listing treats the gap
    // as "default" but returns the draft as written, without adding the field.
    draft["server"].as_object().erase("profileId");
    d.write(draft);
    EXPECT_EQ(d.list(), std::string(active) == "default" ? "[" + text_of(draft) + "]" : "[]")
        << active;
  }
}

TEST(McpDrafts, AtMostTwentyAreListed) {
  Drafts d;
  // Five more than the limit, all valid. The surplus is cut off without an error, and which drafts
  // remain is left open.
  for (int i = 0; i < 25; ++i) d.write(draft_of(uuid_v4()));
  auto listed = json::parse(d.list());
  ASSERT_TRUE(listed && listed->is_array());
  EXPECT_EQ(listed->as_array().size(), kMaxListedDrafts);
}

// The listing takes the active profile from the registry, so a poisoned lock has to surface as an
// error and must not look like an empty list.
TEST(McpDrafts, APoisonedRegistryFailsTheListing) {
  Drafts d;
  d.write(draft_of(uuid_v4()));
  try {
    // The guard needs a name to live until the throw. It is then released while the exception
    // unwinds, and that is what poisons the lock.
    auto guard = d.registry.data.lock();
    throw std::runtime_error("fällt");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(d.list(), "error: poisoned lock: another task failed inside");
}

TEST(McpDrafts, AFolderInPlaceOfTheDraftsFolderFailsWithTheSystemText) {
  Drafts d;
  // A plain file sits where the folder belongs. Unlike a missing folder, which lists as empty,
  // this is reported.
  put(d.folder(), "keine Mappe");
  EXPECT_EQ(d.list(), "error: Not a directory (os error 20)");
}

TEST(McpDrafts, DismissRemovesTheLowerCaseHyphenatedName) {
  Drafts d;
  const std::string id = uuid_v4();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The 36 characters of the id without its four hyphens, another accepted way to write a UUID.
  const std::string simple = [&] {
    std::string s;
    for (char c : id)
      if (c != '-') s += c;
    return s;
  }();
  // Each form of the id removes the file named with the lower-case form.
  for (const std::string& form :
       {"{" + id + "}", upper, "urn:uuid:" + id, simple, "{" + upper + "}"}) {
    // Written anew in each round, because the round before has removed it.
    fs::path file = d.write(draft_of(id));
    ASSERT_TRUE(mcp_chat_dismiss(d.data(), form)) << form;
    EXPECT_FALSE(fs::exists(file)) << form;
  }
  // Gone already, or no folder at all: nothing to do.
  EXPECT_TRUE(mcp_chat_dismiss(d.data(), id));
  EXPECT_TRUE(mcp_chat_dismiss(d.home.root() / "leer", id));
  // A name that differs in letter case alone stands for the draft.
  fs::path shouted = d.write(upper + ".JSON", text_of(draft_of(upper)));
  // Path building alone would not find this file where letter case counts, so the names in the
  // folder are compared without regard to case. The listing is stricter and passes over a ".JSON"
  // file.
  EXPECT_TRUE(mcp_chat_dismiss(d.data(), id));
  EXPECT_FALSE(fs::exists(shouted));
}

TEST(McpDrafts, DismissRefusesAnythingButAUuidAndReportsTheSystem) {
  Drafts d;
  // The id becomes part of a path, so it must be a UUID before any file is touched; "../x" would
  // otherwise point outside the folder. The last one has an opening brace without its partner, so
  // braces count only as a pair.
  for (const char* bad : {"abc", "", "../x", "{0b7c8a3e-1d2f-4e5a-8b9c-0d1e2f3a4b5c"}) {
    auto r = mcp_chat_dismiss(d.data(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Ungültige Entwurfs-ID.") << bad;
  }
  const std::string id = uuid_v4();
  // A folder with the draft's name cannot be removed like a file. The system's message comes
  // through, where a missing file would count as success.
  fs::create_directories(d.folder() / (id + ".json"));
  auto r = mcp_chat_dismiss(d.data(), id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

// A project registry with <home>/Projekt registered.
struct Registered {
  TempHome home;
  workspace::Workspace workspace;
  std::string project;
  Registered() {
    fs::create_directories(home.root() / "Projekt");
    // The folder must exist before canonical is called, which fails otherwise. The canonical form
    // matters because the temporary folder may be reached through links, and the tests compare
    // against the resolved path.
    project = fs::canonical(home.root() / "Projekt").string();
    workspace.projects_file = home.root() / "projects.json";
    workspace.chats_dir = home.root() / "Chats";
    // Put straight into the list in memory; the projects file is named above but not written here.
    workspace.projects.lock_ignoring_poison()->push_back({project, "Projekt"});
  }
  std::string open(json::Value draft) {
    auto r = mcp_setup_draft(workspace, std::move(draft));
    return r ? mcp_setup_draft_text(*r) : "error: " + r.error();
  }
};

// The rows follow three stages: the draft must hold a readable server, that server must name
// exactly one project and one known agent, and the project must be registered. The same project
// twice is refused, not merged, and "Codex" is not "codex".
TEST(McpDrafts, TheSetupDraftNamesOneProjectAndOneAgent) {
  Registered r;
  json::Value missing = draft_of(uuid_v4());
  missing.as_object().erase("server");
  struct Row {
    json::Value draft;
    const char* error;
  } rows[] = {
      {missing, "Ungültiger MCP-Entwurf."},
      {draft_of("x", json::Value::object({{"name", 5}})), "Ungültiger MCP-Entwurf."},
      {json::Value::object({{"server", nullptr}}), "Ungültiger MCP-Entwurf."},
      {draft_of("x", json::Value::object({{"projects", json::Array{}}})),
       "Ungültiger MCP-Bereich."},
      {draft_of("x", json::Value::object({{"projects", json::Array{r.project, r.project}}})),
       "Ungültiger MCP-Bereich."},
      {draft_of("x", json::Value::object(
                         {{"projects", json::Array{r.project}}, {"agents", json::Array{"Codex"}}})),
       "Ungültiger MCP-Bereich."},
      {draft_of("x", json::Value::object(
                         {{"projects", json::Array{r.project}}, {"agents", json::Array{}}})),
       "Ungültiger MCP-Bereich."},
      {draft_of("x"), "Projekt ist nicht in Velka registriert."},
  };
  for (auto& row : rows) {
    // Taken before the next line moves the draft away, so a failure can still show it.
    std::string shown = text_of(row.draft);
    EXPECT_EQ(r.open(std::move(row.draft)), std::string("error: ") + row.error) << shown;
  }
}

// Fields of the draft outside the server survive untouched, while the server is rebuilt as a full
// record: left-out fields such as profileId and enabled get their defaults, and its keys come in
// record order instead of sorted.
TEST(McpDrafts, TheSetupDraftCarriesTheServerInFullWithItsProjectResolved) {
  Registered r;
  // The trailing slash is gone in the expected text, which holds the registered path.
  std::string spelled = r.project + "/";
  json::Value draft =
      json::Value::object({{"id", "d-1"},
                           {"extra", json::Array{1, 2}},
                           {"server", json::Value::object({{"id", ""},
                                                           {"name", "dns"},
                                                           {"transport", "stdio"},
                                                           {"projects", json::Array{spelled}},
                                                           {"agents", json::Array{"harness"}}})}});
  EXPECT_EQ(r.open(draft), R"({"extra":[1,2],"id":"d-1","server":{"id":"","profileId":"default",)"
                           R"("name":"dns","description":"","icon":"","usageRule":"",)"
                           R"("transport":"stdio","command":"","args":[],"url":"","projects":[)" +
                               json::quote(r.project) +
                               R"(],"agents":["harness"],"enabled":true,"skillIds":[]}})");
}

TEST(McpDrafts, TheContextScriptCannotBeEndedByADraft) {
  records::McpServer server;
  server.name = "dns";
  server.transport = "http";
  // Holds a closing script tag, which would end the script element early, and the two Unicode line
  // separators, which older JavaScript does not allow inside a string.
  server.description = "</script><script>alert(1)</script> & \u2028\u2029 ok";
  McpSetupDraft setup{
      json::Value::object(
          {{"id", "d-1"}, {"note", "a<b>c"}, {"server", records::mcp_server_to_value(server)}}),
      server};
  const std::string script = mcp_setup_context_script(setup);
  const std::string prefix = "window.__VELKA_MCP_CONTEXT__ = ";
  ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(";")) << script;
  EXPECT_NE(script.find(R"("description":"\u003c/script\u003e\u003cscript\u003ealert(1))"
                        R"(\u003c/script\u003e \u0026 \u2028\u2029 ok")"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find(R"("note":"a\u003cb\u003ec")"), std::string::npos) << script;
  // Searched in the whole script, so the note outside the server is covered along with the
  // description.
  for (const char* raw : {"<", ">", "&", "\u2028", "\u2029"}) {
    EXPECT_EQ(script.find(raw), std::string::npos) << raw;
  }
  // The escapes stand for the same value; the server keeps its field order.
  const std::string text = script.substr(prefix.size(), script.size() - prefix.size() - 1);
  auto back = json::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, setup.draft);
  EXPECT_NE(text.find(R"("server":{"id":"","profileId":"default","name":"dns",)"),
            std::string::npos);
}

// The program with <home>/w/App registered and the test entries on.
struct Program {
  TempHome home;
  std::optional<HeadlessVelka> velka;
  std::string app;
  Program() {
    fs::create_directories(home.root() / "w" / "App");
    app = fs::canonical(home.root() / "w" / "App").string();
    auto env = home.env();
    // Must be set before the program starts, as window() depends on the test entries.
    env["VELKA_TEST_HOOKS"] = "1";
    velka.emplace(env);
    // Registered through the program's own command; without this, opening a setup window would be
    // refused.
    auto added = velka->call("project_add", json::Value::object({{"path", app}}));
    EXPECT_TRUE(added.find("ok")) << added.raw;
  }
  // The reply's "ok" text as written, or "error: <message>".
  std::string call(const std::string& cmd, json::Value args, const std::string& label = "main") {
    // The label says which window the command comes from. What is permitted depends on it, so the
    // tests pass "mcp-setup" to act as the setup page.
    auto line = velka->call(cmd, args, label);
    if (auto* e = line.find("error")) return "error: " + (e->is_string() ? e->as_string() : "?");
    return line.ok_text();
  }
  json::Value window() {
    return velka->test(json::Value::object({{"test", "window_state"}, {"window", "mcp-setup"}}));
  }
};

// One run through the life of a draft, from the folder through the open window to its removal. The
// steps build on each other and cannot be reordered.
TEST(McpSetupWindow, DraftsCommandsAndTheWindowInTheProgram) {
  Program p;
  const fs::path drafts = mcp_drafts_dir(p.home.app_dir());
  EXPECT_EQ(p.call("mcp_chat_drafts", json::Object{}), "[]");
  const std::string id = uuid_v4();
  json::Value draft =
      draft_of(id, json::Value::object({{"projects", json::Array{p.app + "/"}},
                                        {"description", "</script><script>alert(1)</script>"}}));
  put(drafts / (id + ".json"), text_of(draft));
  // The listing keeps the project as spelled in the file, slash included. It is resolved only when
  // the window opens.
  EXPECT_EQ(p.call("mcp_chat_drafts", json::Object{}), "[" + text_of(draft) + "]");

  json::Value codex_only = draft;
  // Changed in a copy, since the untouched draft is opened afterwards. The check that follows
  // shows that a refused opening leaves no window behind.
  codex_only["server"]["agents"] = json::Array{"Codex"};
  EXPECT_EQ(p.call("mcp_setup_open", json::Value::object({{"draft", codex_only}})),
            "error: Ungültiger MCP-Bereich.");
  EXPECT_EQ(p.call("mcp_setup_is_open", json::Object{}), "false");
  EXPECT_EQ(p.call("mcp_setup_open", json::Value::object({{"draft", draft}})), "null");

  json::Value state = p.window();
  EXPECT_EQ(state.find("title")->as_string(), "MCP verbinden · Velka");
  EXPECT_EQ(text_of(*state.find("minSize")), R"({"height":480,"width":400})");
  EXPECT_EQ(state.find("width")->get_u64(), 560u);
  EXPECT_EQ(state.find("height")->get_u64(), 680u);
  EXPECT_EQ(state.find("decorated")->as_bool(), false);
  // Refers into state, which therefore has to stay alive and unchanged while view is used.
  const json::Value& view = state.find("webviews")->as_array().at(0);
  EXPECT_EQ(view.find("label")->as_string(), "mcp-setup");
  EXPECT_NE(view.find("url")->as_string().find("mcp-window.html"), std::string::npos);
  // Rebuilds the script the page should have been given: the server read as a record, its project
  // replaced by the registered path and the result put back into the draft. The comparison thus
  // covers the default fields as well as the lost slash.
  records::McpServer record = *records::mcp_server_from_value(*draft.find("server"));
  record.projects = {p.app};
  json::Value full = draft;
  full["server"] = records::mcp_server_to_value(record);
  const std::string script = mcp_setup_context_script({full, record});
  EXPECT_EQ(view.find("startScript")->as_string(), script);
  EXPECT_EQ(view.find("startScript")->as_string().find("</script>"), std::string::npos);

  // A second opening only brings the window forward; its page keeps its draft.
  json::Value second = draft_of(uuid_v4(), json::Value::object({{"projects", json::Array{p.app}}}));
  EXPECT_EQ(p.call("mcp_setup_open", json::Value::object({{"draft", second}})), "null");
  // The second draft has another id, so its script would differ. The old one still being there
  // shows that the page was not loaded anew.
  EXPECT_EQ(p.window().find("webviews")->as_array().at(0).find("startScript")->as_string(), script);
  EXPECT_EQ(p.call("mcp_setup_is_open", json::Object{}), "true");

  // Who may do what with the window.
  const json::Value none = json::Object{};
  // No label is given, so this comes from the main window, which may not control the setup window.
  EXPECT_EQ(p.call("mcp_setup_control", json::Value::object({{"action", "close"}})),
            "error: Unzulässiges Fenster.");
  EXPECT_EQ(p.call("mcp_setup_control", json::Value::object({{"action", "maximize"}}), "mcp-setup"),
            "error: Unbekannte Fensteraktion.");
  // The setup page may neither delete servers nor list drafts, although both commands exist. It
  // may dismiss a draft, as shown further down.
  EXPECT_EQ(p.call("mcp_server_delete", json::Value::object({{"id", id}}), "mcp-setup"),
            "error: Nicht erlaubt.");
  EXPECT_EQ(p.call("mcp_chat_drafts", none, "mcp-setup"), "error: Nicht erlaubt.");
  EXPECT_EQ(p.call("mcp_setup_control", json::Value::object({{"action", "drag"}}), "mcp-setup"),
            "null");
  EXPECT_EQ(p.call("mcp_setup_control", json::Value::object({{"action", "minimize"}}), "mcp-setup"),
            "null");
  // Shows that the command reached the window and did not merely answer "null".
  EXPECT_EQ(p.window().find("minimized")->as_bool(), true);

  // The window's close button: the draft goes, then the window.
  std::string upper = id;
  // Upper case and braces together, so the file named in lower case is found only if the id is
  // normalised on the way through the program too.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(
      p.call("mcp_chat_dismiss", json::Value::object({{"id", "{" + upper + "}"}}), "mcp-setup"),
      "null");
  EXPECT_FALSE(fs::exists(drafts / (id + ".json")));
  // Sent from the main window this time. The complaint is about the id, not about the sender, so
  // both windows may dismiss drafts.
  EXPECT_EQ(p.call("mcp_chat_dismiss", json::Value::object({{"id", "abc"}})),
            "error: Ungültige Entwurfs-ID.");
  EXPECT_EQ(p.call("mcp_setup_control", json::Value::object({{"action", "close"}}), "mcp-setup"),
            "null");
  // The window is really gone and not just hidden: the test entry no longer finds it.
  EXPECT_TRUE(p.window().find("missing"));
  EXPECT_EQ(p.call("mcp_setup_is_open", json::Object{}), "false");
}

}  // namespace
}  // namespace velka::tools
