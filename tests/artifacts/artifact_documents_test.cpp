// The global artifacts as shared sync's documents, on real folders of the
// artifact store: reading the local documents, applying remote ones under the
// artifact's lock, and what a refused apply leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "artifacts/artifact_documents.hpp"
#include "artifacts/artifact_store.hpp"
#include "artifacts/artifact_store_support.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/temp_home.hpp"
#include "sync/shared_sync.hpp"

namespace velka::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Text that does not parse fails the test but yields a null value, so the caller can go on. The
// error is read only on failure, because gtest evaluates the streamed message only then.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text << ": " << value.error();
  return value ? *value : json::Value();
}

// Gives a success a text of its own, so a call that should have failed shows up as a plain
// mismatch instead of reading an error that is not there.
template <class T>
std::string message_of(const Result<T>& result) {
  return result ? "(no failure)" : result.error();
}

json::Value artifact(const std::string& title, const std::string& kind,
                     const std::string& content) {
  return json::Value::object({{"title", title}, {"kind", kind}, {"content", content}});
}

// Fixture that runs the two document functions against real folders. Tests lay out a folder with
// put() or put_html(), call local() or apply(), and compare the result, the files or a snapshot()
// taken beforehand. Both wrappers also check after the call, failed or not, that neither a lock
// nor a temporary file stayed behind.
class ArtifactDocumentTest : public testing_support::StoreTest {
 protected:
  fs::path data_dir() const { return testing_support::store_root(); }
  fs::path folder(const std::string& id) const { return store_ / id; }

  Result<std::optional<json::Value>> local(const std::string& kind, const std::string& id) {
    auto result = shared_artifact_document(data_dir(), kind, id);
    expect_no_leftovers(id);
    return result;
  }
  // `expected` is the local document the caller believes to be stored, nullopt for none. If the
  // folder holds something else the result is false, which is not an error; an error means the
  // request was refused or could not be carried out.
  Result<bool> apply(const std::string& kind, const std::string& id, const json::Value& remote,
                     const std::optional<json::Value>& expected) {
    auto result = apply_artifact_document(data_dir(), kind, id, remote, expected);
    expect_no_leftovers(id);
    return result;
  }
  // The local document as the engine would have read it before.
  std::optional<json::Value> current(const std::string& kind, const std::string& id) {
    auto document = local(kind, id);
    EXPECT_TRUE(document) << document.error();
    // A missing document and a failed read both come back as nullopt, but the failed read has
    // already marked the test as failed.
    return document ? *document : std::nullopt;
  }

  // Every entry of the folder: a file's bytes, a link's target.
  std::map<std::string, std::string> snapshot(const std::string& id) const {
    std::map<std::string, std::string> entries;
    // With the error code a missing folder gives an empty map instead of an exception. An empty
    // folder looks the same, so tests that care check is_directory as well.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(id), ec)) {
      const std::string name = entry.path().filename().string();
      // A link is recorded by its target and not followed, so a dangling link can be compared too.
      entries[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                         : slurp(entry.path());
    }
    return entries;
  }
  void expect_no_leftovers(const std::string& id) const {
    for (const auto& [name, bytes] : snapshot(id)) {
      EXPECT_NE(name, ".lock") << id;
      EXPECT_FALSE(name.ends_with(".tmp")) << id << "/" << name;
    }
  }
  // An html artifact with versions 1 to `count`, each file holding "<n>".
  void put_html(const std::string& id, int count, const std::string& extra = "") {
    // For a count of 2 this becomes {"n":1,"created":10,"note":""},{"n":2,"created":20,"note":""}.
    // The newest document then has the content "2". `extra` is JSON text that brings its own
    // leading comma.
    std::string versions;
    for (int n = 1; n <= count; ++n) {
      versions += (n > 1 ? "," : "") + std::string("{\"n\":") + std::to_string(n) +
                  ",\"created\":" + std::to_string(n * 10) + ",\"note\":\"\"}";
      put(folder(id) / ("v" + std::to_string(n) + ".html"), std::to_string(n));
    }
    put(folder(id) / "meta.json", "{\"id\":\"" + id +
                                      "\",\"title\":\"Alt\",\"kind\":\"html\",\"versions\":[" +
                                      versions + "]" + extra + "}");
  }
  json::Value meta(const std::string& id) const { return parsed(slurp(folder(id) / "meta.json")); }
};

// A file written compactly with its keys in byte order reads back as the
// same text once parsed and written again.
void expect_compact_and_ordered(const fs::path& file) {
  const std::string text = slurp(file);
  auto value = json::parse(text);
  // ASSERT_TRUE leaves only this helper; the calling test carries on.
  ASSERT_TRUE(value) << file;
  EXPECT_EQ(json::to_text(*value), text) << file;
}

TEST(HighestVersionNumber, TakesTheLargestUnsignedN) {
  struct Case {
    const char* values;
    // nullopt means that no entry had a usable number, which is different from a highest number of
    // 0. Negative, fractional and string values, a missing n and an entry that is no object are
    // skipped.
    std::optional<uint64_t> highest;
  } cases[] = {
      {"[]", std::nullopt},
      {R"([{"n":-1},{"n":1.5},{"n":"7"},{"x":9},3])", std::nullopt},
      {R"([{"n":2},{"n":5},{"n":1}])", 5},
      {R"([{"n":-4},{"n":0}])", 0},
      {R"([{"n":18446744073709551615},{"n":1}])", UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(highest_version_number(parsed(c.values).as_array()), c.highest) << c.values;
  }
}

TEST_F(ArtifactDocumentTest, ANewArtifactGetsItsFolderFirstVersionAndGlobalRecord) {
  struct Case {
    const char* id;
    const char* kind;
    const char* file;
  } cases[] = {{"diagram-abc123", "mermaid", "v1.mmd"}, {"notes-abc123", "markdown", "v1.md"}};
  for (const Case& c : cases) {
    // Taken before the call as the lower bound for the creation time. Cutting it to whole
    // milliseconds rounds it down, so a version created in the same millisecond still passes.
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(apply("artifact", c.id, artifact("Plan", c.kind, "graph TD; A-->B"), std::nullopt),
              true)
        << c.kind;
    EXPECT_EQ(slurp(folder(c.id) / c.file), "graph TD; A-->B");
    json::Value record = meta(c.id);
    const json::Value* created = record["versions"].as_array().at(0).find("created");
    ASSERT_TRUE(created && created->get_u64());
    EXPECT_GE(*created->get_u64(),
              static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch())
                      .count()));
    // The creation time cannot be known beforehand, so it is copied from the record into the
    // expected text. The rest of the record, key order included, has to match exactly.
    EXPECT_EQ(json::to_text(record),
              std::string(R"({"id":")") + c.id + R"(","kind":")" + c.kind +
                  R"(","originProject":null,"scope":"global","title":"Plan","versions":[)" +
                  R"({"created":)" + std::to_string(*created->get_u64()) +
                  R"(,"n":1,"note":"Vom Sync-Server übernommen"}]})");
    expect_compact_and_ordered(folder(c.id) / "meta.json");
    // Just meta.json and the first version's file.
    EXPECT_EQ(snapshot(c.id).size(), 2u);
    // Read back as the same document.
    EXPECT_EQ(current("artifact", c.id), artifact("Plan", c.kind, "graph TD; A-->B"));
  }
}

TEST_F(ArtifactDocumentTest, ANewVersionTakesTheNextFreeNumberAndKeepsTheRecord) {
  put_html("page-abc123", 3, R"(,"scope":"once","originProject":"/p","custom":{"k":[1]})");
  // No record lists this file, yet it occupies number 4. The highest listed number is 3, so the
  // search starts at 4, finds it taken and settles on 5.
  put(folder("page-abc123") / "v4.html", "stray");
  const auto expected = current("artifact", "page-abc123");
  ASSERT_EQ(expected, artifact("Alt", "html", "3"));
  ASSERT_EQ(apply("artifact", "page-abc123", artifact("Neu", "html", "<p>5</p>"), expected), true);
  EXPECT_EQ(slurp(folder("page-abc123") / "v4.html"), "stray");
  EXPECT_EQ(slurp(folder("page-abc123") / "v5.html"), "<p>5</p>");
  json::Value record = meta("page-abc123");
  // A member the store does not know survives the rewrite, while title, scope and origin are
  // replaced: "once" turns into "global" and "/p" into null.
  EXPECT_EQ(record["custom"], parsed(R"({"k":[1]})"));
  EXPECT_EQ(record["title"], json::Value("Neu"));
  EXPECT_EQ(record["scope"], json::Value("global"));
  EXPECT_EQ(record["originProject"], json::Value());
  const json::Array& versions = record["versions"].as_array();
  // The record now lists 1, 2, 3 and 5. The stray file does not gain an entry, and the older
  // entries keep their times.
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(versions[0], parsed(R"({"n":1,"created":10,"note":""})"));
  EXPECT_EQ(versions[2], parsed(R"({"n":3,"created":30,"note":""})"));
  EXPECT_EQ(versions[3].find("n")->get_u64(), 5u);
  expect_compact_and_ordered(folder("page-abc123") / "meta.json");
  EXPECT_EQ(current("artifact", "page-abc123"), artifact("Neu", "html", "<p>5</p>"));
}

TEST_F(ArtifactDocumentTest, RefusedPayloadsWriteNothing) {
  const std::string title120(120, 'x');
  // Two bytes each, so characters and bytes differ.
  std::string umlauts120;
  for (int i = 0; i < 120; ++i) umlauts120 += "ä";
  // The content limit is 2097152 bytes, and one more is refused. Empty content is accepted,
  // whereas a missing content member is not.
  const std::string content_limit(2097152, 'c');
  struct Case {
    json::Value payload;
    std::string message;  // empty: accepted
  } cases[] = {
      {artifact(title120, "html", ""), ""},
      {artifact(umlauts120, "html", "x"), ""},
      {artifact("   ", "svg", "<svg/>"), ""},
      {artifact(title120 + "x", "html", "x"), "Ungültiger Artifact-Titel."},
      {artifact("", "html", "x"), "Ungültiger Artifact-Titel."},
      {json::Value::object({{"kind", "html"}, {"content", "x"}}), "Ungültiger Artifact-Titel."},
      {artifact("T", "pdf", "x"), "Ungültige Artifact-Art."},
      {json::Value::object({{"title", "T"}, {"kind", "html"}}), "Ungültiger Artifact-Inhalt."},
      {artifact("T", "html", content_limit), ""},
      {artifact("T", "html", content_limit + "c"), "Ungültiger Artifact-Inhalt."},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A fresh id for each case, so that no case meets the folder of an earlier one.
    const std::string id = "case" + std::to_string(i++) + "-abcdef";
    auto applied = apply("artifact", id, c.payload, std::nullopt);
    if (c.message.empty()) {
      EXPECT_EQ(applied, true) << id << ": " << message_of(applied);
      EXPECT_EQ(snapshot(id).size(), 2u) << id;
    } else {
      EXPECT_EQ(message_of(applied), c.message) << id;
      // The folder is created even though the payload is refused, and it stays behind empty.
      EXPECT_TRUE(fs::is_directory(folder(id))) << id;
      EXPECT_TRUE(snapshot(id).empty()) << id;
    }
  }

  // The kind of an existing artifact never changes.
  put_html("page-abc123", 1);
  const auto before = snapshot("page-abc123");
  // The expected document matches the stored one, so the refusal comes from the changed kind and
  // not from the comparison.
  EXPECT_EQ(message_of(apply("artifact", "page-abc123", artifact("T", "svg", "<svg/>"),
                             artifact("Alt", "html", "1"))),
            "Die Art eines bestehenden Artifacts darf nicht wechseln.");
  EXPECT_EQ(snapshot("page-abc123"), before);
}

TEST_F(ArtifactDocumentTest, AnUnexpectedLocalDocumentIsLeftAlone) {
  // A new folder while something was expected: false, the folder stays empty.
  EXPECT_EQ(
      apply("artifact", "fresh-abc123", artifact("T", "html", "x"), artifact("T", "html", "y")),
      false);
  // Runs on the folder the first call left behind, which still holds no document.
  EXPECT_EQ(
      apply("artifact-state", "fresh-abc123", parsed(R"({"data":1})"), parsed(R"({"data":1})")),
      false);
  EXPECT_TRUE(fs::is_directory(folder("fresh-abc123")));
  EXPECT_TRUE(snapshot("fresh-abc123").empty());

  // Two versions, so the local document has the content "2". The cases below that expect "1" name
  // an outdated version and must be turned away.
  put_html("page-abc123", 2);
  put(folder("page-abc123") / "state.json", R"({"data":{"a":1},"revision":3})");
  const auto before = snapshot("page-abc123");
  struct Case {
    const char* kind;
    std::optional<json::Value> expected;
    json::Value remote;
  } cases[] = {
      {"artifact", std::nullopt, artifact("T", "html", "x")},
      {"artifact", artifact("Alt", "html", "1"), artifact("T", "html", "x")},
      // An invalid remote payload is not looked at.
      {"artifact", artifact("Alt", "html", "1"), json::Value::array({1})},
      {"artifact-state", parsed(R"({"data":{"a":2}})"), parsed(R"({"data":5})")},
      {"artifact-state", std::nullopt, parsed("{}")},
  };
  // The comparison comes before the payload check, so the state payload "{}", an error elsewhere,
  // also gives just false here.
  for (const Case& c : cases) {
    EXPECT_EQ(apply(c.kind, "page-abc123", c.remote, c.expected), false) << c.kind;
  }
  // Compares the files byte for byte, so the stored revision 3 must not have moved either.
  EXPECT_EQ(snapshot("page-abc123"), before);
}

TEST_F(ArtifactDocumentTest, PageDataIsReplacedAndItsRevisionRaised) {
  // 262142 letters and two quotes make 262144 bytes, the most the data may take as JSON text. The
  // refused case inserts one more letter after the opening quote, which gives 262145.
  const std::string data_limit = "\"" + std::string(262142, 'd') + "\"";
  // A stored revision of 7 becomes 8. Without a usable one, be it missing, negative, fractional or
  // a string, the count starts again at 1. Data that is null is valid, but a missing data member
  // is refused.
  struct Case {
    const char* stored;  // state.json, or nullptr for none
    json::Value remote;
    std::string result;  // state.json afterwards, or the message
  } cases[] = {
      {R"({"data":1,"revision":7})", parsed(R"({"data":{"b":[2]}})"),
       R"({"data":{"b":[2]},"revision":8})"},
      {nullptr, parsed(R"({"data":null})"), R"({"data":null,"revision":1})"},
      {R"({"data":1,"revision":-1})", parsed(R"({"data":2})"), R"({"data":2,"revision":1})"},
      {R"({"data":1,"revision":1.5})", parsed(R"({"data":2})"), R"({"data":2,"revision":1})"},
      {R"({"data":1,"revision":"7"})", parsed(R"({"data":2})"), R"({"data":2,"revision":1})"},
      {R"({"data":1})", parsed(R"({"data":2})"), R"({"data":2,"revision":1})"},
      {nullptr, parsed(R"({"data":)" + data_limit + "}"),
       R"({"data":)" + data_limit + R"(,"revision":1})"},
      {nullptr, parsed(R"({"data":)" + data_limit.substr(0, 1) + "d" + data_limit.substr(1) + "}"),
       "Artifact-Daten zu groß."},
      {R"({"data":1,"revision":7})", parsed("{}"), "Artifact-Daten fehlen."},
      {R"({"data":1,"revision":7})", parsed(R"({"date":1})"), "Artifact-Daten fehlen."},
  };
  int i = 0;
  for (const Case& c : cases) {
    // No meta.json: the folder has no local document, so nothing is expected.
    const std::string id = "state" + std::to_string(i++) + "-abcdef";
    if (c.stored) put(folder(id) / "state.json", c.stored);
    auto applied = apply("artifact-state", id, c.remote, std::nullopt);
    // A result that begins with a brace is the expected state.json; otherwise it is the error
    // message.
    if (c.result.starts_with("{")) {
      EXPECT_EQ(applied, true) << id << ": " << message_of(applied);
      EXPECT_EQ(slurp(folder(id) / "state.json"), c.result) << id;
    } else {
      EXPECT_EQ(message_of(applied), c.result) << id;
      // A refusal leaves the stored text as it was, its revision included.
      EXPECT_EQ(slurp(folder(id) / "state.json"), c.stored ? c.stored : "") << id;
    }
  }

  // With a record the page data is a document of its own, holding only the
  // data.
  put_html("page-abc123", 1);
  EXPECT_EQ(current("artifact-state", "page-abc123"), std::nullopt);
  // The additional member x is dropped on writing, and the revision in state.json is not part of
  // the document read back.
  ASSERT_EQ(apply("artifact-state", "page-abc123", parsed(R"({"data":[1,2],"x":0})"), std::nullopt),
            true);
  EXPECT_EQ(current("artifact-state", "page-abc123"), parsed(R"({"data":[1,2]})"));
  expect_compact_and_ordered(folder("page-abc123") / "state.json");
}

TEST_F(ArtifactDocumentTest, ReadingTakesTheNewestVersionAndTheStoresMessages) {
  // The highest number stands in the middle of the list, so taking the first or the last entry
  // would return the wrong content.
  put(folder("page-abc123") / "meta.json",
      R"({"id":"page-abc123","title":"T","kind":"markdown","versions":[)"
      R"({"n":2,"created":1,"note":""},{"n":7,"created":1,"note":""},{"n":3,"created":1,"note":""}]})");
  put(folder("page-abc123") / "v2.md", "two");
  put(folder("page-abc123") / "v7.md", "seven");
  put(folder("page-abc123") / "v3.md", "three");
  EXPECT_EQ(current("artifact", "page-abc123"), artifact("T", "markdown", "seven"));
  EXPECT_EQ(current("artifact-state", "page-abc123"), std::nullopt);
  put(folder("page-abc123") / "state.json", R"({"data":{"x":"y"},"revision":12})");
  EXPECT_EQ(current("artifact-state", "page-abc123"), parsed(R"({"data":{"x":"y"}})"));

  // A folder without meta.json has neither document.
  put(folder("bare-abc123") / "state.json", R"({"data":1,"revision":1})");
  put(folder("bare-abc123") / "v1.html", "x");
  EXPECT_EQ(current("artifact", "bare-abc123"), std::nullopt);
  EXPECT_EQ(current("artifact-state", "bare-abc123"), std::nullopt);

  // The first id has a capital letter, the second a suffix of five characters where the accepted
  // ids here have six.
  for (const char* id : {"Plan-abc123", "plan-abc12"}) {
    EXPECT_EQ(message_of(local("artifact", id)), "Ungültige Artifact-ID.") << id;
    EXPECT_EQ(message_of(apply("artifact", id, artifact("T", "html", "x"), std::nullopt)),
              "Ungültige Artifact-ID.")
        << id;
    // A bad id is refused before a folder is made, unlike a bad payload, which leaves an empty
    // one.
    EXPECT_FALSE(fs::exists(folder(id))) << id;
  }

  // The bytes 0xff and 0xfe do not occur in UTF-8, so the content cannot become a JSON string.
  put(folder("page-abc123") / "v7.md", std::string("\xff\xfe", 2));
  EXPECT_EQ(message_of(local("artifact", "page-abc123")), "stream did not contain valid UTF-8");
  fs::remove(folder("page-abc123") / "v7.md");
  // A listed version without its file is an error. The read neither falls back to version 3 nor
  // reports that there is no document, which would look like a new artifact.
  EXPECT_EQ(message_of(local("artifact", "page-abc123")), "Artifact nicht gefunden.");
  // The apply reads the same way before it decides.
  EXPECT_EQ(message_of(apply("artifact", "page-abc123", artifact("T", "markdown", "x"),
                             artifact("T", "markdown", "seven"))),
            "Artifact nicht gefunden.");
}

TEST_F(ArtifactDocumentTest, ABusyArtifactFailsAfterTheWaitAndAStaleLockIsRemoved) {
  put_html("page-abc123", 1);
  {
    // The lock is held until the end of this block; the stale lock below can only be set up after
    // that.
    auto held = lock_artifact(folder("page-abc123"));
    ASSERT_TRUE(held) << held.error();
    const auto start = std::chrono::steady_clock::now();
    // Calls the function directly, because the check in apply() would find the lock that this test
    // itself is holding.
    auto applied =
        apply_artifact_document(data_dir(), "artifact", "page-abc123", artifact("T", "html", "x"),
                                artifact("Alt", "html", "1"));
    // The call has to wait the full time before it gives up, and must not write version 2
    // afterwards.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kArtifactLockWait);
    EXPECT_EQ(message_of(applied), "Artifact wird gerade geändert. Bitte erneut versuchen.");
    EXPECT_FALSE(fs::exists(folder("page-abc123") / "v2.html"));
  }
  // A lock left behind eleven seconds ago counts as abandoned.
  fs::create_directory(folder("page-abc123") / ".lock");
  // Sets both the access and the modification time eleven seconds back. This has to follow the
  // creation of the folder, which stamps it with the current time.
  const timespec old[2] = {{::time(nullptr) - 11, 0}, {::time(nullptr) - 11, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder("page-abc123") / ".lock").c_str(), old, 0), 0);
  // apply() also checks for leftovers, so the old lock must be gone and the one taken for this
  // call released.
  EXPECT_EQ(
      apply("artifact", "page-abc123", artifact("T", "html", "x"), artifact("Alt", "html", "1")),
      true);
  EXPECT_EQ(slurp(folder("page-abc123") / "v2.html"), "x");
}

TEST_F(ArtifactDocumentTest, VersionNumbersStayWithinTheRecordsRange) {
  // The largest number a record holds has no successor; nothing is written.
  put(folder("big-abc123") / "meta.json",
      R"({"id":"big-abc123","title":"T","kind":"html","versions":[{"n":4294967295,"created":1,"note":""}]})");
  // The newest version's file has to exist, since the apply reads the local document before it
  // looks for a number.
  put(folder("big-abc123") / "v4294967295.html", "last");
  auto before = snapshot("big-abc123");
  EXPECT_EQ(message_of(apply("artifact", "big-abc123", artifact("T", "html", "x"),
                             artifact("T", "html", "last"))),
            "Artifact-Versionen ungültig.");
  EXPECT_EQ(snapshot("big-abc123"), before);

  // Nor when a stray file takes the last free number.
  put(folder("near-abc123") / "meta.json",
      R"({"id":"near-abc123","title":"T","kind":"html","versions":[{"n":4294967294,"created":1,"note":""}]})");
  put(folder("near-abc123") / "v4294967294.html", "one before");
  // The record would allow one more number, 4294967294 + 1 = 4294967295, but this file occupies it
  // and nothing lies beyond.
  put(folder("near-abc123") / "v4294967295.html", "stray");
  before = snapshot("near-abc123");
  EXPECT_EQ(message_of(apply("artifact", "near-abc123", artifact("T", "html", "x"),
                             artifact("T", "html", "one before"))),
            "Artifact-Versionen ungültig.");
  EXPECT_EQ(snapshot("near-abc123"), before);
}

TEST_F(ArtifactDocumentTest, AVersionFileIsNeverWrittenThroughALink) {
  put_html("page-abc123", 1);
  // A separate folder outside the store, so a file written through the link would show up there.
  testing::TempHome outside;
  const fs::path target = outside.root() / "planted.html";
  // The target does not exist, so a check that follows the link would take v2.html for free, and
  // creating it would write outside the store. The link itself has to count as taken.
  fs::create_symlink(target, folder("page-abc123") / "v2.html");
  ASSERT_EQ(apply("artifact", "page-abc123", artifact("T", "html", "<p>new</p>"),
                  artifact("Alt", "html", "1")),
            true);
  // symlink_status does not follow links, so this rules out a link at the target as well as a
  // file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(folder("page-abc123") / "v2.html"));
  EXPECT_EQ(slurp(folder("page-abc123") / "v3.html"), "<p>new</p>");
  const json::Value record = meta("page-abc123");
  const json::Array& versions = record.find("versions")->as_array();
  ASSERT_EQ(versions.size(), 2u);
  // Version 1 is followed by 3: the number held by the link is skipped in the record too.
  EXPECT_EQ(versions[1].find("n")->get_u64(), 3u);
}

}  // namespace
}  // namespace velka::artifacts
