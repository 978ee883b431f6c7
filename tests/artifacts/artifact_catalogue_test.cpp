// The catalogue: visibility, the project's list, changes since a moment and
// the file of a version.
#include <algorithm>
#include <cstdio>

#include "artifacts/artifact_store.hpp"
#include "artifacts/artifact_store_support.hpp"
#include "common/ascii.hpp"
#include "json/write.hpp"

namespace velka::artifacts {
namespace {

using testing_support::StoreTest;
using velka::testing::put;
namespace fs = std::filesystem;

// Fixture that writes artifact folders into the store as raw JSON and reads them back through the
// catalogue functions for project_. A test calls artifact() or put() first and then one of the
// const readers, which load the folders afresh on the call.
class CatalogueTest : public StoreTest {
 protected:
  // An artifact with the scope and originProject given as JSON members.
  void artifact(const std::string& id, const std::string& members,
                const std::string& versions = "[{\"n\":1,\"created\":5}]") {
    // The callers pass members as JSON text that starts with its own comma, or as an empty string,
    // so it can follow the record's other members.
    put_artifact(id, meta_text(id, versions, members));
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& meta : load_artifact_metas(project_)) out.push_back(meta.id);
    // Sorted by id, so the expectations do not depend on the order in which the directory lists
    // its folders.
    std::ranges::sort(out);
    return out;
  }
  std::string changes(uint64_t since) const {
    return json::to_text(collect_artifact_changes(project_, since));
  }
  // Folds the path and either failure into one string. A message may therefore come from loading
  // the record or from resolving the version's file.
  std::string version_outcome(const std::string& id, uint32_t n) const {
    auto meta = load_artifact_meta(project_, id);
    if (!meta) return meta.error();
    auto path = artifact_version_path(project_, *meta, n);
    return path ? path->string() : path.error();
  }
};

TEST_F(CatalogueTest, Visibility) {
  const std::string other = (base_ / "Other").string();
  artifact("global-aaaaaa", ",\"scope\":\"global\",\"originProject\":\"" + other + "\"");
  artifact("once-aaaaaa", ",\"scope\":\"once\",\"originProject\":\"" + other + "\"");
  artifact("free-aaaaaa", ",\"scope\":\"once\"");
  artifact("null-aaaaaa", ",\"scope\":\"x\",\"originProject\":null");
  // The doubled and the trailing slash still name the project's folder, so this one is listed. The
  // next one differs from it in letter case alone and is not.
  artifact("slash-aaaaaa", ",\"originProject\":\"" + base_.string() + "//App/\"");
  artifact("case-aaaaaa", ",\"originProject\":\"" + base_.string() + "/app\"");
  // "Global" does not count as "global", and with a foreign origin the artifact stays hidden.
  artifact("upper-aaaaaa", ",\"scope\":\"Global\",\"originProject\":\"" + other + "\"");
  // A plain file among the folders and a record that is not valid JSON are passed over without
  // spoiling the rest of the list.
  put(store_ / "file-aaaaaa", "a file");
  put_artifact("bad-aaaaaa", "{");
  EXPECT_EQ(ids(), (std::vector<std::string>{"free-aaaaaa", "global-aaaaaa", "null-aaaaaa",
                                             "slash-aaaaaa"}));
}

TEST_F(CatalogueTest, LinkedProjectStillSeesItsImport) {
  // The project is registered through a link; the commands ask with the
  // canonical folder that the import answers.
  fs::path link = base_ / "via";
  fs::create_directory_symlink(project_, link);
  register_project(link.string());
  put(link / ".velka" / "artifacts" / "mine-aaaaaa" / "meta.json", meta_text("mine-aaaaaa"));
  auto canonical = import_staged_artifacts(*workspace_, link.string());
  ASSERT_TRUE(canonical) << canonical.error();
  EXPECT_EQ(*canonical, project_);
  auto metas = load_artifact_metas(*canonical);
  ASSERT_EQ(metas.size(), 1u);
  // The record keeps the link as its origin although the listing asked with the canonical folder,
  // so the two spellings have to be matched as one folder.
  EXPECT_EQ(metas[0].origin_project, link.string());
}

// The times run from 1000 to 1049, three artifacts at each. The newest 33 times fill 99 places, so
// the hundredth goes to one of the three created at 1016 (a048 to a050), and the cut falls inside
// a tie.
TEST_F(CatalogueTest, ListKeepsTheHundredNewestInListingOrder) {
  for (int i = 0; i < 150; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "a%03d-aaaaaa", i);
    // Three artifacts share each creation time.
    artifact(id, "", "[{\"n\":1,\"created\":" + std::to_string(1000 + i / 3) + "}]");
  }
  // The directory's own order decides between equal times. It is read after the last artifact is
  // written, because another entry could change it.
  std::vector<std::string> listing;
  for (const auto& entry : fs::directory_iterator(store_))
    listing.push_back(entry.path().filename());
  auto expected = listing;
  // Recovers the time group from the id: "a148-aaaaaa" gives 148 / 3 = 49. The sort must be stable
  // to keep the listing order within a group.
  std::ranges::stable_sort(expected, std::greater<>(),
                           [](const std::string& id) { return std::stoi(id.substr(1, 3)) / 3; });
  expected.resize(100);
  std::vector<std::string> got;
  for (const auto& summary : list_ai_artifacts(project_)) got.push_back(summary.id);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(json::to_text(list_ai_artifacts(project_)[0]),
            R"({"scope":"once","id":")" + expected[0] + R"(","title":"T )" + expected[0] +
                R"(","kind":"markdown","versions":1,"updated":1049})");
}

TEST_F(CatalogueTest, ChangesSinceAMoment) {
  artifact("one-aaaaaa", "", "[{\"n\":1,\"created\":5},{\"n\":2,\"created\":9}]");
  put(store_ / "one-aaaaaa" / "opened.json", "{\"opened\":9}");
  for (auto [id, opened] :
       {std::pair{"text-aaaaaa", "\"20\""}, {"neg-aaaaaa", "-1"}, {"frac-aaaaaa", "1.5"}}) {
    artifact(id, "", "[{\"n\":3,\"created\":1}]");
    put(store_ / id / "opened.json", std::string("{\"opened\":") + opened + "}");
  }
  // The moment itself is excluded: a version created at 9 and an opening at 9 are not changes
  // since 9.
  EXPECT_EQ(changes(9), "[]");
  // Since 8, version 2 and the opening both count, and as both fall at 9 their entries are
  // identical.
  EXPECT_EQ(
      changes(8),
      R"([{"id":"one-aaaaaa","title":"T one-aaaaaa","kind":"markdown","version":2,"created":9},)"
      R"({"id":"one-aaaaaa","title":"T one-aaaaaa","kind":"markdown","version":2,"created":9}])");
  EXPECT_EQ(
      json::to_text(collect_artifact_changes(project_, 4)[0]),
      R"({"id":"one-aaaaaa","title":"T one-aaaaaa","kind":"markdown","version":1,"created":5})");
  EXPECT_EQ(collect_artifact_changes(project_, 4).size(), 3u);
  // Three more than since 4, one for each version created at 1. The opened values given as a
  // string, a negative and a fraction add no entry.
  EXPECT_EQ(collect_artifact_changes(project_, 0).size(), 6u);
}

TEST_F(CatalogueTest, VersionFiles) {
  artifact("doc-aaaaaa", "", "[{\"n\":1,\"created\":5},{\"n\":2,\"created\":6}]");
  // Exactly 2097152 bytes are still accepted; the next file is one byte longer and is reported as
  // damaged.
  put(store_ / "doc-aaaaaa" / "v1.md", std::string(2097152, 'x'));
  put(store_ / "doc-aaaaaa" / "v2.md", std::string(2097153, 'x'));
  put(store_ / "doc-aaaaaa" / "v3.md", "not listed");
  EXPECT_EQ(version_outcome("doc-aaaaaa", 1), (store_ / "doc-aaaaaa" / "v1.md").string());
  EXPECT_EQ(version_outcome("doc-aaaaaa", 2), "Artifact ist beschädigt.");
  EXPECT_EQ(version_outcome("doc-aaaaaa", 3), "Artifact nicht gefunden.");

  // A version file linking out of the artifact folder.
  artifact("out-aaaaaa", "");
  put(base_ / "outside.md", "x");
  fs::create_symlink(base_ / "outside.md", store_ / "out-aaaaaa" / "v1.md");
  EXPECT_EQ(version_outcome("out-aaaaaa", 1), "Artifact nicht gefunden.");
  // A folder in place of the version file.
  artifact("dir-aaaaaa", "");
  fs::create_directories(store_ / "dir-aaaaaa" / "v1.md");
  EXPECT_EQ(version_outcome("dir-aaaaaa", 1), "Artifact nicht gefunden.");

  // An artifact folder that is a link into another folder.
  fs::path elsewhere = base_ / "elsewhere" / "link-aaaaaa";
  put(elsewhere / "meta.json", meta_text("link-aaaaaa"));
  put(elsewhere / "v1.md", "x");
  fs::create_directory_symlink(elsewhere, store_ / "link-aaaaaa");
  EXPECT_EQ(version_outcome("link-aaaaaa", 1), "Artifact nicht gefunden.");
  // The linked folder is missing from the list as well. The artifacts with an unusable version
  // file stay in it, since listing does not depend on that file.
  EXPECT_EQ(ids(), (std::vector<std::string>{"dir-aaaaaa", "doc-aaaaaa", "out-aaaaaa"}));
}

TEST(CommentIds, AreRandomVersionFourUuids) {
  auto a = new_comment_id(), b = new_comment_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1 characters come before it),
  // where a UUID carries its version.
  EXPECT_EQ(a[14], '4');
  EXPECT_EQ(a, ascii_lower(a));
}

}  // namespace
}  // namespace velka::artifacts
