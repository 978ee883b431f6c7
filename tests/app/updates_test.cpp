// Self-update against a release feed on 127.0.0.1 (HTTPS with a throwaway
// authority, reached as `localhost`), with keys and signatures made by
// Debian's minisign: version order, the signature check, the backup of the
// application folder, the update check in the program, and the install into
// a marked program folder with the restart into the new program.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "app/updates.hpp"
#include "json/value.hpp"
#include "platform/base64.hpp"
#include "platform/process.hpp"
#include "platform/sqlite.hpp"
#include "shell/updater.hpp"
#include "support/headless_velka.hpp"
#include "support/scripted_server.hpp"
#include "support/sync_server.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

namespace velka::app {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::put;
using testing::slurp;
using testing::TempHome;

// The exact reply of update_install while no offer is held, so the tests compare it whole.
// kNotInstalled is just the start of an error whose rest gives the cause, and is matched as a
// prefix.
constexpr const char* kFirst = "Bitte zuerst nach einem Update suchen.";
constexpr const char* kNotInstalled = "Update konnte nicht installiert werden: ";

// Runs a tool with empty input and a limit of 60 seconds, and throws when it cannot be started or
// ends without success. A failed minisign call thus ends the test at once, before a missing
// signature could let a refusal case pass for the wrong reason. argv needs at least one entry,
// since argv[0] goes into the message.
void run(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.argv = argv;
  auto done = platform::run_child(o, "", std::chrono::seconds(60));
  if (!done || !done->status.success()) {
    throw std::runtime_error(argv[0] + " failed: " + (done ? done->err : done.error()));
  }
}

// A minisign key pair of its own folder, and signatures made with it.
class Minisign {
 public:
  // -W makes the key without a password; otherwise minisign would ask for one, and run() gives the
  // child no input to answer with. dir_ is already built here, since members are initialised
  // before the constructor body runs.
  Minisign() { run({"minisign", "-G", "-W", "-p", pub().string(), "-s", sec().string()}); }
  // Encodes the whole public key file, its comment line included, not just the line with the key.
  std::string pubkey_b64() const { return platform::base64_encode(slurp(pub())); }
  // The base64 of the signature file of `file`: prehashed, or the legacy form.
  std::string sign(const fs::path& file, bool legacy = false) const {
    // The signature goes into the folder of the key, not beside the package, so two keys can sign
    // the same file without overwriting each other. For pkg.tar.gz the names are pkg.tar.gz.sig
    // and pkg.tar.gz.legacy.
    fs::path sig = dir_.root() / (file.filename().string() + (legacy ? ".legacy" : ".sig"));
    // -t sets a fixed trusted comment. The tests that edit a signature search its text for "velka
    // test", so the two must change together.
    std::vector<std::string> argv = {"minisign", "-S",          "-s", sec().string(),
                                     "-m",       file.string(), "-x", sig.string(),
                                     "-t",       "velka test"};
    if (legacy) argv.push_back("-l");
    run(argv);
    return platform::base64_encode(slurp(sig));
  }

 private:
  fs::path pub() const { return dir_.root() / "key.pub"; }
  fs::path sec() const { return dir_.root() / "key.sec"; }
  TempHome dir_;
};

// One entry of a package: a file (mode), a folder (name ends in "/") or a
// link (`link` its target).
struct TarItem {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  std::string link;
};

// Writes the items in the given order with their names unchanged, so that a test can build
// packages with an entry such as "../x" or a file with set-id bits. An item with `link` set
// becomes a symbolic link whatever its name or mode says, and a folder takes the fixed mode 0755.
void write_tar_gz(const fs::path& file, const std::vector<TarItem>& items) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const TarItem& item : items) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    if (!item.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, item.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (item.name.ends_with('/')) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, item.mode);
      // A tar header carries the size and goes out before the content, so the size has to be set
      // before archive_write_header.
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    }
    archive_write_header(a, entry);
    // Must agree with the branches above: links and folders were given no size, so no data may
    // follow their headers.
    if (item.link.empty() && !item.name.ends_with('/')) {
      archive_write_data(a, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and of the gzip stream; callers sign or read the file
  // right after this function returns.
  archive_write_close(a);
  archive_write_free(a);
}

// The stand-in for the new program: notes its pid and arguments and ends.
const std::string kStub = "#!/bin/sh\nprintf '%s %s\\n' \"$$\" \"$*\" >> \"$VELKA_STUB_LOG\"\n";

// The package the install is expected to accept: program, marker and one resource. Its program is
// a script that records how it was started, and note.txt is not in the folder MarkedProgram makes,
// so its presence later proves the swap. Most refusal packages are this list plus one bad item.
std::vector<TarItem> good_package() {
  return {{"./", ""},
          {"./velka", kStub, 0755},
          {"./.velka-program", ""},
          {"./resources/", ""},
          {"./resources/note.txt", "neu\n"}};
}

// The release feed: the fake release server with a `localhost` certificate,
// and routes a test sets.
class Feed {
 public:
  Feed()
      : cert_(certificates_.server("localhost", "DNS:localhost,IP:127.0.0.1")),
        server_("tests/fakes/release-server.mjs",
                {"--tls", cert_.first.string(), cert_.second.string(), "--dir",
                 (files_.root()).string()}) {}

  std::string origin() const { return "https://localhost:" + std::to_string(server_.port()); }
  std::string ca() const { return certificates_.ca().string(); }
  fs::path dir() const { return files_.root(); }
  void routes(const json::Value& routes) { server_.script(json::to_text(routes)); }
  json::Value log() { return server_.log(); }
  void reset() { server_.reset(); }

 private:
  // The order of these members matters: cert_ is issued by certificates_, and the server takes the
  // paths of both files_ and cert_. Destruction runs the other way, so the server goes before the
  // folders it serves from.
  TempHome files_;
  testing::TestCertificates certificates_;
  std::pair<fs::path, fs::path> cert_;
  testing::ScriptedServer server_;
};

// "o" and "r" are the owner and repository that feed_env passes to the program; change them
// together, or the scripted route no longer matches the request.
constexpr const char* kLatest = "/api/v1/repos/o/r/releases/latest";

json::Value release_with(const std::vector<std::pair<std::string, std::string>>& assets) {
  json::Array list;
  for (const auto& [name, url] : assets) {
    list.push_back(json::Value::object({{"name", name}, {"browser_download_url", url}}));
  }
  return json::Value::object({{"id", 7}, {"assets", json::Value(std::move(list))}});
}

// The body is text, so JSON documents go through json::to_text first. That also lets a case send a
// body that is no JSON, such as "nein".
json::Value route(int status, const std::string& body) {
  return json::Value::object({{"status", status}, {"body", body}});
}

// Builds a manifest with a single platform entry under the key of the machine running the test, so
// the tests do not depend on its architecture. Without notes the member is left out rather than
// set to null; the check then reports "notes":null.
json::Value manifest(const std::string& version, const std::optional<std::string>& notes,
                     const std::string& url, const std::string& signature) {
  json::Value m = json::Value::object(
      {{"version", version},
       {"platforms",
        json::Value::object({{shell::updater_platform_key(),
                              json::Value::object({{"url", url}, {"signature", signature}})}})}});
  if (notes) m.as_object()["notes"] = *notes;
  return m;
}

// Points the program at the feed and makes it trust the feed's own authority. limit_ms bounds the
// update check, not the package download: the install test sets 1000 and still expects a package
// spread over 3000 ms to arrive. The public key is left to the caller, as tests need good, empty
// and broken ones.
std::map<std::string, std::optional<std::string>> feed_env(const TempHome& home, const Feed& feed,
                                                           const std::string& limit_ms) {
  auto env = home.env();
  env["VELKA_RELEASE_SERVER"] = feed.origin();
  env["VELKA_RELEASE_OWNER"] = "o";
  env["VELKA_RELEASE_REPOSITORY"] = "r";
  env["SSL_CERT_FILE"] = feed.ca();
  env["VELKA_TEST_HOOKS"] = "1";
  env["VELKA_TEST_UPDATE_LIMIT_MS"] = limit_ms;
  return env;
}

// An empty `want` means that one of the texts is no semantic version: a "v" in front, a missing
// third number, a leading zero or an empty pre-release. Among the ordered rows, rc.2 comes before
// rc.10 because numeric parts compare as numbers, alpha.1 comes before alpha.beta because numbers
// rank below words, and 0.4.32+7 equals 0.4.32 because build metadata does not count.
TEST(UpdateVersions, OrderBySemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"0.4.33", "0.4.32", 1},
      {"0.4.32", "0.4.32", 0},
      {"0.4.32+7", "0.4.32", 0},
      {"0.4.32-rc.1", "0.4.32", -1},
      {"0.10.0", "0.4.32", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"v0.4.33", "0.4.32", std::nullopt},
      {"0.4", "0.4.32", std::nullopt},
      {"01.4.32", "0.4.32", std::nullopt},
      {"0.4.32-", "0.4.32", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// Each row changes one thing against the two good ones: the key, the signature or the file. A
// wrongly accepted row therefore points at the check that did not fire.
TEST(UpdateSignature, AcceptsOnlyTheKeysOwnUntouchedSignature) {
  Minisign key, other;
  TempHome dir;
  const fs::path file = dir.root() / "pkg.tar.gz";
  put(file, "package bytes\n");
  const std::string prehashed = key.sign(file);
  const std::string legacy = key.sign(file, true);
  const std::string foreign = other.sign(file);
  // The trusted comment edited after signing.
  auto edited = [&] {
    // The replacement has the same length and leaves the signature over the file intact. What no
    // longer fits is minisign's second signature, which covers the trusted comment, so this row
    // fails only if that one is verified as well.
    std::string text = *platform::base64_decode(prehashed);
    text.replace(text.find("velka test"), 10, "velka TEST");
    return platform::base64_encode(text);
  }();
  const fs::path changed = dir.root() / "changed.tar.gz";
  // One byte more than the signed file, 15 instead of 14. Both signature forms are tried against
  // it, as they cover the content in different ways.
  put(changed, "package bytes!\n");
  struct Case {
    const char* what;
    std::string key;
    std::string signature;
    fs::path file;
    bool ok;
  } cases[] = {
      {"prehashed", key.pubkey_b64(), prehashed, file, true},
      {"legacy", key.pubkey_b64(), legacy, file, true},
      {"another key", key.pubkey_b64(), foreign, file, false},
      {"a changed byte", key.pubkey_b64(), prehashed, changed, false},
      {"a changed byte, legacy", key.pubkey_b64(), legacy, changed, false},
      {"edited trusted comment", key.pubkey_b64(), edited, file, false},
      {"no signature", key.pubkey_b64(), "", file, false},
      {"empty key", "", prehashed, file, false},
      {"a key that is no key", platform::base64_encode("untrusted comment: x\nAAAA\n"), prehashed,
       file, false},
  };
  for (const Case& c : cases) {
    auto result = shell::verify_minisign(c.key, c.signature, c.file);
    EXPECT_EQ(result.has_value(), c.ok) << c.what << ": " << (result ? "" : result.error());
  }
}

// The application folder of the backup case: harness.sqlite in WAL mode with
// its rows still only in the log of a connection that stays open.
TEST(UpdateBackup, CopiesTheFilesOfTheApplicationFolderOnly) {
  TempHome home;
  const fs::path app = home.root() / "app";
  const fs::path root = home.root() / "state" / "update-backups";
  fs::create_directories(app / "profiles" / "p");
  auto db = platform::SqliteConnection::open(app / "harness.sqlite",
                                             platform::SqliteOpen::kReadWriteCreate);
  ASSERT_TRUE(db);
  // Without automatic checkpoints the table and its rows stay in the -wal file, so a plain copy of
  // harness.sqlite would lack them. `db` must stay open through both backups: closing the last
  // connection would move the log into the main file and the case would prove nothing.
  ASSERT_TRUE(
      db->execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                        "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3);"));
  // Makes sure the side files really exist, so that their absence from the backup below means they
  // were left out.
  ASSERT_TRUE(fs::exists(app / "harness.sqlite-wal"));
  ASSERT_TRUE(fs::exists(app / "harness.sqlite-shm"));
  put(app / "harness.sqlite.bak", "older copy");
  put(app / "settings.json", "{\"a\":1}");
  // No database, and the backup is expected to take it as plain bytes: the upper-case ending does
  // not count as .sqlite. The same kind of text under the name bad.sqlite makes the backup fail at
  // the end of this test.
  put(app / "A.SQLITE", "just text");
  put(app / "profiles" / "p" / "x.json", "{}");
  // A link to a file that is itself copied; neither the link nor the profiles folder may show up
  // in the backup.
  fs::create_symlink(app / "settings.json", app / "link.json");

  auto first = backup_folder(app, root);
  // Called straight after the first with the same arguments, so the names can easily share their
  // leading number; the random part must keep the folders apart.
  auto second = backup_folder(app, root);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  // A run of digits, then a random UUID: the third group starts with the version 4, the fourth
  // with the variant 8, 9, a or b.
  const std::regex name(
      "[0-9]+-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const fs::path& folder : {*first, *second}) {
    EXPECT_EQ(folder.parent_path(), root);
    EXPECT_TRUE(std::regex_match(folder.filename().string(), name)) << folder;
    // Exactly 0700. The backups hold settings and databases, so group and others get no access;
    // the parent folder is checked for the same after the loop.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    // Comparing the whole set also catches extra entries: harness.sqlite-wal, harness.sqlite-shm,
    // profiles and link.json must all be missing.
    EXPECT_EQ(names, (std::set<std::string>{"A.SQLITE", "harness.sqlite", "harness.sqlite.bak",
                                            "settings.json"}));
    EXPECT_EQ(slurp(folder / "A.SQLITE"), "just text");
    EXPECT_EQ(slurp(folder / "harness.sqlite.bak"), "older copy");
    EXPECT_EQ(slurp(folder / "settings.json"), "{\"a\":1}");
    // The copy is opened by itself, with no -wal file beside it. Finding three rows shows that the
    // backup took in the content of the log and did not just copy the main file.
    auto copy = platform::SqliteConnection::open(folder / "harness.sqlite",
                                                 platform::SqliteOpen::kReadOnly);
    ASSERT_TRUE(copy);
    auto rows = copy->query_row("SELECT count(*) FROM t", {},
                                [](const platform::SqliteStatement& s) { return s.column_i64(0); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 3);
  }
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);

  // Added only now, since one broken database fails the whole backup and the two calls above had
  // to succeed.
  put(app / "bad.sqlite", "not a database, only text");
  auto bad = backup_folder(app, root);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Datenbank-Sicherung fehlgeschlagen: ")) << bad.error();
}

// The files below a folder with their contents, for "left as it was".
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Paths are relative, so two snapshots compare with ==. Whatever is no regular file is noted
    // as "/", which shows a folder that appeared or vanished; permissions are not recorded.
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? slurp(e.path()) : "/";
  }
  return out;
}

// A folder that does not exist counts as empty, because opening it sets `ec` and the loop never
// starts. A result of 0 for update-staging thus covers both a cleaned folder and one that was
// never made.
std::size_t count_entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// One running program answers all cases in turn, so the offer it holds carries over from one case
// to the next and the order of the table matters. Replies are compared first, then update_install
// is used as a probe for whether an offer is still held.
TEST(UpdateCheck, AnswersWhatTheReleaseFeedOffers) {
  Feed feed;
  Minisign key;
  TempHome home;
  // Short, so that the stalled cases end soon, yet below the 5000 ms of the trickled body. That
  // body is valid JSON behind 4000 spaces, so time is the one thing that can make it fail.
  auto env = feed_env(home, feed, "1500");
  env["VELKA_UPDATER_PUBKEY"] = key.pubkey_b64();
  HeadlessVelka velka(env);
  const std::string origin = feed.origin();
  const std::string good = origin + "/dl/latest.json";
  const std::string package = origin + "/dl/pkg.tar.gz";
  // A null manifest adds no route for latest.json, for the cases that are decided before the
  // manifest is fetched.
  auto set = [&](const json::Value& latest, const json::Value& m = json::Value()) {
    json::Object routes{{kLatest, latest}};
    if (!m.is_null()) routes["/dl/latest.json"] = route(200, json::to_text(m));
    feed.routes(json::Value(std::move(routes)));
  };
  auto release_of = [&](const std::string& url) {
    return route(200, json::to_text(release_with({{"latest.json", url}})));
  };
  // "sig" is no signature at all, yet the check is expected to offer this version: signatures
  // matter only at the install.
  const auto newer = manifest("0.4.33", "a\nb", package, "sig");
  // releaseReady tells the two empty answers apart: false when the feed has no release (404), true
  // when there is one that is not newer than 0.4.32.
  constexpr const char* kNone =
      R"({"currentVersion":"0.4.32","availableVersion":null,"notes":null,"releaseReady":false})";
  constexpr const char* kCurrent =
      R"({"currentVersion":"0.4.32","availableVersion":null,"notes":null,"releaseReady":true})";
  constexpr const char* kOffer =
      R"({"currentVersion":"0.4.32","availableVersion":"0.4.33","notes":"a\nb","releaseReady":true})";

  struct Case {
    const char* what;
    json::Value latest;
    json::Value manifest;
    std::string want;  // the reply, or the start of the error after "!"
  };
  // The last row that yields an offer is 0.10.0; the failing rows after it must leave that offer
  // in place for the install below. Moving a 404 or a row with the current version behind it would
  // drop the offer and break that part. The two redirect rows differ in their error: to https the
  // redirect is followed and finds an empty asset list, to http it is not.
  const Case cases[] = {
      {"newer version", release_of(good), newer, kOffer},
      {"404 drops the offer", route(404, "{}"), {}, kNone},
      {"newer version again", release_of(good), newer, kOffer},
      {"no assets",
       route(200, R"({"assets":[]})"),
       {},
       "!Das neueste Gitea-Release enthält keine latest.json."},
      {"only Latest.json",
       route(200, json::to_text(release_with({{"Latest.json", good}}))),
       {},
       "!Das neueste Gitea-Release enthält keine latest.json."},
      {"first on http, second good",
       route(200, json::to_text(release_with(
                      {{"latest.json", "http://localhost/latest.json"}, {"latest.json", good}}))),
       newer, "!Die Update-Datei liegt nicht auf dem erwarteten Gitea-Server."},
      {"on 127.0.0.1",
       release_of("https://127.0.0.1/latest.json"),
       {},
       "!Die Update-Datei liegt nicht auf dem erwarteten Gitea-Server."},
      {"with a user",
       release_of("https://u@localhost/latest.json"),
       {},
       "!Die Update-Datei liegt nicht auf dem erwarteten Gitea-Server."},
      {"with a password",
       release_of("https://:p@localhost/latest.json"),
       {},
       "!Die Update-Datei liegt nicht auf dem erwarteten Gitea-Server."},
      {"no absolute address",
       release_of("/o/latest.json"),
       {},
       "!Ungültige Update-Adresse im Release."},
      {"upper-case host, a query",
       release_of("https://LOCALHOST:" + origin.substr(origin.rfind(':') + 1) +
                  "/dl/latest.json?q"),
       newer, kOffer},
      {"403",
       route(403, "nein"),
       {},
       "!Gitea-Release konnte nicht gelesen werden: HTTP status client error (403 Forbidden) for "
       "url (" +
           origin + kLatest + ")"},
      {"asset without address",
       route(200, R"({"assets":[{"name":"latest.json"}]})"),
       {},
       "!Ungültige Gitea-Antwort: "},
      {"no answer in time",
       json::Value::object({{"stall", true}}),
       {},
       "!Gitea ist nicht erreichbar: "},
      {"body still coming at the limit",
       json::Value::object(
           {{"body", std::string(4000, ' ') + "{\"assets\":[]}"}, {"trickleMs", 5000}}),
       {},
       "!Ungültige Gitea-Antwort: "},
      {"302 to https",
       json::Value::object({{"redirect", origin + "/moved"}}),
       {},
       "!Das neueste Gitea-Release enthält keine latest.json."},
      {"302 to http",
       json::Value::object({{"redirect", "http://localhost/moved"}}),
       {},
       "!Ungültige Gitea-Antwort: "},
      {"same version", release_of(good), manifest("0.4.32", "x", package, "s"), kCurrent},
      {"newer version once more", release_of(good), newer, kOffer},
      {"build metadata", release_of(good), manifest("0.4.32+7", "x", package, "s"), kCurrent},
      {"pre-release", release_of(good), manifest("0.4.32-rc.1", std::nullopt, package, "s"),
       kCurrent},
      {"0.10.0", release_of(good), manifest("0.10.0", std::nullopt, package, "s"),
       R"({"currentVersion":"0.4.32","availableVersion":"0.10.0","notes":null,"releaseReady":true})"},
      {"no entry for this machine", release_of(good),
       json::Value::object({{"version", "0.4.33"}, {"platforms", json::Value::object({})}}),
       "!Updateprüfung fehlgeschlagen: "},
      {"v-prefixed version", release_of(good), manifest("v0.4.33", std::nullopt, package, "s"),
       "!Updateprüfung fehlgeschlagen: "},
      {"manifest stalls", release_of(good), json::Value(), "!Updateprüfung fehlgeschlagen: "},
  };
  for (const Case& c : cases) {
    json::Value manifest_route = c.manifest;
    set(c.latest, c.manifest);
    // The redirect target needs a route of its own. Its empty asset list gives an error that can
    // only come from the second answer.
    if (std::string(c.what) == "302 to https") {
      feed.routes(
          json::Value::object({{kLatest, c.latest}, {"/moved", route(200, R"({"assets":[]})")}}));
    }
    // The release is read without trouble and the manifest then hangs, so the error must be that
    // of the manifest step and not "Gitea ist nicht erreichbar".
    if (std::string(c.what) == "manifest stalls") {
      feed.routes(json::Value::object(
          {{kLatest, c.latest}, {"/dl/latest.json", json::Value::object({{"stall", true}})}}));
    }
    auto reply = velka.call("update_check", json::Object{}, "main", std::chrono::seconds(30));
    // Errors are compared by their start, since many end in a text from a library; good replies
    // must match to the letter, including the order of the members.
    if (c.want.starts_with('!')) {
      EXPECT_TRUE(reply.error().starts_with(c.want.substr(1))) << c.what << ": " << reply.raw;
    } else {
      EXPECT_EQ(reply.ok_text(), c.want) << c.what << ": " << reply.raw;
    }
  }
  // The failures after the last offer kept it: the program is no installed
  // package, so the install takes the backup and then stops.
  feed.reset();
  auto install = velka.call("update_install", json::Object{}, "main", std::chrono::seconds(30));
  EXPECT_TRUE(install.error().starts_with(kNotInstalled)) << install.raw;
  EXPECT_NE(install.error().find(".velka-program"), std::string::npos) << install.raw;
  // The backup is made before the program looks for its marker, so even this refused install
  // leaves one.
  EXPECT_EQ(count_entries(home.root() / ".local/state/de.orx-systems.velka/update-backups"), 1u);
  // A failed install uses up the offer; the user has to check again before another try.
  EXPECT_EQ(velka.call("update_install").error(), kFirst);
  // A 404 and a manifest of the installed version each drop an update
  // found before.
  for (const json::Value& after : {json::Value(), manifest("0.4.32", "x", package, "s")}) {
    set(release_of(good), newer);
    ASSERT_EQ(velka.call("update_check").ok_text(), kOffer);
    if (after.is_null()) {
      set(route(404, ""));
    } else {
      set(release_of(good), after);
    }
    // Both answers are successes and no errors; that is what separates them from the failures
    // above, which keep the offer.
    EXPECT_TRUE(velka.call("update_check").find("ok")) << json::to_text(after);
    EXPECT_EQ(velka.call("update_install").error(), kFirst) << json::to_text(after);
  }
  // Nothing went to the package's address. (The log is held here: the loop
  // would otherwise walk an array of a temporary already gone.)
  const json::Value log = feed.log();
  for (const auto& request : log.as_array()) {
    EXPECT_EQ(request.find("url")->as_string().find("pkg"), std::string::npos);
  }
}

// A feed that cannot be reached: no listener, or a certificate of an
// authority the program does not trust.
TEST(UpdateCheck, ReportsAnUnreachableFeed) {
  // Both rows must give the same message although one fails at the connection and the other at the
  // certificate. The second uses the real feed but trusts only the authority of `stranger`, so the
  // server is there and is still refused.
  Feed feed;
  testing::TestCertificates stranger;
  struct Case {
    const char* what;
    std::string server;
    std::string ca;
  } cases[] = {
      {"no listener", "https://localhost:1", feed.ca()},
      {"untrusted authority", feed.origin(), stranger.ca().string()},
  };
  for (const Case& c : cases) {
    TempHome home;
    auto env = feed_env(home, feed, "5000");
    // Replaces the values feed_env has just set. The program gets its environment at the start, so
    // each row needs a new one.
    env["VELKA_RELEASE_SERVER"] = c.server;
    env["SSL_CERT_FILE"] = c.ca;
    HeadlessVelka velka(env);
    auto reply = velka.call("update_check", json::Object{}, "main", std::chrono::seconds(30));
    EXPECT_TRUE(reply.error().starts_with("Gitea ist nicht erreichbar: ")) << c.what << reply.raw;
  }
}

// A program folder as a package installs it: the program with the marker.
struct MarkedProgram {
  // `dir` has to come before `folder`, whose initialiser uses it. The program sits one level below
  // the temporary folder, so an old or half-installed folder left beside it shows up when
  // dir.root() is counted.
  TempHome dir;
  fs::path folder = dir.root() / "velka-app";
  MarkedProgram() {
    fs::create_directories(folder);
    // A copy, because a successful install replaces the program it runs from, and the built one is
    // needed by other tests.
    fs::copy_file(VELKA_EXE, folder / "velka");
    put(folder / ".velka-program", "");
  }
};

TEST(UpdateInstall, ReplacesTheMarkedProgramAndStartsTheNewOne) {
  Feed feed;
  Minisign key;
  const fs::path pkg = feed.dir() / "pkg.tar.gz";
  write_tar_gz(pkg, good_package());
  struct Case {
    const char* what;
    bool legacy;
    int trickle_ms;
  } cases[] = {{"prehashed, trickled past the check limit", false, 3000}, {"legacy", true, 0}};
  for (const Case& c : cases) {
    // A new folder for each case: after the first one it holds the stub and could not answer
    // commands any more.
    MarkedProgram program;
    TempHome home;
    auto env = feed_env(home, feed, "1000");
    env["VELKA_UPDATER_PUBKEY"] = key.pubkey_b64();
    const fs::path log = home.root() / "stub.log";
    env["VELKA_STUB_LOG"] = log.string();
    const std::string signature = key.sign(pkg, c.legacy);
    json::Value package = json::Value::object({{"file", "pkg.tar.gz"}});
    // 3000 ms against a check limit of 1000: the download must not be bound by the limit of the
    // check.
    if (c.trickle_ms > 0) package.as_object()["trickleMs"] = c.trickle_ms;
    feed.routes(json::Value::object(
        {{kLatest, route(200, json::to_text(release_with(
                                  {{"latest.json", feed.origin() + "/dl/latest.json"}})))},
         {"/dl/latest.json",
          route(200, json::to_text(
                         manifest("0.4.33", "n", feed.origin() + "/dl/pkg.tar.gz", signature)))},
         {"/dl/pkg.tar.gz", package}}));
    HeadlessVelka velka(env, {}, (program.folder / "velka").string());
    ASSERT_NE(velka.call("update_check").ok_text().find("\"availableVersion\":\"0.4.33\""),
              std::string::npos)
        << c.what;
    // Sent without waiting for a reply, because a successful install gives none: the process turns
    // into the new program. The output is searched below for the id "install" to confirm that.
    velka.send_line(R"({"id":"install","cmd":"update_install","args":{}})");
    auto status = velka.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << c.what << ": " << velka.stderr_text();
    EXPECT_TRUE(status->success()) << c.what;
    // The script writes its own pid. That it equals the pid of the started program shows that the
    // new one took over the same process, and the rest of the line that it got the same arguments.
    // Exactly one line means it ran once.
    EXPECT_EQ(slurp(log), std::to_string(velka.pid()) + " --shell headless\n") << c.what;
    EXPECT_EQ(velka.output_text().find("\"install\""), std::string::npos) << velka.output_text();
    EXPECT_EQ(slurp(program.folder / "resources" / "note.txt"), "neu\n");
    EXPECT_EQ(count_entries(program.dir.root()), 1u) << c.what << ": old folder left";
    EXPECT_EQ(count_entries(home.root() / ".local/state/de.orx-systems.velka/update-staging"), 0u);
    EXPECT_EQ(count_entries(home.root() / ".local/state/de.orx-systems.velka/update-backups"), 1u);
  }
}

// One program goes through all cases, so each refusal must leave it running and able to check and
// install again. Every round serves one bad package, makes an offer, tries the install and
// compares the folder with the state taken before the first round.
TEST(UpdateInstall, RefusesWhatIsNotTheSignedPackageAndKeepsTheProgram) {
  Feed feed;
  Minisign key, other;
  MarkedProgram program;
  TempHome home;
  auto env = feed_env(home, feed, "5000");
  env["VELKA_UPDATER_PUBKEY"] = key.pubkey_b64();
  HeadlessVelka velka(env, {}, (program.folder / "velka").string());
  const auto before = tree_of(program.folder);

  auto package = [&](const std::string& name, const std::vector<TarItem>& items) {
    write_tar_gz(feed.dir() / name, items);
    return feed.dir() / name;
  };
  const fs::path good = package("good.tar.gz", good_package());
  auto with = [](std::vector<TarItem> items, const TarItem& extra) {
    items.push_back(extra);
    return items;
  };
  const fs::path changed = feed.dir() / "changed.tar.gz";
  std::string bytes = slurp(good);
  // Flips the lowest bit of the middle byte. The size stays the same, so only the signature can
  // tell the files apart with certainty.
  bytes[bytes.size() / 2] ^= 1;
  put(changed, bytes);
  const std::string good_sig = key.sign(good);
  auto edited = [&] {
    std::string text = *platform::base64_decode(good_sig);
    text.replace(text.find("velka test"), 10, "velka best");
    return platform::base64_encode(text);
  }();
  // This package and the next three get valid signatures from the right key. They pass the
  // signature check and must be refused for what they contain.
  const fs::path dotdot = package("dotdot.tar.gz", with(good_package(), {"../x", "x"}));
  const fs::path link = package("link.tar.gz", with(good_package(), {"./l", "", 0, "/etc/passwd"}));
  const fs::path setid = package("setid.tar.gz", with(good_package(), {"./s", "s", 04755}));
  const fs::path no_velka = package("novelka.tar.gz", {{"./", ""}, {"./other", "x", 0755}});

  struct Case {
    const char* what;
    std::string file;
    std::string signature;
    json::Value extra = json::Value::object({});
    std::string url_prefix = "";
  };
  const Case cases[] = {
      {"another key", "good.tar.gz", other.sign(good)},
      {"a changed byte", "changed.tar.gz", good_sig},
      {"an edited trusted comment", "good.tar.gz", edited},
      {"a cut download", "good.tar.gz", good_sig, json::Value::object({{"cut", true}})},
      {"a path with ..", "dotdot.tar.gz", key.sign(dotdot)},
      {"a link", "link.tar.gz", key.sign(link)},
      {"set-id bits", "setid.tar.gz", key.sign(setid)},
      {"no velka", "novelka.tar.gz", key.sign(no_velka)},
      {"a package on http", "good.tar.gz", good_sig, json::Value::object({}), "http://localhost:1"},
  };
  // Grows by one in each round, since the backup comes before the download and the checks and is
  // kept when the install fails.
  std::size_t backups = 0;
  for (const Case& c : cases) {
    // Adds the file name to a copy of the extra settings; the cut download, for example, becomes
    // {"cut":true,"file":"good.tar.gz"}.
    json::Value route_of_file = c.extra;
    route_of_file.as_object()["file"] = c.file;
    const std::string url = (c.url_prefix.empty() ? feed.origin() : c.url_prefix) + "/dl/" + c.file;
    feed.routes(json::Value::object(
        {{kLatest, route(200, json::to_text(release_with(
                                  {{"latest.json", feed.origin() + "/dl/latest.json"}})))},
         {"/dl/latest.json",
          route(200, json::to_text(manifest("0.4.33", std::nullopt, url, c.signature)))},
         {"/dl/" + c.file, route_of_file}}));
    // The check offers the version in all cases, even with a package on http: the address of the
    // package is judged only at the install. The offer is also needed anew each round, as the
    // failed install before used it up.
    ASSERT_NE(velka.call("update_check").ok_text().find("0.4.33"), std::string::npos) << c.what;
    auto reply = velka.call("update_install", json::Object{}, "main", std::chrono::seconds(30));
    EXPECT_TRUE(reply.error().starts_with(kNotInstalled)) << c.what << ": " << reply.raw;
    EXPECT_EQ(tree_of(program.folder), before) << c.what;
    EXPECT_EQ(count_entries(program.dir.root()), 1u) << c.what;
    EXPECT_EQ(count_entries(home.root() / ".local/state/de.orx-systems.velka/update-backups"),
              ++backups)
        << c.what;
    EXPECT_EQ(count_entries(home.root() / ".local/state/de.orx-systems.velka/update-staging"), 0u)
        << c.what;
    EXPECT_EQ(velka.call("update_install").error(), kFirst) << c.what;
  }
  EXPECT_EQ(velka.call("update_current").ok_text(), "\"0.4.32\"");
}

// A key that is empty or no minisign key stops an install before anything
// is downloaded.
TEST(UpdateInstall, NeedsAUsableKeyBeforeTheDownload) {
  // The check must work with either key, as it verifies no signature. The install must then fail
  // without asking for the package, which the log of the feed shows.
  Feed feed;
  MarkedProgram program;
  // The second value is valid base64 but decodes to a text that is no key, so it gets past a test
  // for emptiness and fails when the key is read.
  for (const std::string& bad : {std::string(), platform::base64_encode("kein Schlüssel")}) {
    TempHome home;
    auto env = feed_env(home, feed, "5000");
    env["VELKA_UPDATER_PUBKEY"] = bad;
    feed.reset();
    feed.routes(json::Value::object(
        {{kLatest, route(200, json::to_text(release_with(
                                  {{"latest.json", feed.origin() + "/dl/latest.json"}})))},
         {"/dl/latest.json",
          route(200, json::to_text(manifest("0.4.33", std::nullopt,
                                            feed.origin() + "/dl/pkg.tar.gz", "s")))}}));
    HeadlessVelka velka(env, {}, (program.folder / "velka").string());
    ASSERT_NE(velka.call("update_check").ok_text().find("0.4.33"), std::string::npos);
    auto reply = velka.call("update_install", json::Object{}, "main", std::chrono::seconds(30));
    EXPECT_TRUE(reply.error().starts_with(kNotInstalled)) << reply.raw;
    const json::Value log = feed.log();
    for (const auto& request : log.as_array()) {
      EXPECT_EQ(request.find("url")->as_string().find("pkg"), std::string::npos)
          << "a package request with the key " << bad;
    }
  }
}

}  // namespace
}  // namespace velka::app
