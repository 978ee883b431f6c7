// The SSH profile store: loading ssh-profiles.json or its backup, the
// checks of a save in their order, replacing, appending and deleting, the
// file and its backup after each write, and a write that fails.
#include "tools/ssh_profiles.hpp"

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "json/parse.hpp"
#include "support/command_harness.hpp"
#include "support/headless_velka.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using records::SshProfile;
using testing::put;
using testing::slurp;
using testing::TempHome;

constexpr const char* kNotFound = "SSH-Profil nicht gefunden.";

// The fixed fields pass the checks of a save and the key path stays empty, so a test varies just
// the name and the id. With the default empty id, the save assigns one.
SshProfile profile(std::string name, std::string id = "") {
  return SshProfile{std::move(id), std::move(name), "example.org", 22, "deploy", ""};
}

// Expected text comes from the records serializer itself, so comparing with it tests which
// profiles are stored and in what order. The layout is pinned by the literal text in the
// first-save test.
std::string file_of(const std::vector<SshProfile>& list) {
  return records::ssh_profiles_to_text(list);
}

// A throwaway home with the store loaded from it and managed by a test app.
class SshStore : public ::testing::Test {
 protected:
  void SetUp() override { reload(); }
  // Replaces the app and the store with new ones read from the same home, so what a test sees
  // afterwards can only have come from disk. A failed ASSERT here leaves this function alone, not
  // the test that called it.
  void reload() {
    app_ = testing::make_test_app();
    auto loaded = load_ssh_store(*app_);
    ASSERT_TRUE(loaded) << loaded.error();
    store_ = *loaded;
    // The app and the fixture share one store: commands work through the app, while a test can
    // still look at the store's fields directly.
    app_->manage(store_);
  }
  fs::path file() const { return home_.app_dir() / "ssh-profiles.json"; }
  fs::path backup() const { return home_.app_dir() / "ssh-profiles.json.bak"; }
  testing::Reply save(const SshProfile& p) {
    return testing::call(*app_, "ssh_profile_save", R"({"profile":)" + json::to_text(p) + "}");
  }
  // Takes the profile as raw JSON, so a test can send a value that the argument decoder refuses,
  // such as port 65536.
  testing::Reply save_json(const std::string& profile_json) {
    return testing::call(*app_, "ssh_profile_save", R"({"profile":)" + profile_json + "}");
  }
  testing::Reply remove(const std::string& id) {
    return testing::call(*app_, "ssh_profile_delete",
                         json::to_text(json::Value::object({{"id", id}})));
  }
  std::string list() { return testing::call(*app_, "ssh_profile_list").text; }

  // The order of these members matters: env_ is initialised from home_, so home_ must come first.
  // Destruction runs in reverse, so the store and the app go before the environment and the home
  // they were loaded from.
  TempHome home_;
  testing::ScopedEnv env_{home_.env()};
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<SshProfileStore> store_;
};

TEST_F(SshStore, NoFileListsNothingAndWritesNothing) {
  EXPECT_EQ(list(), "[]");
  EXPECT_TRUE(fs::is_directory(home_.app_dir()));
  EXPECT_TRUE(fs::is_empty(home_.app_dir()));
  // The path is set on loading although the empty folder shows that no such file exists yet.
  EXPECT_EQ(store_->known_hosts_file, home_.app_dir() / "ssh-known-hosts");
}

TEST_F(SshStore, FirstSaveWritesTheFileAndTheSecondMovesItToTheBackup) {
  auto first = save(profile("Erster", "11111111-2222-4333-8444-555555555555"));
  ASSERT_TRUE(first.ok) << first.text;
  const std::string one = slurp(file());
  // Written out in full to pin the format on disk: field order, two-space indentation and no
  // newline after the closing bracket.
  EXPECT_EQ(one,
            "[\n"
            "  {\n"
            "    \"id\": \"11111111-2222-4333-8444-555555555555\",\n"
            "    \"name\": \"Erster\",\n"
            "    \"host\": \"example.org\",\n"
            "    \"port\": 22,\n"
            "    \"user\": \"deploy\",\n"
            "    \"keyPath\": \"\"\n"
            "  }\n"
            "]");
  // The first save had no earlier file to keep, so there is no backup yet.
  EXPECT_FALSE(fs::exists(backup()));

  ASSERT_TRUE(save(profile("Zweiter")).ok);
  // The backup is the previous file byte for byte, so it holds the first profile alone while the
  // file now holds both.
  EXPECT_EQ(slurp(backup()), one);
  auto stored = records::ssh_profiles_from_text(slurp(file()));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].name, "Zweiter");
  EXPECT_FALSE(fs::exists(home_.app_dir() / "ssh-profiles.json.tmp"));
  // The reply and the list are compact, in file order.
  EXPECT_EQ(list(), json::to_text(*stored));
}

// All rows go through one store, so the accepted ones pile up in its file. Two rows break two
// rules at once and thereby show precedence: a bad name is reported before a bad host, and a bad
// key before a bad id.
TEST_F(SshStore, SaveChecksInOrder) {
  const std::string key = (home_.root() / "id_ed25519").string();
  put(key, "key");
  const std::string upper_braces = "{3F2C1A9E-8B7D-4C6E-9F01-23456789ABCD}";
  const std::string urn = "urn:uuid:3f2c1a9e-8b7d-4c6e-9f01-23456789abce";
  // One space, 78 letters and one space make exactly 80 bytes, the longest name accepted. The
  // spaces count towards the limit.
  const std::string name80 = " " + std::string(78, 'n') + " ";
  std::string umlauts;  // 82 bytes in 41 characters
  // Each letter takes two bytes in UTF-8, so 41 of them exceed the 80-byte limit although 41
  // characters would be well within it. The row using this fails only if bytes are counted.
  for (int i = 0; i < 41; ++i) umlauts += "ä";
  // Most limits are tried on both sides, such as a host of 253 bytes against 254 and a user of 64
  // against 65. The key with a NUL is built with an explicit length of 2, because a plain C string
  // would end at the NUL and leave a valid path.
  struct Row {
    const char* what;
    SshProfile p;
    const char* want;  // nullptr: stored as given
  } rows[] = {
      {"name of 81 bytes", {"", std::string(81, 'n'), "h", 22, "u", ""}, "Ungültiger Profilname."},
      {"name of spaces", {"", "   ", "h", 22, "u", ""}, "Ungültiger Profilname."},
      {"41 two-byte letters", {"", umlauts, "h", 22, "u", ""}, "Ungültiger Profilname."},
      {"name and host bad", {"", "", "-x", 22, "u", ""}, "Ungültiger Profilname."},
      {"name of 80 bytes", {"", name80, "h", 22, "u", ""}, nullptr},
      {"host of 254 bytes", {"", "n", std::string(254, 'h'), 22, "u", ""}, "Ungültiger SSH-Host."},
      {"host like an option", {"", "n", "-x", 22, "u", ""}, "Ungültiger SSH-Host."},
      {"host with a space", {"", "n", "a b", 22, "u", ""}, "Ungültiger SSH-Host."},
      {"host with a non-ASCII letter", {"", "n", "hö", 22, "u", ""}, "Ungültiger SSH-Host."},
      {"empty host", {"", "n", "", 22, "u", ""}, "Ungültiger SSH-Host."},
      {"host of 253 bytes", {"", "n", std::string(253, 'h'), 22, "u", ""}, nullptr},
      {"bracketed IPv6", {"", "n", "[::1]", 22, "u", ""}, nullptr},
      {"IPv4", {"", "n", "192.0.2.1", 22, "u", ""}, nullptr},
      {"port 0", {"", "n", "h", 0, "u", ""}, "Ungültiger SSH-Port."},
      {"port 65535", {"", "n", "h", 65535, "u", ""}, nullptr},
      {"user of 65 bytes",
       {"", "n", "h", 22, std::string(65, 'u'), ""},
       "Ungültiger SSH-Benutzer."},
      {"user with @", {"", "n", "h", 22, "a@b", ""}, "Ungültiger SSH-Benutzer."},
      {"user with a space", {"", "n", "h", 22, "a b", ""}, "Ungültiger SSH-Benutzer."},
      {"empty user", {"", "n", "h", 22, "", ""}, "Ungültiger SSH-Benutzer."},
      {"user of 64 bytes", {"", "n", "h", 22, std::string(64, 'u'), ""}, nullptr},
      {"user a_b.c", {"", "n", "h", 22, "a_b.c", ""}, nullptr},
      {"relative key", {"", "n", "h", 22, "u", "id_ed25519"}, "SSH-Schlüsseldatei fehlt."},
      {"key is a folder",
       {"", "n", "h", 22, "u", home_.root().string()},
       "SSH-Schlüsseldatei fehlt."},
      {"missing key", {"", "n", "h", 22, "u", key + ".fehlt"}, "SSH-Schlüsseldatei fehlt."},
      {"key behind two separators",
       {"", "n", "h", 22, "u", "/" + key},
       "SSH-Schlüsseldatei fehlt."},
      {"key with a NUL",
       {"", "n", "h", 22, "u", key + std::string("\0x", 2)},
       "SSH-Schlüsseldatei fehlt."},
      {"key file", {"", "n", "h", 22, "u", key}, nullptr},
      {"short id", {"abc", "n", "h", 22, "u", ""}, "Ungültige SSH-ID."},
      {"id and key bad", {"abc", "n", "h", 22, "u", "k"}, "SSH-Schlüsseldatei fehlt."},
      {"upper-case id in braces", {upper_braces, "n", "h", 22, "u", ""}, nullptr},
      {"URN id", {urn, "n", "h", 22, "u", ""}, nullptr},
  };
  // Collects what the file should hold, in the order of saving. Refused rows are never added, so
  // the comparison after the loop also shows that they left nothing behind.
  std::vector<SshProfile> stored;
  for (const Row& row : rows) {
    auto reply = save(row.p);
    if (row.want != nullptr) {
      EXPECT_FALSE(reply.ok) << row.what;
      EXPECT_EQ(reply.text, row.want) << row.what;
      continue;
    }
    ASSERT_TRUE(reply.ok) << row.what << ": " << reply.text;
    auto back = json::from_text<SshProfile>(reply.text);
    ASSERT_TRUE(back) << row.what;
    SshProfile want = row.p;
    // An id assigned by the store can't be known beforehand, so its form is checked and it is then
    // copied into the expected profile. The full comparison below thus still covers the other
    // fields.
    if (want.id.empty()) {
      EXPECT_TRUE(is_uuid_text(back->id)) << row.what << ": " << back->id;
      EXPECT_EQ(back->id, uuid_lower_hyphenated(back->id)) << "lower case";
      // The first two groups and their hyphens take 8 + 1 + 4 + 1 = 14 characters, so index 14 is
      // the first digit of the third group, where a UUID carries its version.
      EXPECT_EQ(back->id[14], '4') << "version 4";
      want.id = back->id;
    }
    EXPECT_EQ(*back, want) << row.what;
    stored.push_back(want);
  }
  // Only what passed is in the file, as given (the 80-byte name untrimmed).
  EXPECT_EQ(slurp(file()), file_of(stored));
  EXPECT_EQ(list(), json::to_text(stored));

  // A port beyond 16 bits never reaches the checks: the argument does not decode.
  const std::string too_big =
      R"({"id":"","name":"n","host":"h","port":65536,"user":"u","keyPath":""})";
  EXPECT_EQ(save_json(too_big).text,
            "invalid args `profile` for command `ssh_profile_save`: invalid value: integer "
            "`65536`, expected u16");
}

TEST_F(SshStore, ReplaceInPlaceAppendUnknownAndDelete) {
  auto a = json::from_text<SshProfile>(save(profile("A")).text);
  auto b = json::from_text<SshProfile>(save(profile("B")).text);
  ASSERT_TRUE(a && b);
  // The copy keeps the stored id, which makes the next save a replacement: the profile stays first
  // in the list instead of moving to the end.
  SshProfile a2 = *a;
  a2.name = "A neu";
  a2.port = 2222;
  ASSERT_TRUE(save(a2).ok);
  // An id that is given but not yet in the list is appended, not refused. This one is 32 hex
  // digits without hyphens and is kept in that form.
  const SshProfile c = profile("C", "00000000000040008000000000000000");
  ASSERT_TRUE(save(c).ok);
  EXPECT_EQ(list(), json::to_text(std::vector<SshProfile>{a2, *b, c}));

  // Unknown: refused, and neither the file nor its backup changes.
  const std::string file_before = slurp(file()), backup_before = slurp(backup());
  // Ids are compared byte for byte: the upper-case form of a stored id is another id.
  for (std::string unknown : {std::string("5f0c6d1e-0000-4000-8000-000000000000"),
                              uuid_lower_hyphenated(c.id), std::string("")}) {
    // The second id tried is c's own with hyphens, 00000000-0000-4000-8000-000000000000. It names
    // the same UUID, but its bytes differ from the stored text, so nothing matches.
    auto reply = remove(unknown);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, kNotFound) << unknown;
  }
  EXPECT_EQ(slurp(file()), file_before);
  // At this point the backup is one save behind the file and lacks c. A refused delete that
  // rewrote the file anyway would push the current list into the backup, and this comparison would
  // fail.
  EXPECT_EQ(slurp(backup()), backup_before);

  EXPECT_EQ(remove(b->id).text, "null");
  EXPECT_EQ(list(), json::to_text(std::vector<SshProfile>{a2, c}));
  EXPECT_EQ(slurp(backup()), file_before);
  // The same list must come back from disk, which shows that the delete reached the file and not
  // just the list in memory.
  reload();
  EXPECT_EQ(list(), json::to_text(std::vector<SshProfile>{a2, c}));
}

TEST_F(SshStore, AFailedWriteAnswersTheSystemTextAndKeepsTheList) {
  auto a = json::from_text<SshProfile>(save(profile("A")).text);
  ASSERT_TRUE(a);
  const std::string before = list(), file_before = slurp(file());
  // A folder where the temporary file goes (modes would not stop root).
  fs::create_directories(home_.app_dir() / "ssh-profiles.json.tmp");
  auto saved = save(profile("B"));
  EXPECT_FALSE(saved.ok);
  // The system's own error text is the whole reply. Number 21 is EISDIR on Linux, raised because a
  // folder can't be opened for writing.
  EXPECT_EQ(saved.text, "Is a directory (os error 21)");
  auto removed = remove(a->id);
  EXPECT_EQ(removed.text, "Is a directory (os error 21)");
  // Neither the refused save nor the refused delete may show in memory: the list may change only
  // once the write has succeeded, or it would disagree with the file.
  EXPECT_EQ(list(), before);
  EXPECT_EQ(slurp(file()), file_before);
  // There was one successful save, so no backup existed before. Its absence now shows that the
  // write fails before the current file is moved aside.
  EXPECT_FALSE(fs::exists(backup()));
}

TEST(SshStoreLoad, FileOrBackup) {
  const std::vector<SshProfile> in_file = {
      profile("Datei", "11111111-2222-4333-8444-555555555555")};
  const std::vector<SshProfile> in_backup = {
      profile("Sicherung", "{AAAAAAAA-2222-4333-8444-555555555555}")};
  const std::string valid = file_of(in_file), backup = file_of(in_backup);
  // Two kinds of damage: the first text is not JSON at all, the second is well-formed JSON whose
  // object lacks the other fields of a profile.
  const std::string broken = "[{kaputt", other_broken = R"([{"id":"x"}])";
  const std::string broken_text = records::ssh_profiles_from_text(broken).error();
  const std::string other_text = records::ssh_profiles_from_text(other_broken).error();
  struct Row {
    const char* what;
    // No value means that the file is not created, which differs from an empty file.
    std::optional<std::string> file, bak;
    std::optional<std::vector<SshProfile>> list;  // else the message
    std::string message;
  } rows[] = {
      {"neither", std::nullopt, std::nullopt, std::vector<SshProfile>{}, ""},
      {"file", valid, backup, in_file, ""},
      {"damaged file beside a valid backup", broken, backup, in_backup, ""},
      {"backup alone", std::nullopt, backup, in_backup, ""},
      {"damaged file alone", broken, std::nullopt, std::nullopt, broken_text},
      {"both damaged", broken, other_broken, std::nullopt, other_text},
      {"damaged backup alone", std::nullopt, other_broken, std::nullopt, other_text},
      {"valid file beside a damaged backup", valid, other_broken, in_file, ""},
  };
  // The rows with a damaged backup expect its message and not the file's. If both texts were
  // equal, the "both damaged" row could not tell which of the two was reported.
  ASSERT_NE(broken_text, other_text);
  for (const Row& row : rows) {
    // Each row gets its own home, so no file is left over from the row before. The environment is
    // declared after it and therefore restored first.
    TempHome home;
    testing::ScopedEnv env(home.env());
    const fs::path dir = home.app_dir();
    if (row.file) put(dir / "ssh-profiles.json", *row.file);
    if (row.bak) put(dir / "ssh-profiles.json.bak", *row.bak);
    auto app = testing::make_test_app();
    auto store = load_ssh_store(*app);
    if (!row.list) {
      ASSERT_FALSE(store) << row.what;
      EXPECT_EQ(store.error(), row.message) << row.what;
    } else {
      ASSERT_TRUE(store) << row.what << ": " << store.error();
      EXPECT_EQ(*ssh_profile_list(**store), *row.list) << row.what;
    }
    // Loading writes nothing: the files stay as they were.
    EXPECT_EQ(fs::exists(dir / "ssh-profiles.json"), row.file.has_value()) << row.what;
    // A damaged file must still be damaged after loading, even where the valid backup supplied the
    // list. For an absent file the expected text is empty, and the existence check above tells the
    // two cases apart.
    EXPECT_EQ(slurp(dir / "ssh-profiles.json"), row.file.value_or("")) << row.what;
    EXPECT_EQ(slurp(dir / "ssh-profiles.json.bak"), row.bak.value_or("")) << row.what;
  }
}

// In the program: a non-default profile keeps its SSH profiles in its own
// folder, and a start whose file and backup are both damaged ends with the
// backup's text.
TEST(SshStoreProgram, OwnFolderPerProfileAndADamagedStart) {
  TempHome home;
  const std::string p = "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd";
  // Must be in place before the program starts, since it makes the non-default profile the active
  // one.
  put(home.app_dir() / "profiles.json",
      R"({"active":")" + p + R"(","items":[{"id":"default","name":"Standard"},{"id":")" + p +
          R"(","name":"Arbeit"}]})");
  {
    testing::HeadlessVelka velka(home.env());
    auto saved = velka.call(
        "ssh_profile_save",
        json::Value::object({{"profile", *json::parse(json::to_text(profile("Arbeit")))}}));
    ASSERT_NE(saved.find("ok"), nullptr) << saved.raw;
    // The program has to end before its file is read here, and before the second start uses the
    // same home.
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
  const fs::path own = home.app_dir() / "profiles" / p / "ssh-profiles.json";
  auto stored = records::ssh_profiles_from_text(slurp(own));
  ASSERT_TRUE(stored) << own;
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].name, "Arbeit");
  // The default profile's place stays empty, so the save went to the active profile's folder
  // alone.
  EXPECT_FALSE(fs::exists(home.app_dir() / "ssh-profiles.json"));

  put(own, "[{kaputt");
  // Valid JSON, but a number is not a profile. Its error is the one expected on stderr below, as
  // the backup is tried after the file.
  put(own.string() + ".bak", "[1]");
  testing::HeadlessVelka velka(home.env());
  // Nobody asks this instance to close: it has to end by itself within the time allowed, and with
  // a code other than 0.
  auto status = velka.wait_exit(testing::kProgramWait);
  ASSERT_TRUE(status);
  EXPECT_NE(status->code, 0);
  EXPECT_NE(velka.stderr_text().find(records::ssh_profiles_from_text("[1]").error()),
            std::string::npos)
      << velka.stderr_text();
}

}  // namespace
}  // namespace velka::tools
