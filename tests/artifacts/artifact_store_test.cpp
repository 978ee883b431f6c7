// The artifact store: ids, metadata limits, the lock, page data and the import
// of a project's own artifacts.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "artifacts/artifact_store.hpp"
#include "artifacts/artifact_store_support.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velka::artifacts {
namespace {

using testing_support::StoreTest;
using velka::testing::put;
using velka::testing::slurp;
namespace fs = std::filesystem;

// The rows fix the shape of an id: a stem of 1 to 40 characters, a hyphen, then six lower-case
// letters or digits. In --abcdef the stem is a single hyphen, while -abc123 has an empty stem.
// plan-abc-23 fails because its last six characters, abc-23, contain a hyphen.
TEST(ArtifactId, Table) {
  struct Row {
    std::string id;
    bool valid;
  } rows[] = {
      {"plan-abc123", true},
      {"a-b-c-x1y2z3", true},
      {"--abcdef", true},
      {"-abc123", false},
      {"Plan-abc123", false},
      {"plan-abc12", false},
      {"plan-abc-23", false},
      {"plan_abc123", false},
      {std::string(41, 'a') + "-abc123", false},
      {std::string(40, 'a') + "-abc123", true},
      {"plan-ABC123", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_valid_artifact_id(row.id), row.valid) << row.id;
}

// Doubled slashes, a trailing slash and "." components make no difference. ".." is not resolved,
// so /w/x/../App stays different from /w/App, and letter case and the leading slash count.
TEST(ArtifactPaths, ComponentComparison) {
  EXPECT_TRUE(same_path_components("/w//App/", "/w/App"));
  EXPECT_TRUE(same_path_components("/w/./App", "/w/App"));
  EXPECT_FALSE(same_path_components("/w/app", "/w/App"));
  EXPECT_FALSE(same_path_components("/w/x/../App", "/w/App"));
  EXPECT_FALSE(same_path_components("w/App", "/w/App"));
}

// Folds the result into one string, so a table row can name either success or the exact error
// text. The loaded metadata itself is dropped.
std::string meta_outcome(const std::string& project, const std::string& id) {
  auto meta = load_artifact_meta(project, id);
  return meta ? "ok" : meta.error();
}

// Content that is read but refused is reported as damaged. An invalid id, a missing folder or a
// meta.json that is a directory is reported as not found.
TEST_F(StoreTest, MetaLimits) {
  // Padding in an unknown key brings the file to an exact size.
  auto sized = [](const std::string& id, std::size_t size) {
    // meta_text appends its own closing brace after the extra text, so that brace becomes the
    // first character of the open pad string. The 2 taken off below is the final quote and brace,
    // which makes the text exactly `size` bytes long.
    std::string head = meta_text(id, "[{\"n\":1,\"created\":5}]", ",\"pad\":\"");
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // 65536 bytes is the largest accepted file; the next one is a single byte longer and is refused.
  put_artifact("exact-aaaaaa", sized("exact-aaaaaa", 65536));
  put_artifact("large-aaaaaa", sized("large-aaaaaa", 65537));
  std::string title120, title121;
  // Each é takes two bytes in UTF-8, so title120 is 240 bytes long and still accepted. The title
  // limit therefore counts characters, not bytes.
  for (int i = 0; i < 120; ++i) title120 += "é";
  title121 = title120 + "é";
  put_artifact("tt-aaaaaa", "{\"id\":\"tt-aaaaaa\",\"title\":\"" + title120 +
                                "\",\"kind\":\"svg\",\"versions\":[{\"n\":1,\"created\":1}]}");
  put_artifact("tu-aaaaaa", "{\"id\":\"tu-aaaaaa\",\"title\":\"" + title121 +
                                "\",\"kind\":\"svg\",\"versions\":[{\"n\":1,\"created\":1}]}");
  // The folder name is a valid id, but the id inside differs from it in the case of one letter.
  put_artifact("case-aaaaaa", meta_text("Case-aaaaaa"));
  put_artifact("pdf-aaaaaa",
               "{\"id\":\"pdf-aaaaaa\",\"title\":\"x\",\"kind\":\"pdf\",\"versions\":[{\"n\":1,"
               "\"created\":1}]}");
  put_artifact("none-aaaaaa", meta_text("none-aaaaaa", "[]"));
  // A directory in the place of the file, so the path exists but cannot be read as metadata.
  fs::create_directories(store_ / "dir-aaaaaa" / "meta.json");

  struct Row {
    std::string id, outcome;
  } rows[] = {
      {"exact-aaaaaa", "ok"},
      {"large-aaaaaa", "Artifact ist beschädigt."},
      {"tt-aaaaaa", "ok"},
      {"tu-aaaaaa", "Artifact ist beschädigt."},
      {"case-aaaaaa", "Artifact ist beschädigt."},
      {"pdf-aaaaaa", "Artifact ist beschädigt."},
      {"none-aaaaaa", "Artifact ist beschädigt."},
      {"gone-aaaaaa", "Artifact nicht gefunden."},
      {"dir-aaaaaa", "Artifact nicht gefunden."},
      {"../x-aaaaaa", "Artifact nicht gefunden."},
  };
  for (const auto& row : rows) EXPECT_EQ(meta_outcome(project_, row.id), row.outcome) << row.id;
}

// Gives the stored state as JSON text or the error text. A conflict arrives through error(), so it
// shows up as the bare word without JSON quotes.
std::string write_outcome(const fs::path& folder, const std::string& body,
                          std::chrono::milliseconds lock_wait = kArtifactLockWait) {
  // The parse result is dereferenced unchecked, so callers must pass well-formed JSON.
  auto state = write_artifact_state(folder, *json::parse(body), lock_wait);
  return state ? json::to_text(*state) : state.error();
}

// The revision must be a non-negative integer, and 18446744073709551615, the largest unsigned
// 64-bit value, is refused too. The last row is well formed but expects revision 3 where nothing
// has been saved yet.
TEST_F(StoreTest, StateBodyChecksWriteNothing) {
  fs::path folder = put_artifact("data-aaaaaa", meta_text("data-aaaaaa"));
  // `data` as a string: its compact form is the text and two quotes.
  auto data_of = [](std::size_t compact) {
    // For data_of(262145) this writes 262143 x's, which with their two quotes come to one byte
    // above the accepted 262144.
    return "{\"expectedRevision\":0,\"data\":\"" + std::string(compact - 2, 'x') + "\"}";
  };
  struct Row {
    std::string body, outcome;
  } rows[] = {
      {data_of(262145), "Artifact-Daten sind zu groß."},
      {R"({"expectedRevision":"1","data":1})", "Versionsstand fehlt."},
      {R"({"expectedRevision":1.5,"data":1})", "Versionsstand fehlt."},
      {R"({"expectedRevision":-1,"data":1})", "Versionsstand fehlt."},
      {R"({"expectedRevision":null,"data":1})", "Versionsstand fehlt."},
      {R"({"data":1})", "Versionsstand fehlt."},
      {R"({"expectedRevision":18446744073709551615,"data":1})", "Versionsstand fehlt."},
      {R"({"expectedRevision":0})", "Daten fehlen."},
      {R"({"expectedRevision":3,"data":1})", "conflict"},
  };
  // The rows share one folder, so a file left behind by one row would also fail the rows after it.
  for (const auto& row : rows) {
    EXPECT_EQ(write_outcome(folder, row.body), row.outcome) << row.body.substr(0, 60);
    EXPECT_FALSE(fs::exists(folder / "state.json"));
    EXPECT_FALSE(fs::exists(folder / ".lock"));
  }
  // The largest accepted data. The 22 extra bytes are the 8 of {"data": and the 14 of
  // ,"revision":1} around it. This must follow the loop, because it creates the state.json that
  // the loop expects to be absent.
  EXPECT_EQ(write_outcome(folder, data_of(262144)).size(), 262144u + 22);
}

TEST_F(StoreTest, StateRevisionsAndTheirFile) {
  fs::path folder = put_artifact("rev-aaaaaa", meta_text("rev-aaaaaa"));
  // A folder without state.json reads as null data at revision 0, which is why a first save has to
  // expect 0.
  EXPECT_EQ(json::to_text(*read_artifact_state(folder)), R"({"data":null,"revision":0})");

  // The temporary file is the first thing created in the folder.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The watch must exist before the save, since inotify reports no earlier events. IN_CREATE
  // catches a file being made and IN_MOVED_TO catches the target name of a rename.
  ASSERT_GE(::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  EXPECT_EQ(write_outcome(folder, R"({"expectedRevision":0,"data":{"b":2,"a":1}})"),
            R"({"data":{"a":1,"b":2},"revision":1})");
  std::vector<std::string> created;
  // The bytes are read in place as inotify_event records, so the buffer needs that type's
  // alignment.
  alignas(inotify_event) char buffer[4096];
  // The descriptor is non-blocking: once the queue is drained, read returns -1 and the loop ends
  // instead of hanging.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      // Directory events are left out, because the lock is itself a directory named .lock and
      // would otherwise be listed among the files.
      if (event->len && !(event->mask & IN_ISDIR)) created.push_back(event->name);
      // Records vary in length: a fixed header is followed by len bytes of name, including its
      // padding.
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  // Two events mean the content went into a temporary file that was then renamed. Writing
  // state.json directly would give one event, and a reader could then meet a half-written file.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_TRUE(created[0].starts_with("state.")) << created[0];
  EXPECT_TRUE(created[0].ends_with(".tmp"));
  // The name is 6 + 36 + 4 = 46 characters long.
  EXPECT_EQ(created[0].size(), std::string("state.").size() + 36 + 4);
  EXPECT_EQ(created[1], "state.json");
  EXPECT_EQ(slurp(folder / "state.json"), R"({"data":{"a":1,"b":2},"revision":1})");

  // The stored revision is now 1, so expecting 0 conflicts. Null is accepted as data and still
  // raises the revision to 2, unlike a body without the data key, which is refused.
  EXPECT_EQ(write_outcome(folder, R"({"expectedRevision":0,"data":2})"), "conflict");
  EXPECT_EQ(write_outcome(folder, R"({"expectedRevision":1,"data":null})"),
            R"({"data":null,"revision":2})");
  // The two entries are meta.json and state.json; neither a temporary file nor the lock remains
  // after three saves.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(StoreTest, StateFileLimits) {
  fs::path folder = put_artifact("big-aaaaaa", meta_text("big-aaaaaa"));
  std::string head = R"({"data":")", tail = R"(","revision":4})";
  // Head and tail take 9 and 15 bytes, leaving 263144 x's for a file of exactly 263168 bytes. That
  // data is larger than a save would accept, yet it is readable: reading limits the size of the
  // whole file.
  put(folder / "state.json", head + std::string(263168 - head.size() - tail.size(), 'x') + tail);
  EXPECT_TRUE(read_artifact_state(folder));
  put(folder / "state.json", head + std::string(263169 - head.size() - tail.size(), 'x') + tail);
  EXPECT_EQ(read_artifact_state(folder).error(), "Artifact-Daten sind zu groß.");
  // Truncated JSON is an error and is not treated like a missing file, which would read as
  // revision 0.
  put(folder / "state.json", "{");
  EXPECT_FALSE(read_artifact_state(folder));
  // A stored value that is no object always conflicts.
  put(folder / "state.json", "[0]");
  // Expecting 0 succeeds when state.json is missing, but not here: the file exists and has no
  // revision to match.
  EXPECT_EQ(write_outcome(folder, R"({"expectedRevision":0,"data":1})"), "conflict");
}

// Twenty writers all expect revision 0. The check and the replacement must happen under one lock,
// or several writers could see revision 0 and overwrite each other.
TEST_F(StoreTest, ConcurrentSavesHaveOneWinner) {
  fs::path folder = put_artifact("race-aaaaaa", meta_text("race-aaaaaa"));
  std::vector<std::string> outcomes(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // Each thread takes its own copy of i and writes to its own slot of the presized vector, so
    // the outcomes need no mutex.
    threads.emplace_back([&, i] {
      outcomes[i] =
          write_outcome(folder, "{\"expectedRevision\":0,\"data\":" + std::to_string(i) + "}");
    });
  }
  for (auto& t : threads) t.join();
  int wins = 0, conflicts = 0;
  for (const auto& outcome : outcomes) {
    // Any other outcome, such as giving up on the lock, counts on neither side and makes the
    // totals below fail.
    if (outcome == "conflict")
      ++conflicts;
    else if (outcome.ends_with(",\"revision\":1}"))
      ++wins;
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(conflicts, 19);
  EXPECT_EQ(json::parse(slurp(folder / "state.json"))->find("revision")->get_u64(), 1u);
  EXPECT_FALSE(fs::exists(folder / ".lock"));
}

TEST_F(StoreTest, StaleLockIsTakenOver) {
  fs::path folder = put_artifact("lock-aaaaaa", meta_text("lock-aaaaaa"));
  fs::create_directory(folder / ".lock");
  // Backdating the directory by 11 seconds makes it look abandoned without a real wait. The lock's
  // age is taken from its modification time.
  fs::last_write_time(folder / ".lock",
                      fs::file_time_type::clock::now() - std::chrono::seconds(11));
  EXPECT_EQ(write_outcome(folder, R"({"expectedRevision":0,"data":1})"),
            R"({"data":1,"revision":1})");
  EXPECT_FALSE(fs::exists(folder / ".lock"));
}

TEST_F(StoreTest, HeldLockGivesUpAfterItsWait) {
  // Pins the default separately, because the save below passes its own shorter wait.
  EXPECT_EQ(kArtifactLockWait, std::chrono::seconds(5));
  // The wait of the test is shorter than the program's.
  const std::chrono::milliseconds wait{500};
  fs::path folder = put_artifact("held-aaaaaa", meta_text("held-aaaaaa"));
  fs::create_directory(folder / ".lock");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(write_outcome(folder, R"({"expectedRevision":0,"data":1})", wait),
            "Artifact wird gerade geändert. Bitte erneut versuchen.");
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the writer kept trying for its full wait; the upper one leaves 500
  // ms for the last retry and scheduling.
  EXPECT_GE(waited, wait);
  EXPECT_LE(waited, wait + std::chrono::milliseconds(500));
  // The other writer's lock stays; this writer left nothing.
  EXPECT_TRUE(fs::exists(folder / ".lock"));
  EXPECT_FALSE(fs::exists(folder / "state.json"));
}

TEST_F(StoreTest, ReplaceNamesTheTemporaryFileByTheStem) {
  fs::path dir = base_ / "r";
  fs::create_directories(dir);
  // A target without an extension works as well, and keys are written in sorted order whatever
  // order they were given in.
  ASSERT_TRUE(replace_file_atomically(dir / "plain", json::Value::object({{"b", 1}, {"a", 2}})));
  EXPECT_EQ(slurp(dir / "plain"), R"({"a":2,"b":1})");
  // The missing parent folder is not created; the system's error text is passed on instead.
  auto missing = replace_file_atomically(base_ / "nope" / "meta.json", 1);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------
// Import

class ImportTest : public StoreTest {
 protected:
  // The artifact's folder inside the project, which is the source of an import, as opposed to
  // store_, its destination.
  fs::path local(const std::string& id) const {
    return fs::path(project_) / ".velka" / "artifacts" / id;
  }
  // Writes a first version file beside the metadata, so a test can tell whether content is copied
  // along with meta.json.
  void stage(const std::string& id, const std::string& meta) {
    put(local(id) / "meta.json", meta);
    put(local(id) / "v1.md", "# " + id);
  }
  Result<std::string> import() { return import_staged_artifacts(*workspace_, project_); }
};

TEST_F(ImportTest, AddsScopeAndOriginAndKeepsPresentOnes) {
  // The note key plays no part in the import; it is there to show that unknown keys survive when
  // the metadata is rewritten.
  stage("plain-aaaaaa", meta_text("plain-aaaaaa", "[{\"n\":1,\"created\":5,\"note\":\"z\"}]"));
  stage("kept-aaaaaa", meta_text("kept-aaaaaa", "[{\"n\":1,\"created\":5}]",
                                 ",\"scope\":\"global\",\"originProject\":null"));
  // Metadata that cannot be parsed does not stop the import: the folder is copied and its text
  // kept byte for byte.
  stage("broken-aaaaaa", "{ not json");
  auto canonical = import();
  ASSERT_TRUE(canonical) << canonical.error();
  EXPECT_EQ(*canonical, project_);
  EXPECT_EQ(
      slurp(store_ / "plain-aaaaaa" / "meta.json"),
      R"({"id":"plain-aaaaaa","kind":"markdown","originProject":")" + project_ +
          R"(","scope":"once","title":"T plain-aaaaaa","versions":[{"created":5,"n":1,"note":"z"}]})");
  // A null originProject counts as present, so the import does not put the project path in its
  // place.
  EXPECT_EQ(
      slurp(store_ / "kept-aaaaaa" / "meta.json"),
      R"({"id":"kept-aaaaaa","kind":"markdown","originProject":null,"scope":"global","title":"T kept-aaaaaa","versions":[{"created":5,"n":1}]})");
  EXPECT_EQ(slurp(store_ / "broken-aaaaaa" / "meta.json"), "{ not json");
  EXPECT_EQ(slurp(store_ / "plain-aaaaaa" / "v1.md"), "# plain-aaaaaa");
  // The project's own copies stay as they were.
  EXPECT_EQ(slurp(local("plain-aaaaaa") / "meta.json"),
            meta_text("plain-aaaaaa", "[{\"n\":1,\"created\":5,\"note\":\"z\"}]"));

  // A newer local copy is not carried over.
  put(local("plain-aaaaaa") / "v2.md", "new");
  ASSERT_TRUE(import());
  // The store folder from the first import is enough for the artifact to be skipped; its contents
  // are not compared or merged.
  EXPECT_FALSE(fs::exists(store_ / "plain-aaaaaa" / "v2.md"));
}

// Only regular files directly inside a real folder with a valid id are imported. Everything else
// is passed over without making the import fail.
TEST_F(ImportTest, SkipsWhatIsNoArtifactFile) {
  stage("odd-aaaaaa", meta_text("odd-aaaaaa"));
  fs::create_directories(local("odd-aaaaaa") / "sub");
  put(local("odd-aaaaaa") / "sub" / "x.txt", "x");
  fs::create_symlink(local("odd-aaaaaa") / "v1.md", local("odd-aaaaaa") / "link.md");
  // Opening a FIFO for reading blocks until a writer appears, so the file type has to be checked
  // before copying or the import would hang.
  ASSERT_EQ(::mkfifo((local("odd-aaaaaa") / "fifo").c_str(), 0600), 0);
  stage("Plan-abc123", meta_text("Plan-abc123"));
  put(local("file-aaaaaa"), "a file");
  // The link target has valid metadata and a matching name, so it can be left out only because the
  // entry is a symlink.
  fs::path elsewhere = base_ / "elsewhere" / "link-aaaaaa";
  put(elsewhere / "meta.json", meta_text("link-aaaaaa"));
  fs::create_directory_symlink(elsewhere, local("link-aaaaaa"));

  ASSERT_TRUE(import());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"odd-aaaaaa"});
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(store_ / "odd-aaaaaa")) {
    files.push_back(entry.path().filename());
  }
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"meta.json", "v1.md"}));
}

// Whichever import comes second must treat the finished folder as success, not as an error, and
// leave no working folder of its own in the store.
TEST_F(ImportTest, TwoImportsOfOneArtifactLeaveOneFolder) {
  stage("twin-aaaaaa", meta_text("twin-aaaaaa"));
  std::vector<std::string> errors;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto result = import();
      std::lock_guard lock(mutex);
      if (!result) errors.push_back(result.error());
    });
  }
  for (auto& t : threads) t.join();
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"twin-aaaaaa"});
}

// The project stays registered while its folder is gone, which separates this error from the one
// for an unknown project.
TEST_F(ImportTest, DeletedProjectFolderIsUnreachable) {
  stage("gone-aaaaaa", meta_text("gone-aaaaaa"));
  fs::remove_all(project_);
  EXPECT_EQ(import().error(),
            "Projektordner ist nicht erreichbar: No such file or directory (os error 2)");
  // This folder does not exist either, yet the registration error is reported, so registration is
  // checked before the disk.
  EXPECT_EQ(import_staged_artifacts(*workspace_, (base_ / "Unknown").string()).error(),
            "Projekt ist nicht in Velka registriert.");
}

// Without a store root the project's own folder is the store: nothing is
// copied. Runs in a fresh process of its own, where no root is recorded.
TEST(ArtifactImport, WithoutStoreRootNothingIsImported) {
  // The threadsafe style starts the test binary again and reruns this test up to the exit
  // statement. A plain fork would inherit a store root already recorded by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The setup is done by hand because StoreTest::SetUp calls store_root(), which would record a
  // root.
  velka::testing::TempHome home;
  fs::path project = fs::canonical(home.root()) / "App";
  put(project / ".velka" / "artifacts" / "own-aaaaaa" / "meta.json", "{}");
  workspace::Workspace workspace;
  workspace.chats_dir = home.root() / "Chats";
  workspace.projects.lock_ignoring_poison()->push_back(records::Project{project.string(), "App"});
  // The checks run in the child process, where a failed expectation would not reach the parent, so
  // they are folded into the exit code: 0 when the import succeeds, the folder is the project's
  // own and its single entry is unchanged.
  EXPECT_EXIT(
      {
        auto result = import_staged_artifacts(workspace, project.string());
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(project / ".velka" / "artifacts")) {
          names.push_back(entry.path().filename());
        }
        bool same = artifacts_dir(project) == project / ".velka" / "artifacts";
        std::exit(result && same && names == std::vector<std::string>{"own-aaaaaa"} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velka::artifacts
