// Scheduled tasks: the store on a real SQLite file (rows planted and read back
// with the sqlite3 tool), its rules and refusals, claims against a clock the
// test sets, results, and the five commands in the running program.
#include "agents/scheduled_tasks.hpp"

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/headless_velka.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::agents {
namespace {

namespace fs = std::filesystem;
using records::Task;
using testing::sql_text;
using testing::sqlite_cli;
using testing::sqlite_query;
using testing::TempHome;

// The clock tests start from this value; one hour later is 1750003600000, well under the
// 4000000000000 limit on next_run, so an unchanged task() passes that rule.
constexpr uint64_t kNow = 1'750'000'000'000;
// Equal to the 60 minute interval that task() sets (60 * 60 * 1000), so a claimed task's new time
// can be written as the clock plus kHourMs.
constexpr uint64_t kHourMs = 3'600'000;
// Has to match the project resolver's wording exactly, because the save test compares the whole
// message.
constexpr const char* kUnregistered = "Projekt ist nicht in Velka registriert.";

// Counts pieces, not bytes: "ä" takes two bytes in UTF-8, so repeat("ä", 60) is 60 characters but
// 120 bytes. The tests use this to tell byte limits from character limits.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A store in a throwaway data folder, a registry that knows the folder "demo"
// (and not "unlisted"), and a clock and active profile the test sets.
class TaskStore : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *workspace::canonical_folder(home_.root());
    // "p/unlisted" exists on disk but is not registered, so its refusal comes from the registry
    // and not from a missing folder.
    for (const char* name : {"data", "Chats", "p/demo", "p/unlisted"}) {
      fs::create_directories(base_ / name);
    }
    workspace_.projects_file = base_ / "data" / "projects.json";
    workspace_.chats_dir = base_ / "Chats";
    auto added = workspace::project_add(workspace_, (base_ / "p/demo").string());
    ASSERT_TRUE(added) << added.error();
    // The path is taken as the registry returned it, so a task's cwd has the registry's own
    // spelling.
    demo_ = added->path;
    // The callbacks capture the fixture and read its members on each call. A test can therefore
    // change profile_ or now_ between two store calls and the second call sees the new value.
    env_.data_dir = [this]() -> Result<fs::path> { return base_ / "data"; };
    env_.profile_id = [this]() -> Result<std::string> { return profile_; };
    // The resolved folder is dropped; what counts is whether resolving succeeds. A failure is
    // handed on with the resolver's own message, which the save test looks for.
    env_.check_project = [this](std::string_view cwd) -> Result<void> {
      VELKA_TRY(workspace::resolve_project(workspace_, cwd));
      return {};
    };
    env_.now_ms = [this] { return now_; };
  }

  fs::path db() const { return base_ / "data" / "scheduled-tasks.sqlite"; }

  // A task that passes the rules, so a test can break one thing at a time. The id, profile_id,
  // provider, model and last_status keep the defaults of Task; the tests rely on the missing id
  // meaning "new" and on the default profile_id being listed under "default".
  Task task(std::string name = "Bericht") const {
    Task t;
    t.name = std::move(name);
    t.prompt = "Fasse die Änderungen zusammen.";
    t.cwd = demo_;
    t.agent = "codex";
    t.interval_minutes = 60;
    t.next_run = kNow + kHourMs;
    t.enabled = true;
    return t;
  }

  // Writes the row as another program would, with the columns given apart
  // from the payload.
  void plant(const std::string& id, const std::string& payload, int64_t next_run, int enabled) {
    // IF NOT EXISTS lets this run both before the store has opened the file and after it has made
    // the table. An empty reply from the tool means the statements ran without a message.
    // ASSERT_EQ returns from the function it stands in, which is why this helper returns void.
    ASSERT_EQ(sqlite_cli(db(),
                         "CREATE TABLE IF NOT EXISTS tasks(id TEXT PRIMARY KEY,payload TEXT NOT "
                         "NULL,next_run INTEGER NOT NULL,enabled INTEGER NOT NULL);"
                         "INSERT INTO tasks VALUES(" +
                             sql_text(id) + "," + sql_text(payload) + "," +
                             std::to_string(next_run) + "," + std::to_string(enabled) + ");"),
              "");
  }
  // Keeps the next_run and enabled columns in step with the payload. Use the four-argument form to
  // plant a row whose payload is not a valid task.
  void plant(const Task& t) {
    plant(t.id, records::serialize_task(t), static_cast<int64_t>(t.next_run), t.enabled ? 1 : 0);
  }
  // The whole table as the tool prints it, one "id|payload|next_run|enabled" line per row.
  // Comparing this text before and after a call shows that the call wrote nothing.
  std::string rows() { return sqlite_query(db(), "SELECT id,payload,next_run,enabled FROM tasks"); }

  TempHome home_;
  fs::path base_;
  workspace::Workspace workspace_;
  std::string demo_;
  std::string profile_ = "default";
  uint64_t now_ = kNow;
  TaskEnv env_;
};

// No row is planted and nothing is saved first, so the listing alone has to create the file and
// table. SQLite keeps the column text as it was written, so even a change of spacing in the
// store's statement shows up here.
TEST_F(TaskStore, ListingAnEmptyProfileCreatesTheFileWithItsTable) {
  auto listed = scheduled_task_list(env_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(sqlite_query(db(), ".schema tasks"),
            "CREATE TABLE tasks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,next_run INTEGER NOT "
            "NULL,enabled INTEGER NOT NULL);\n");
}

TEST_F(TaskStore, ANewTaskGetsItsIdProfileAndFirstStatusAndKeepsItsTexts) {
  profile_ = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  Task sent = task("  Bericht");
  // For a new task the sent profile is replaced by the active one and is no reason to refuse; an
  // existing task with a foreign profile is refused instead.
  sent.profile_id = "jemand-anders";
  sent.provider = "orx";
  auto saved = scheduled_task_save(env_, sent);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(is_uuid_text(saved->id));
  // The id is compared with its own normalised form, so a single upper case letter would make the
  // two differ.
  EXPECT_EQ(saved->id, uuid_lower_hyphenated(saved->id)) << "lower case";
  // Two groups of 8 and 4 digits and two hyphens come first, so index 14 is the first digit of the
  // third group, where a UUID carries its version.
  EXPECT_EQ(saved->id[14], '4') << "version 4";
  EXPECT_EQ(saved->profile_id, profile_);
  // The leading spaces survive: a name must not be blank, but it is stored untrimmed.
  EXPECT_EQ(saved->name, "  Bericht");
  EXPECT_EQ(saved->provider, "orx");
  EXPECT_EQ(saved->last_status, "Noch nicht ausgeführt");
  EXPECT_EQ(saved->next_run, sent.next_run);
  // The payload column must hold the returned task byte for byte, with next_run and enabled
  // repeated in their own columns.
  EXPECT_EQ(rows(), saved->id + "|" + records::serialize_task(*saved) + "|" +
                        std::to_string(sent.next_run) + "|1\n");

  // The profile's listing holds it; another profile's does not.
  auto listed = scheduled_task_list(env_);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front(), *saved);
  // The data folder stays the same here, so the empty listing shows that rows are filtered by
  // profile and not merely kept apart by folder.
  profile_ = "default";
  EXPECT_TRUE(scheduled_task_list(env_)->empty());
}

TEST_F(TaskStore, EveryRuleBreakIsRefusedWithOneMessageAndWritesNothing) {
  struct Case {
    const char* what;
    void (*change)(Task&);
    bool passes;
  };
  // Limits come in pairs, the last accepted value beside the first refused: intervals 5 and 525600
  // pass, 4 and 525601 fail. Names and prompts are measured in bytes, so 60 "ä" fill the 120
  // allowed and one more "x" is too much. Blank means Unicode white space too, as the name with
  // U+00A0 and U+3000 shows.
  const Case cases[] = {
      {"interval 4", [](Task& t) { t.interval_minutes = 4; }, false},
      {"interval 5", [](Task& t) { t.interval_minutes = 5; }, true},
      {"interval 525600", [](Task& t) { t.interval_minutes = 525600; }, true},
      {"interval 525601", [](Task& t) { t.interval_minutes = 525601; }, false},
      {"next run 4000000000000", [](Task& t) { t.next_run = 4000000000000; }, true},
      {"next run 4000000000001", [](Task& t) { t.next_run = 4000000000001; }, false},
      {"name of 60 ä (120 bytes)", [](Task& t) { t.name = repeat("ä", 60); }, true},
      {"name of 121 bytes", [](Task& t) { t.name = repeat("ä", 60) + "x"; }, false},
      {"name of spaces", [](Task& t) { t.name = " \t\u00a0\u3000"; }, false},
      {"prompt of 16000 bytes", [](Task& t) { t.prompt = repeat("x", 16000); }, true},
      {"prompt of 16001 bytes", [](Task& t) { t.prompt = repeat("x", 16001); }, false},
      {"prompt of spaces", [](Task& t) { t.prompt = "\n\n "; }, false},
      {"agent Codex", [](Task& t) { t.agent = "Codex"; }, false},
      {"agent claude", [](Task& t) { t.agent = "claude"; }, true},
      {"harness with model and provider",
       [](Task& t) {
         // The agent "harness" needs both a provider and a model that are not blank. The default
         // "codex" task has neither and still passes, so the demand depends on the agent.
         t.agent = "harness";
         t.provider = "orx";
         t.model = "deepseek";
       },
       true},
      {"harness with model \" \"",
       [](Task& t) {
         t.agent = "harness";
         t.provider = "orx";
         t.model = " ";
       },
       false},
      {"harness without provider",
       [](Task& t) {
         t.agent = "harness";
         t.model = "deepseek";
       },
       false},
      {"cwd empty", [](Task& t) { t.cwd = ""; }, false},
  };
  for (const Case& c : cases) {
    // A fresh task for each case, so one change cannot carry over into the next.
    Task t = task();
    c.change(t);
    auto saved = scheduled_task_save(env_, t);
    if (c.passes) {
      EXPECT_TRUE(saved) << c.what << ": " << saved.error();
      continue;
    }
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error(), kTaskCheckText) << c.what;
  }
  // The accepted cases have stored rows by now, so the later refusals are checked against this
  // snapshot and not against an empty table.
  const std::string written = rows();

  // A folder that is no project: the resolver's message; nothing written.
  Task unlisted = task();
  unlisted.cwd = (base_ / "p/unlisted").string();
  EXPECT_EQ(scheduled_task_save(env_, unlisted).error(), kUnregistered);
  // The rules come before the folder.
  unlisted.interval_minutes = 1;
  // The task now breaks a rule and also names an unregistered folder; getting the rule message
  // proves which check runs first.
  EXPECT_EQ(scheduled_task_save(env_, unlisted).error(), kTaskCheckText);
  EXPECT_EQ(rows(), written);
}

TEST_F(TaskStore, OnlyTheActiveProfilesTasksAreListedChangedOrClaimed) {
  Task others = task("Fremd");
  others.id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  others.profile_id = "other";
  // Due and enabled, so the empty claim below can be put down to the profile alone.
  others.next_run = kNow - kHourMs;
  plant(others);
  Task odd = task("Alt");
  // Not a UUID, yet the row is listed and its id shown as it stands; the id's form matters when
  // the task is saved.
  odd.id = "abc";
  plant(odd);
  const std::string before = rows();

  auto listed = scheduled_task_list(env_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "abc");

  EXPECT_EQ(scheduled_task_save(env_, others).error(), kTaskOtherProfileText);
  EXPECT_EQ(scheduled_task_delete(env_, others.id).error(), kTaskOtherProfileText);
  // An unknown id gets the same message as another profile's task, so the reply does not reveal
  // which of the two it was.
  EXPECT_EQ(scheduled_task_delete(env_, "gibt-es-nicht").error(), kTaskOtherProfileText);
  // Claiming another profile's task is no error: the answer is a success holding no task, the same
  // as for a task that is not due.
  EXPECT_EQ(scheduled_task_claim(env_, others.id), Result<std::optional<Task>>());
  // A listed task that claims another profile is refused too.
  Task moved = odd;
  // The id belongs to a listed task, so this refusal comes from the profile named in the sent task
  // and not from the stored row.
  moved.profile_id = "other";
  EXPECT_EQ(scheduled_task_save(env_, moved).error(), kTaskOtherProfileText);
  // A listed row whose id is no UUID cannot be saved.
  EXPECT_EQ(scheduled_task_save(env_, odd).error(), kTaskBadIdText);
  EXPECT_EQ(rows(), before);

  // Results are recorded whatever the task's profile.
  ASSERT_TRUE(scheduled_task_result(env_, others.id, "Abgeschlossen · gestern"));
  // The comparison covers the whole task, so recording a result may change last_status and nothing
  // else in the payload.
  others.last_status = "Abgeschlossen · gestern";
  EXPECT_EQ(*records::task_from_text(
                sqlite_query(db(), "SELECT payload FROM tasks WHERE id='" + others.id + "'")),
            others);
}

TEST_F(TaskStore, AnExistingTaskIsWrittenAsSentAndDeletedByItsOwner) {
  auto saved = scheduled_task_save(env_, task());
  ASSERT_TRUE(saved) << saved.error();
  Task changed = *saved;
  changed.enabled = false;
  changed.next_run = kNow + 5 * kHourMs;
  // When a task already exists the caller's status is kept; the first status text is given to new
  // tasks alone.
  changed.last_status = "vom Aufrufer";
  auto again = scheduled_task_save(env_, changed);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, changed);
  EXPECT_EQ(rows(), changed.id + "|" + records::serialize_task(changed) + "|" +
                        std::to_string(changed.next_run) + "|0\n");
  ASSERT_TRUE(scheduled_task_delete(env_, changed.id));
  EXPECT_EQ(rows(), "");
}

// Three rows cover the conditions for a claim: one overdue, one overdue but paused, and one that
// falls due a millisecond after the clock.
TEST_F(TaskStore, AClaimHandsADueTaskOutOnceAndMovesItOneIntervalPastNow) {
  Task late = task("Spät");
  late.id = "11111111-2222-4333-8444-555555555555";
  late.next_run = kNow - 3 * kHourMs;  // three intervals missed
  plant(late);
  Task paused = task("Pause");
  paused.id = "22222222-2222-4333-8444-555555555555";
  paused.next_run = kNow - kHourMs;
  paused.enabled = false;
  plant(paused);
  Task early = task("Später");
  early.id = "33333333-2222-4333-8444-555555555555";
  early.next_run = kNow + 1;
  plant(early);

  auto claimed = scheduled_task_claim(env_, late.id);
  ASSERT_TRUE(claimed && *claimed) << (claimed ? "null" : claimed.error());
  Task want = late;
  // Counted from the clock, not from the missed time. Adding one hour to late.next_run would give
  // kNow - 2 h, still due, and the missed runs would be handed out one after another.
  want.next_run = kNow + kHourMs;
  want.last_status = "Start angefordert; bei Abbruch nicht automatisch erneut senden";
  EXPECT_EQ(**claimed, want);
  // Payload and next_run column have to move together, since both hold the time.
  EXPECT_EQ(
      sqlite_query(db(), "SELECT payload,next_run,enabled FROM tasks WHERE id='" + late.id + "'"),
      records::serialize_task(want) + "|" + std::to_string(want.next_run) + "|1\n");
  // The first claim put next_run an hour ahead, so the same id has nothing to hand out until the
  // clock gets there.
  EXPECT_EQ(scheduled_task_claim(env_, late.id), Result<std::optional<Task>>());

  EXPECT_EQ(scheduled_task_claim(env_, paused.id), Result<std::optional<Task>>());
  EXPECT_EQ(scheduled_task_claim(env_, early.id), Result<std::optional<Task>>());
  // The clock now equals early.next_run, so a task is due at its exact time and not just after it.
  now_ = kNow + 1;  // due to the millisecond
  ASSERT_TRUE(scheduled_task_claim(env_, early.id).value());
}

TEST_F(TaskStore, AStoredTaskThatBreaksARuleStaysDueAndIsNeverClaimed) {
  Task bad = task();
  bad.id = "44444444-2222-4333-8444-555555555555";
  bad.interval_minutes = 1;
  bad.next_run = kNow - kHourMs;
  plant(bad);
  const std::string before = rows();
  // The second round shows that the first refusal left the row as it was: a claim that moved
  // next_run before checking the rules would return an empty answer this time.
  for (int i = 0; i < 2; ++i) {
    auto claimed = scheduled_task_claim(env_, bad.id);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), kTaskCheckText);
  }
  EXPECT_EQ(rows(), before);
}

TEST_F(TaskStore, AResultKeepsFiveHundredCharactersAndNothingElse) {
  Task t = task();
  t.id = "55555555-2222-4333-8444-555555555555";
  // A paused task with an old next_run shows that a result is recorded without regard to either,
  // and that both columns stay as they were.
  t.enabled = false;
  t.next_run = 1234;
  plant(t);
  ASSERT_TRUE(scheduled_task_result(env_, t.id, repeat("ä", 600)));
  auto stored = records::task_from_text(
      sqlite_query(db(), "SELECT payload FROM tasks WHERE id='" + t.id + "'"));
  ASSERT_TRUE(stored) << stored.error();
  // The cut counts characters: 500 "ä" are 1000 bytes. A cut at 500 bytes would leave 250 of them.
  EXPECT_EQ(stored->last_status, repeat("ä", 500));
  EXPECT_EQ(sqlite_query(db(), "SELECT next_run,enabled FROM tasks"), "1234|0\n");

  const std::string before = rows();
  // A result for an id with no row succeeds and adds none, so a task deleted while it was running
  // causes no error.
  EXPECT_TRUE(scheduled_task_result(env_, "66666666-2222-4333-8444-555555555555", "x"));
  EXPECT_EQ(rows(), before);
}

TEST_F(TaskStore, APayloadThatIsNotJsonStopsEveryCommandThatListsAndStays) {
  auto saved = scheduled_task_save(env_, task());
  ASSERT_TRUE(saved) << saved.error();
  plant("kaputt", "{nicht json", 5, 1);
  // The expected text is taken from the parser itself, so the test holds the store to passing the
  // message on without fixing its wording.
  const std::string parser_message = records::task_from_text("{nicht json").error();
  ASSERT_FALSE(parser_message.empty());
  const std::string before = rows();

  EXPECT_EQ(scheduled_task_list(env_).error(), parser_message);
  // The id given here is that of the intact task: one unreadable row is enough to stop work on the
  // others.
  EXPECT_EQ(scheduled_task_delete(env_, saved->id).error(), parser_message);
  EXPECT_EQ(scheduled_task_claim(env_, saved->id).error(), parser_message);
  EXPECT_EQ(scheduled_task_save(env_, *saved).error(), parser_message);
  EXPECT_EQ(scheduled_task_result(env_, "kaputt", "x").error(), parser_message);
  EXPECT_EQ(rows(), before);
}

TEST_F(TaskStore, AMissingDataFolderIsTheDatabasesMessageAndCreatesNothing) {
  env_.data_dir = [this]() -> Result<fs::path> { return base_ / "fehlt"; };
  // This is SQLite's own text for a file it cannot open. The store hands it on and does not make
  // the folder, whereas a missing file in an existing folder is created.
  EXPECT_EQ(scheduled_task_list(env_).error(), "unable to open database file");
  EXPECT_FALSE(fs::exists(base_ / "fehlt"));
}

// The commands in the running program, on its own XDG folders.

std::string project_of(testing::HeadlessVelka& velka, const fs::path& folder) {
  // The folder is made before it is registered. The path comes back as the program reports it; if
  // the reply has none, the returned text starts with "error: ", so the failure shows up in the
  // checks that use it.
  fs::create_directories(folder);
  auto added = velka.call("project_add", json::Value::object({{"path", folder.string()}}));
  auto value = json::parse(added.ok_text());
  if (!value || value->find("path") == nullptr) return "error: " + added.ok_text();
  return value->find("path")->as_string();
}

json::Value issue_task(const std::string& cwd) {
  // The empty id asks for a new task, and the profile "x" has to be replaced by the active one.
  // Provider, model and status are left out to show that the reply fills them in. The cwd goes
  // through the JSON writer so that special characters in it are escaped.
  return *json::parse(R"({"id":"","profileId":"x","name":"  Bericht","prompt":"P","cwd":)" +
                      json::to_text(json::Value(cwd)) +
                      R"(,"agent":"codex","intervalMinutes":60,"nextRun":1700000000000,)"
                      R"("enabled":true})");
}

TEST(TaskCommands, TheProgramKeepsTheDefaultProfilesTasksInItsDataFolder) {
  TempHome home;
  testing::HeadlessVelka velka(home.env());
  const fs::path file = home.app_dir() / "scheduled-tasks.sqlite";
  EXPECT_EQ(velka.call("scheduled_task_list").ok_text(), "[]");
  // Without a table name .schema prints the whole database, so an extra table or index would fail
  // this check too.
  EXPECT_EQ(sqlite_query(file, ".schema"),
            "CREATE TABLE tasks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,next_run INTEGER NOT "
            "NULL,enabled INTEGER NOT NULL);\n");

  const std::string cwd = project_of(velka, home.root() / "Bericht");
  auto saved = velka.call("scheduled_task_save", json::Value::object({{"task", issue_task(cwd)}}));
  auto reply = json::parse(saved.ok_text());
  ASSERT_TRUE(reply) << saved.ok_text();
  const std::string id = reply->find("id")->as_string();
  ASSERT_TRUE(is_uuid_text(id));
  // Written out by hand to fix the order of the keys as well as their values; the same text must
  // appear as the reply and as the stored payload.
  const std::string want =
      R"({"id":")" + id + R"(","profileId":"default","name":"  Bericht","prompt":"P","cwd":)" +
      json::to_text(json::Value(cwd)) +
      R"(,"agent":"codex","provider":"","model":"","intervalMinutes":60,)"
      R"("nextRun":1700000000000,"enabled":true,"lastStatus":"Noch nicht ausgeführt"})";
  EXPECT_EQ(saved.ok_text(), want);
  EXPECT_EQ(sqlite_query(file, "SELECT payload,next_run,enabled FROM tasks"),
            want + "|1700000000000|1\n");

  // Numbers that do not decode are the argument reader's; nothing is written.
  const std::pair<const char*, const char*> refusals[] = {
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [interval, reason] : refusals) {
    std::string text = json::to_text(issue_task(cwd));
    const std::string key = "\"intervalMinutes\":";
    // Swaps the key and the two digits of 60 in the text, hence size + 2: "intervalMinutes":60
    // becomes "intervalMinutes":1.5. Asking find for key + "60" ties the match to this field.
    text.replace(text.find(key + "60"), key.size() + 2, key + interval);
    auto refused =
        velka.call("scheduled_task_save", json::Value::object({{"task", *json::parse(text)}}));
    EXPECT_EQ(refused.error(),
              std::string("invalid args `task` for command `scheduled_task_save`: ") + reason);
  }
  EXPECT_EQ(sqlite_query(file, "SELECT count(*) FROM tasks"), "1\n");

  // The task is due (it was to run in 2023): a claim moves it one interval
  // past the program's clock.
  const uint64_t before = task_clock_now();
  auto claimed =
      json::parse(velka.call("scheduled_task_claim", json::Value::object({{"id", id}})).ok_text());
  const uint64_t after = task_clock_now();
  ASSERT_TRUE(claimed && claimed->find("nextRun"));
  // A nextRun that is not an unsigned number becomes 0 and fails the lower bound below.
  const uint64_t next = claimed->find("nextRun")->get_u64().value_or(0);
  EXPECT_GE(next, before + kHourMs);
  EXPECT_LE(next, after + kHourMs);
  EXPECT_EQ(sqlite_query(file, "SELECT next_run FROM tasks"), std::to_string(next) + "\n");
  EXPECT_EQ(velka.call("scheduled_task_claim", json::Value::object({{"id", id}})).ok_text(),
            "null");
  // Runs after the claim and before the delete, so there is still a row to take the status.
  // Success is answered with null, as it is for the delete.
  EXPECT_EQ(velka
                .call("scheduled_task_result",
                      json::Value::object({{"id", id}, {"status", "Läuft in eigenem Chat"}}))
                .ok_text(),
            "null");
  EXPECT_EQ(velka.call("scheduled_task_delete", json::Value::object({{"id", id}})).ok_text(),
            "null");
  EXPECT_EQ(velka.call("scheduled_task_list").ok_text(), "[]");
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(TaskCommands, AnotherProfilesTasksGoToItsOwnFolder) {
  TempHome home;
  const std::string profile = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The profiles file is put in place before the program is created, so that it starts with this
  // profile already active.
  testing::put(home.app_dir() / "profiles.json",
               R"({"active":")" + profile +
                   R"(","items":[{"id":"default","name":"Standard","abbreviation":"","icon":""},)"
                   R"({"id":")" +
                   profile +
                   R"(","name":"Arbeit","abbreviation":"AB","icon":""}],)"
                   R"("startupProfile":null,"launchRequested":false})");
  testing::HeadlessVelka velka(home.env());
  const std::string cwd = project_of(velka, home.root() / "Arbeit");
  auto saved = json::parse(
      velka.call("scheduled_task_save", json::Value::object({{"task", issue_task(cwd)}}))
          .ok_text());
  ASSERT_TRUE(saved && saved->find("profileId"));
  EXPECT_EQ(saved->find("profileId")->as_string(), profile);
  // The profile's database lies in a folder named after its id. The check after this one makes
  // sure no second file appears at the top of the data folder, where the default profile keeps its
  // tasks.
  EXPECT_EQ(sqlite_query(home.app_dir() / "profiles" / profile / "scheduled-tasks.sqlite",
                         "SELECT count(*) FROM tasks"),
            "1\n");
  EXPECT_FALSE(fs::exists(home.app_dir() / "scheduled-tasks.sqlite"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka::agents
