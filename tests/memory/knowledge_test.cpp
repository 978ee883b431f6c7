// The knowledge lookup of an agent turn: the bridge's reply envelope, its
// limits, and the report of every failure as a `velka://learning` event; the
// rewrite of the skill files, whose failure goes back to the caller.
#include "memory/knowledge.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "workspace/profile_data.hpp"

namespace velka::memory {
namespace {

namespace fs = std::filesystem;

// The time limit for bridges that are meant to answer in time.
constexpr std::chrono::seconds kSlowMachine{30};

// A bridge folder (resources/bridge with node_modules) holding one
// learning-cli.mjs whose body is given.
struct BridgeFolder {
  testing::TempHome root;
  // Built from root, so it must stay declared after it. The second path is never created; the
  // bridge is found through resources.
  platform::BridgeFolders folders{root.root() / "resources", root.root() / "tree" / "src"};
  fs::path script() const { return root.root() / "resources" / "bridge" / "learning-cli.mjs"; }

  // Makes the folder usable with node_modules and an empty claude.mjs. An empty body leaves out
  // learning-cli.mjs alone, which gives a different error than a missing bridge folder.
  explicit BridgeFolder(const std::string& body) {
    fs::create_directories(script().parent_path() / "node_modules");
    std::ofstream(script().parent_path() / "claude.mjs") << "";
    if (!body.empty()) std::ofstream(script()) << body;
  }
};

// A script that reads its whole input and then answers with `reply` (a JS
// expression over `request`).
std::string answering(const std::string& reply) {
  // The reply is pasted into the script unquoted, so it must be a valid JS expression that yields
  // text. The script answers at the end of its input, so it stays silent until the caller closes
  // that input.
  return "let t = '';\nprocess.stdin.on('data', (c) => { t += c; });\n"
         "process.stdin.on('end', () => { const request = JSON.parse(t);\n"
         "  process.stdout.write(" +
         reply + "); });\n";
}

// The value counts only if ok is the boolean true and value is present, where null counts as
// present. With ok false the bridge's own error text is passed on, and a reply of another shape
// gets a general message.
TEST(RunLearningCli, ReplyEnvelope) {
  struct Case {
    const char* name;
    std::string body;
    std::string outcome;  // the value as JSON text, or "error: <message>"
    std::chrono::milliseconds limit = kSlowMachine;
  };
  // Two rows mark the edges of the parsing: line breaks after the value are accepted, a second
  // value is not. The exit code outranks the reply, since a readable error text is dropped when
  // the process ends with 1.
  const Case cases[] = {
      {"a value", answering("JSON.stringify({ok: true, value: request.input})"), R"({"q":1})"},
      {"null is a value", answering("'{\"ok\":true,\"value\":null}\\n\\n'"), "null"},
      {"ok without value", answering("'{\"ok\":true}'"), "error: Wissensantwort fehlt."},
      {"ok that is no boolean", answering("'{\"ok\":\"true\",\"value\":1}'"),
       "error: Wissensabfrage fehlgeschlagen."},
      {"an error reply", answering("'{\"ok\":false,\"error\":\"Datenbank gesperrt\"}'"),
       "error: Datenbank gesperrt"},
      {"not an object", answering("'[1]'"), "error: Wissensabfrage fehlgeschlagen."},
      {"two values", answering("'{\"ok\":true,\"value\":1} {}'"),
       "error: Velka-Wissensbrücke lieferte ungültiges JSON."},
      {"an error reply with exit code 1",
       "process.stdout.write('{\"ok\":false,\"error\":\"x\"}'); process.exitCode = 1;",
       "error: Velka-Wissensbrücke lieferte keine gültige Antwort."},
      {"too slow", "setTimeout(() => process.stdout.write('{\"ok\":true,\"value\":1}'), 60000);",
       "error: Velka-Wissensbrücke hat das Zeitlimit überschritten.",
       std::chrono::milliseconds(500)},
      {"no script", "", "error: Velka-Wissensbrücke fehlt."},
  };
  for (const Case& c : cases) {
    BridgeFolder bridge(c.body);
    auto started = std::chrono::steady_clock::now();
    // Takes the script's path directly, so the search for the bridge folder plays no part and the
    // row without a script reaches the function with a path that does not exist.
    auto value = run_learning_cli(platform::node_runtime_path(), bridge.script(),
                                  json::Value::object({{"input", json::Value::object({{"q", 1}})}}),
                                  c.limit);
    // One column serves both outcomes: JSON text cannot begin with "error: ", so a value is never
    // mistaken for a failure.
    EXPECT_EQ(value ? json::to_text(*value) : "error: " + value.error(), c.outcome) << c.name;
    // The slow script would answer after 60 seconds and its limit is 500 ms, so 20 seconds tell an
    // ended bridge from one that was waited for, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
        << c.name << ": a bridge past its limit is ended";
  }
}

TEST(LearningLimit, TheTestSettingCountsOnlyWithTheTestHooks) {
  struct Case {
    std::optional<std::string> hooks, limit;
    std::chrono::milliseconds expected;
  };
  // The limit variable takes effect only beside hooks of "1". With "0" or no hooks the 250 is
  // ignored, and with hooks but no limit the default stays.
  const Case cases[] = {
      {std::nullopt, "250", kLearningLimit},
      {"0", "250", kLearningLimit},
      {"1", std::nullopt, kLearningLimit},
      {"1", "250", std::chrono::milliseconds(250)},
  };
  for (const Case& c : cases) {
    // Lives for one round, so the settings of a row do not reach the next one.
    testing::ScopedEnv env(
        {{"VELKA_TEST_HOOKS", c.hooks}, {"VELKA_TEST_LEARNING_LIMIT_MS", c.limit}});
    EXPECT_EQ(learning_limit(), c.expected)
        << c.hooks.value_or("-") << " " << c.limit.value_or("-");
  }
}

TEST(LearningContext, KnowledgeWithinItsLimitOrAReportedFailure) {
  // Exactly one of knowledge and reported is set in each row: a lookup either returns text or
  // sends one event. The empty text is knowledge, not a failure.
  struct Case {
    const char* name;
    std::string reply;  // JS expression
    std::optional<std::string> knowledge;
    std::optional<std::string> reported;
  };
  std::string umlauts;  // 1,500 characters, 3,000 bytes
  for (int i = 0; i < 1500; ++i) umlauts += "ä";
  // The first row's bridge echoes what it was asked, which shows the limit of 3000 it is told. The
  // other rows test the limit on the reply: 1,500 two-byte letters just fit, 3001 letters of one
  // byte do not.
  const Case cases[] = {
      {"the query's first 2,000 characters",
       "JSON.stringify({ok: true, value: [request.op, request.dbPath, request.projectId, "
       "String(request.input.maxChars), String([...request.input.query].length)].join('|')})",
       "context|/daten/harness.sqlite|p-1|3000|2000", std::nullopt},
      {"an empty text", "'{\"ok\":true,\"value\":\"\"}'", "", std::nullopt},
      {"exactly 3,000 bytes", "JSON.stringify({ok: true, value: 'ä'.repeat(1500)})", umlauts,
       std::nullopt},
      {"too long", "JSON.stringify({ok: true, value: 'w'.repeat(3001)})", std::nullopt,
       "Wissensantwort ist zu lang."},
      {"not a text", "'{\"ok\":true,\"value\":5}'", std::nullopt, "Wissensantwort fehlt."},
  };
  // 2,500 letters of two bytes each. The bridge counts 2000 characters after the cut; a cut at
  // 2,000 bytes would leave 1000.
  std::string query;
  for (int i = 0; i < 2500; ++i) query += "ö";
  for (const Case& c : cases) {
    BridgeFolder bridge(answering(c.reply));
    // A new recorder for each row, so an event from an earlier row cannot satisfy or spoil this
    // one.
    auto events = std::make_shared<testing::RecordedEvents>();
    auto app = testing::make_recording_app(events);
    // A generous limit: a loaded machine may take seconds to start node.
    auto knowledge =
        learning_context(*app, "/daten/harness.sqlite", "p-1", query, bridge.folders, kSlowMachine);
    EXPECT_EQ(knowledge, c.knowledge) << c.name;
    auto reports = events->of("velka://learning");
    if (c.reported) {
      EXPECT_EQ(reports, std::vector<json::Value>{json::Value(*c.reported)}) << c.name;
    } else {
      EXPECT_TRUE(reports.empty()) << c.name;
    }
  }

  // Without a usable bridge folder the lookup reports the folder's message.
  testing::TempHome empty;
  auto events = std::make_shared<testing::RecordedEvents>();
  auto app = testing::make_recording_app(events);
  EXPECT_FALSE(learning_context(*app, "/d/h.sqlite", "p", "q",
                                {empty.root() / "resources", empty.root() / "tree" / "src"}));
  EXPECT_EQ(events->of("velka://learning"),
            std::vector<json::Value>{json::Value(
                "Claude-Brücke fehlt. Bitte im Velka-Ordner `npm ci --prefix bridge` ausführen.")});
}

TEST(LearningRematerialize, AsksTheBridgeForTheActiveDataFolder) {
  testing::TempHome home;
  // Has to be in place before active_data_dir is asked, so that the expected paths lie in the
  // throwaway home.
  testing::ScopedEnv env(home.env());
  auto events = std::make_shared<testing::RecordedEvents>();
  auto app = testing::make_recording_app(events);
  fs::path data = *workspace::active_data_dir(*app);
  // The bridge answers with what it was asked; the value itself is ignored,
  // so the request comes back as an error text.
  BridgeFolder bridge(answering(
      "JSON.stringify({ok: false, error: [request.op, request.dbPath, request.context.skillsDir, "
      "Object.keys(request).sort().join(','), "
      "Object.keys(request.context).join(',')].join('|')})"));
  // The third part lists the request's members in sorted order: no input and no projectId, because
  // the rewrite is not tied to one project. The last part shows that the context holds skillsDir
  // alone.
  EXPECT_EQ(learning_rematerialize(*app, bridge.folders, kSlowMachine).error(),
            "rematerialize|" + (data / "harness.sqlite").string() + "|" +
                (data / "skills").string() + "|context,dbPath,op|skillsDir");
  BridgeFolder succeeding(answering("'{\"ok\":true,\"value\":{\"skills\":3}}'"));
  // Success carries no value; the count of skills in the reply is dropped.
  EXPECT_TRUE(learning_rematerialize(*app, succeeding.folders, kSlowMachine));
  // The folder itself is usable here and just the script is absent, hence the message about the
  // knowledge bridge. The home without any bridge folder below gets the other message.
  BridgeFolder missing("");
  EXPECT_EQ(learning_rematerialize(*app, missing.folders).error(), "Velka-Wissensbrücke fehlt.");
  testing::TempHome empty;
  EXPECT_EQ(
      learning_rematerialize(*app, {empty.root() / "resources", empty.root() / "tree" / "src"})
          .error(),
      "Claude-Brücke fehlt. Bitte im Velka-Ordner `npm ci --prefix bridge` ausführen.");
  // Failures are the caller's to report.
  EXPECT_TRUE(events->of("velka://learning").empty());
}

}  // namespace
}  // namespace velka::memory
