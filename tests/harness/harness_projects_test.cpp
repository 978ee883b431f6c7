// Harness project ids: a folder gets one row the first time it is used, named
// after its last component, and keeps its id; folder texts are compared
// exactly.
#include "harness/harness_projects.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "common/ids.hpp"
#include "harness/harness_service.hpp"
#include "support/recording_app.hpp"

namespace velka::harness {
namespace {

std::string display_name_of(platform::SqliteConnection& db, const std::string& id) {
  auto name = db.query_row("SELECT display_name FROM harness_projects WHERE project_id=?1", {id},
                           [](const platform::SqliteStatement& row) { return row.column_text(0); });
  return name ? *name : "error: " + name.error();
}

TEST(HarnessProjectId, FirstUseCreatesTheRowAndLaterUsesKeepIt) {
  auto service = *open_harness_db(":memory:");
  auto db = service->db->lock_ignoring_poison();
  const std::string long_name(200, 'x');
  struct Case {
    std::string folder, display_name;
  };
  const Case cases[] = {
      {"/home/anna/Projekte/Shop", "Shop"},
      {"/home/anna/Projekte/Shop/", "Shop"},  // another text: another project
      {"/home/anna/PROJEKTE/Shop", "Shop"},
      {"/", "Projekt"},
      {"/srv/" + long_name, std::string(128, 'x')},
      {"/srv/Ärger mit Ümlauten", "Ärger mit Ümlauten"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    auto id = ensure_project_id(*db, c.folder);
    ASSERT_TRUE(id) << c.folder << ": " << id.error();
    EXPECT_TRUE(is_uuid_text(*id)) << *id;
    EXPECT_TRUE(std::regex_match(
        *id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *id;
    EXPECT_EQ(display_name_of(*db, *id), c.display_name) << c.folder;
    for (const auto& earlier : ids) EXPECT_NE(*id, earlier) << c.folder;
    ids.push_back(*id);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ensure_project_id(*db, cases[i].folder).value_or(""), ids[i]) << cases[i].folder;
  }
  auto rows = db->query_row("SELECT count(*) FROM harness_projects", {},
                            [](const platform::SqliteStatement& row) { return row.column_i64(0); });
  EXPECT_EQ(rows.value_or(-1), static_cast<int64_t>(std::size(cases)));
}

TEST(HarnessProjectId, ThroughTheServiceLockFromManyThreads) {
  auto events = std::make_shared<testing::RecordedEvents>();
  auto app = testing::make_recording_app(events);
  auto service = *open_harness_db(":memory:");
  app->manage(service);
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back(
        [&, i] { ids[i] = harness_project_id(*app, "/w/Gleich").value_or("error"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_TRUE(is_uuid_text(ids[0]));

  // A poisoned lock answers its text instead of an id.
  try {
    auto db = service->db->lock_ignoring_poison();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(harness_project_id(*app, "/w/Gleich").error(), kPoisonedLockText);
}

}  // namespace
}  // namespace velka::harness
