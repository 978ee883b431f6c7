// The knowledge bridge of the source tree (bridge/learning-cli.mjs) on the
// harness.sqlite the program made: revisions, restore and delete, refusals
// that change nothing, one sync event per change, the learning switch, the
// skill files at the start, and a database held by another writer.
#include <gtest/gtest.h>

#include <thread>

#include "harness/harness_knowledge.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/write.hpp"
#include "knowledge_program.hpp"
#include "memory/knowledge.hpp"
#include "platform/sqlite.hpp"
#include "support/recording_app.hpp"
#include "support/sqlite_cli.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeProgram;
using testing::object;

int64_t number(const json::Value& entry, const char* key) {
  const json::Value* v = entry.find(key);
  return v != nullptr ? v->get_i64().value_or(-1) : -1;
}

std::string text(const json::Value& entry, const char* key) {
  const json::Value* v = entry.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

std::string first_line(const std::string& lines) {
  return lines.substr(0, lines.find('\n'));
}

std::vector<records::SyncEvent> outbox(const fs::path& db) {
  auto connection = platform::SqliteConnection::open(db, platform::SqliteOpen::kReadOnly);
  if (!connection) {
    ADD_FAILURE() << connection.error();
    return {};
  }
  auto events = harness::read_outbox_batch(*connection);
  if (!events) ADD_FAILURE() << events.error();
  return events ? *events : std::vector<records::SyncEvent>{};
}

TEST(KnowledgeBridge, RevisionsRestoreDeleteAndOneSyncEventPerChange) {
  KnowledgeProgram p;
  const fs::path db = p.data() / "harness.sqlite";
  const std::string cwd = p.project;
  json::Value saved =
      p.ok("learning_save",
           object({{"cwd", cwd},
                   {"kind", "memory"},
                   {"input", object({{"scope", "project"}, {"body", "Tests mit ctest"}})}}));
  const std::string id = text(saved, "id");
  EXPECT_EQ(number(saved, "revision"), 1);
  EXPECT_EQ(number(saved, "server_version"), 0);
  EXPECT_EQ(text(saved, "source_agent"), "user");

  auto change = [&](int64_t expected, const char* action, std::optional<int64_t> revision = {}) {
    json::Value input = object({{"id", id}, {"expectedRevision", expected}, {"action", action}});
    if (revision) input["revision"] = *revision;
    return p.velka.call("learning_change", object({{"cwd", cwd}, {"input", input}}));
  };
  // The reply's value, null after a failure.
  auto value = [](const testing::Line& line) {
    const json::Value* ok = line.find("ok");
    if (ok == nullptr) ADD_FAILURE() << line.raw;
    return ok != nullptr ? *ok : json::Value();
  };
  json::Value off = value(change(1, "deactivate"));
  EXPECT_EQ(number(off, "revision"), 2);
  EXPECT_EQ(number(off, "enabled"), 0);
  json::Value versions = p.ok("learning_versions", object({{"cwd", cwd}, {"id", id}}));
  ASSERT_TRUE(versions.is_array());
  ASSERT_EQ(versions.as_array().size(), 1u);
  EXPECT_EQ(number(versions.as_array()[0], "revision"), 1);

  const std::string before =
      testing::sqlite_query(db, "SELECT revision,enabled FROM velka_knowledge");
  EXPECT_EQ(change(1, "activate").error(),
            "Der Eintrag wurde inzwischen geändert. Bitte neu laden.");
  EXPECT_EQ(testing::sqlite_query(db, "SELECT revision,enabled FROM velka_knowledge"), before)
      << "a stale revision changes nothing";

  json::Value gone = value(change(2, "delete"));
  EXPECT_EQ(number(gone, "deleted"), 1);
  json::Value back = value(change(3, "restore", 1));
  EXPECT_EQ(number(back, "revision"), 4);
  EXPECT_EQ(number(back, "deleted"), 0) << "a restore also un-deletes";
  EXPECT_EQ(number(back, "enabled"), 1) << "revision 1 was enabled";

  EXPECT_EQ(p.error("learning_save", object({{"cwd", cwd},
                                             {"kind", "skill"},
                                             {"input", object({{"scope", "project"},
                                                               {"slug", "Rust"},
                                                               {"description", "d"},
                                                               {"body", "b"}})}})),
            "Ungültiger Skill-Name.");

  // One event per change: save, deactivate, delete, restore.
  auto events = outbox(db);
  ASSERT_EQ(events.size(), 4u);
  const char* kinds[] = {"velka.knowledge.upsert", "velka.knowledge.upsert",
                         "velka.knowledge.delete", "velka.knowledge.upsert"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, kinds[i]) << i;
    EXPECT_EQ(events[i].entity_id, id) << i;
    EXPECT_EQ(events[i].base_version, 0) << i;
    EXPECT_TRUE(harness::validate_knowledge(events[i].payload, "memory")) << i;
  }
  EXPECT_TRUE(json::to_text(events[1].payload)
                  .starts_with(R"({"body":"Tests mit ctest","description":null,"enabled":false,)"))
      << json::to_text(events[1].payload);
}

TEST(KnowledgeBridge, LearningOffGivesAnEmptyContextAndTheSkillFilesFollowTheStart) {
  KnowledgeProgram p;
  const std::string cwd = p.project;
  auto skill = [&](const char* slug) {
    return p.ok("learning_save", object({{"cwd", cwd},
                                         {"kind", "skill"},
                                         {"input", object({{"scope", "project"},
                                                           {"slug", slug},
                                                           {"description", "Prüft den Bau"},
                                                           {"body", "cargo check"}})}}));
  };
  json::Value kept = skill("rust-check");
  json::Value dropped = skill("alt-check");
  p.ok("learning_change", object({{"cwd", cwd},
                                  {"input", object({{"id", text(dropped, "id")},
                                                    {"expectedRevision", 1},
                                                    {"action", "delete"}})}}));
  p.ok("learning_set_enabled", object({{"cwd", cwd}, {"enabled", false}}));
  json::Value listed = p.ok("learning_list", object({{"cwd", cwd}}));
  EXPECT_EQ(json::to_text(listed.find("enabled") ? *listed.find("enabled") : json::Value()),
            "false");
  const json::Value* entries = listed.find("entries");
  ASSERT_TRUE(entries != nullptr && entries->is_array());
  EXPECT_EQ(entries->as_array().size(), 2u) << "deleted entries are listed";

  // The knowledge text of a turn is empty while learning is off.
  const fs::path db = p.data() / "harness.sqlite";
  auto events = std::make_shared<testing::RecordedEvents>();
  auto app = testing::make_recording_app(events);
  const platform::BridgeFolders source{fs::path(VELKA_BINARY_DIR) / "resources",
                                       fs::path(VELKA_SOURCE_DIR) / "src"};
  const std::string project_id =
      first_line(testing::sqlite_query(db, "SELECT project_id FROM velka_knowledge WHERE id=" +
                                               testing::sql_text(text(kept, "id"))));
  const std::chrono::seconds generous{20};
  EXPECT_EQ(memory::learning_context(*app, db, project_id, "cargo", source, generous), "");
  p.ok("learning_set_enabled", object({{"cwd", cwd}, {"enabled", true}}));
  EXPECT_EQ(memory::learning_context(*app, db, project_id, "cargo", source, generous),
            "- Skill rust-check: Prüft den Bau");
  EXPECT_TRUE(events->of("velka://learning").empty());

  // The next start writes the skill files again from the rows.
  const fs::path skills = p.data() / "skills";
  const fs::path folder = skills / project_id;
  fs::remove_all(skills);
  testing::put(folder / "alt-check.md", "alt");
  p.velka.close_and_wait();
  auto env = p.home.env();
  testing::knowledge_limit(env, testing::kKnowledgeOnALoadedMachine);
  testing::HeadlessVelka again(env);
  const auto deadline = std::chrono::steady_clock::now() + testing::kProgramWait;
  while (!fs::exists(folder / "rust-check.md") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(testing::slurp(folder / "rust-check.md").find("cargo check"), std::string::npos)
      << p.event("velka://learning", std::chrono::milliseconds(1)).value_or("no event").as_string();
  EXPECT_FALSE(fs::exists(folder / "alt-check.md")) << "a deleted skill's file is gone";
}

TEST(KnowledgeBridge, AnotherWritersTransactionGivesTheBridgesErrorBeforeTheTimeLimit) {
  KnowledgeProgram p;
  const fs::path db = p.data() / "harness.sqlite";
  // The project's row exists before the database is held. The program runs
  // with a generous limit, so the bridge's own answer comes through however
  // busy the machine is; what must fit in the program's 3 s is the bridge's
  // wait for the database (2 s), measured as the time of the command on the
  // held database less its time on the free one. On a machine so busy that
  // one start of the bridge takes more than half a second, the starts vary
  // too much for that difference to mean anything: then only the reply is
  // checked.
  p.ok("learning_list", object({{"cwd", p.project}}));
  auto timed = [](const auto& run) {
    auto started = std::chrono::steady_clock::now();
    run();
    return std::chrono::steady_clock::now() - started;
  };
  auto set_enabled = [&](bool on) {
    return p.velka.call("learning_set_enabled", object({{"cwd", p.project}, {"enabled", on}}));
  };
  const auto free_run = timed([&] { EXPECT_TRUE(set_enabled(true).find("ok")); });
  // sqlite3 holds a write transaction until its input ends.
  platform::SpawnOptions options;
  options.argv = {"sqlite3", "-batch", db.string()};
  options.stdout_mode = platform::Stdio::kPipe;
  auto holder = platform::spawn(options);
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->write_stdin("BEGIN IMMEDIATE;\nSELECT 'held';\n"));
  auto out = holder->take_stdout();
  char buffer[16];
  ASSERT_GT(::read(out.get(), buffer, sizeof buffer), 0) << "the transaction is open";

  const auto held_run = timed([&] {
    EXPECT_EQ(set_enabled(false).error(),
              "Wissensdatenbank ist gerade belegt. Bitte erneut versuchen.");
  });
  if (free_run < std::chrono::milliseconds(500)) {
    EXPECT_LT(held_run - free_run, memory::kLearningLimit);
  }
  holder->close_stdin();
  holder->wait();
  EXPECT_EQ(json::to_text(p.ok("learning_list", object({{"cwd", p.project}}))),
            R"({"enabled":true,"entries":[]})");
}

}  // namespace
}  // namespace velka
