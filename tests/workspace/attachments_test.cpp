// Attachments: the project header and extension rules, the file names, the
// three commands on a real project folder, the images of an agent turn, and
// what a link planted in a project can and cannot reach.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/temp_home.hpp"
#include "support/uri_component.hpp"
#include "workspace/attachments.hpp"
#include "workspace/workspace.hpp"

namespace velka::workspace {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::Reply;
using testing::slurp;

// Prefix for errors met while storing; the tests append the cause, so a write past the size limit
// reads as this text plus "File too large (os error 27)".
constexpr const char* kSaveFailed = "Anhang konnte nicht gespeichert werden: ";
constexpr const char* kOnlyImages = "Nur PNG, JPG, GIF und WebP lassen sich anhängen.";
constexpr const char* kNotInProject = "Der Anhang liegt nicht im Projekt.";
constexpr const char* kNetwork = "Netzwerkpfade und Netzlaufwerke lassen sich nicht anhängen.";
constexpr const char* kRelative = "Relative Pfade lassen sich nicht anhängen.";

// Uses lstat, so a link would report its own mode instead of its target's. The mask drops the file
// type bits, which leaves a value that compares directly with 0600 or 0700. If lstat fails, st
// stays zeroed and the result is 0, which matches neither.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Bytes that are not all alike, so that a shifted or truncated copy shows.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  // The term i / 7 keeps the bytes from repeating every 256 positions, as i * 131 alone would.
  // Byte 0 is 0, but byte 256 is (33536 + 36) & 0xff = 36, so a copy shifted by a whole block is
  // noticed too.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

// Whole seconds since 1970, the same unit attachment_time_text takes, so that a test can bracket a
// command that reads the clock itself.
uint64_t now_seconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Lists one level, dot files included. The error code makes a missing folder give an empty list
// instead of an exception, and sorting is needed because a directory is read in no defined order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Rules without files

TEST(AttachmentNames, UtcDateAndTimeOfWholeSeconds) {
  // The pairs of neighbouring seconds sit on calendar edges: 2000 has a 29 February because it
  // divides by 400, while 2100 has none and goes from the 28th straight to 1 March. After 9999 the
  // year simply grows to five digits.
  struct Row {
    uint64_t seconds;
    const char* text;
  } rows[] = {
      {0, "1970-01-01_000000"},
      {1790523012, "2026-09-27_153012"},
      {951868799, "2000-02-29_235959"},
      {951868800, "2000-03-01_000000"},
      {4107542399, "2100-02-28_235959"},
      {4107542400, "2100-03-01_000000"},
      {253402300799, "9999-12-31_235959"},
      {253402300800, "10000-01-01_000000"},
  };
  for (const Row& row : rows) EXPECT_EQ(attachment_time_text(row.seconds), row.text) << row.seconds;
}

TEST(AttachmentHeaders, ProjectHeaderIsPercentDecoded) {
  const char* invalid = "Ungültiger Projektpfad.";
  // Covers broken escapes as well as escapes that decode to bad text: "%C3" is a lead byte without
  // its successor and "%FF" occurs nowhere in UTF-8. In "%%41" the second percent sign is read as
  // a hex digit and fails. A plus sign stays a plus sign and does not become a space.
  struct Row {
    const char* header;
    const char* decoded;  // or the message
  } rows[] = {
      {"D%3A%5CShop", "D:\\Shop"},
      {"%2ftmp%2FShop", "/tmp/Shop"},
      {"a+b c", "a+b c"},
      {"Gr%C3%BC%C3%9Fe", "Grüße"},
      {"", ""},
      {"%4", invalid},
      {"abc%", invalid},
      {"%zz", invalid},
      {"%4g", invalid},
      {"%%41", invalid},
      {"%C3", invalid},
      {"%FF", invalid},
  };
  for (const Row& row : rows) {
    auto decoded = parse_upload_project(row.header);
    // One column serves both outcomes: the decoded text on success, the message on failure.
    EXPECT_EQ(decoded ? *decoded : decoded.error(), row.decoded) << row.header;
  }
  // The zero byte survives decoding. It needs an explicit length of 3, because a row of the table
  // above is a C string and would end after "a".
  EXPECT_EQ(parse_upload_project("a%00b"), Result<std::string>(std::string("a\0b", 3)));
}

TEST(AttachmentHeaders, ExtensionIsNormalised) {
  // Blanks around the text and any number of leading dots are dropped and ASCII letters are
  // lowered, so " .PNG" becomes "png". Nothing else is repaired: a trailing dot, an inner blank or
  // full-width letters lead to the refusal, and "jpeg" is kept rather than turned into "jpg".
  struct Row {
    const char* extension;
    const char* normalised;  // or the message
  } rows[] = {
      {" .PNG", "png"},       {" .JPG", "jpg"},        {"JPEG", "jpeg"},      {"..webp", "webp"},
      {"\t gif \t", "gif"},   {"Png", "png"},          {"svg", kOnlyImages},  {"bmp", kOnlyImages},
      {"", kOnlyImages},      {".", kOnlyImages},      {"p ng", kOnlyImages}, {"png.", kOnlyImages},
      {"x.png", kOnlyImages}, {"ＰＮＧ", kOnlyImages},
  };
  for (const Row& row : rows) {
    auto normalised = classify_attachment(row.extension);
    EXPECT_EQ(normalised ? *normalised : normalised.error(), row.normalised) << row.extension;
  }
}

TEST(AttachmentDir, DependsOnTheProfile) {
  EXPECT_EQ(attachment_dir("/p", "default"), fs::path("/p/.velka/anhaenge"));
  // A profile other than "default" gets its own folder below profiles, so attachments of two
  // profiles in one project stay apart.
  EXPECT_EQ(attachment_dir("/p", "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd"),
            fs::path("/p/.velka/profiles/3f2c1a9e-8b7d-4c6e-9f01-23456789abcd/anhaenge"));
  // This process never settles another profile.
  EXPECT_EQ(attachment_dir("/p"), fs::path("/p/.velka/anhaenge"));
}

// ---------------------------------------------------------------------------
// Storing under a free name

class AttachmentFiles : public ::testing::Test {
 protected:
  // These tests call write_unique_attachment directly instead of through a command, so the target
  // folder is made here. The members must keep their order, because folder_ is initialised from
  // home_.
  void SetUp() override { fs::create_directories(folder_); }
  testing::TempHome home_;
  fs::path folder_ = home_.root() / "anhaenge";
  // A fixed time makes the names predictable, which the tests with the real clock cannot have.
  static constexpr uint64_t kSecond = 1790523012;  // 2026-09-27 15:30:12 UTC
};

// The number belongs to the pair of second and suffix. The second ".png" gets 2, while "-Angebot
// 1.pdf" starts at 1 again in the same second, and so does ".png" one second later.
TEST_F(AttachmentFiles, NumbersCountWithinOneSecondAndSuffix) {
  auto first = write_unique_attachment(folder_, ".png", "a", kSecond);
  auto second = write_unique_attachment(folder_, ".png", "bb", kSecond);
  auto imported = write_unique_attachment(folder_, "-Angebot 1.pdf", "c", kSecond);
  auto later = write_unique_attachment(folder_, ".png", "d", kSecond + 1);
  ASSERT_TRUE(first && second && imported && later);
  EXPECT_EQ(*first, folder_ / "2026-09-27_153012-1.png");
  EXPECT_EQ(*second, folder_ / "2026-09-27_153012-2.png");
  // The suffix follows the number directly and brings its own hyphen, which gives "-1-Angebot
  // 1.pdf".
  EXPECT_EQ(*imported, folder_ / "2026-09-27_153012-1-Angebot 1.pdf");
  EXPECT_EQ(*later, folder_ / "2026-09-27_153013-1.png");
  EXPECT_EQ(slurp(*second), "bb");
  EXPECT_EQ(mode_of(*first), 0600u);
}

TEST_F(AttachmentFiles, TheThousandthNameInOneSecondIsRefused) {
  // Takes the numbers 1 to 998 in advance, so the next write has only 999 left and the one after
  // it has none.
  for (int n = 1; n <= 998; ++n)
    put(folder_ / ("2026-09-27_153012-" + std::to_string(n) + ".gif"), "");
  auto last = write_unique_attachment(folder_, ".gif", "x", kSecond);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->filename(), "2026-09-27_153012-999.gif");
  auto refused = write_unique_attachment(folder_, ".gif", "y", kSecond);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(kSaveFailed) + "zu viele Anhänge in derselben Sekunde");
  // Still 999 entries, so the refused call left no file behind.
  EXPECT_EQ(names_in(folder_).size(), 999u);
  // A name taken by a link (even a dangling one) is never written through.
  fs::create_symlink(home_.root() / "elsewhere.png", folder_ / "2026-09-27_153013-1.png");
  // Number 1 is held by a link whose target does not exist. A check that follows links would call
  // the name free and create elsewhere.png; the name has to count as taken, so this write gets 2.
  auto next = write_unique_attachment(folder_, ".png", "z", kSecond + 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->filename(), "2026-09-27_153013-2.png");
  EXPECT_FALSE(fs::exists(home_.root() / "elsewhere.png"));
}

// Lowers the file size limit of this process for one scope, so that writes
// beyond it fail with EFBIG instead of stopping the process.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so other code that writes larger files must not run
  // while an object of this class lives.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
    // the write call returns an error that the tested code can handle.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard limit stays, and that allows the destructor to
    // raise the soft one again without special rights.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  // Limit and handler as they were before the constructor ran; the destructor puts both back, also
  // when a test leaves the scope early.
  struct rlimit saved_ {};
  sighandler_t old_handler_;
};

TEST_F(AttachmentFiles, AFailedWriteRemovesTheFileItCreatedAndNothingElse) {
  // Number 1 is occupied, so the failing write has to work on a different name. The cleanup may
  // remove that one but must leave this file and its content.
  put(folder_ / "2026-09-27_153012-1.png", "keep");
  // Declared outside the block so that the limit is lifted again before the assertions run.
  Result<fs::path> written;
  {
    FileSizeLimit limit(4096);
    // Of the 10000 bytes at most 4096 fit under the limit, so the write fails after the file has
    // been created and possibly partly filled.
    written = write_unique_attachment(folder_, ".png", pattern(10000), kSecond);
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::string(kSaveFailed) + "File too large (os error 27)");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"2026-09-27_153012-1.png"});
  EXPECT_EQ(slurp(folder_ / "2026-09-27_153012-1.png"), "keep");
}

// ---------------------------------------------------------------------------
// The commands, on registered project folders

class AttachmentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. Starting from its canonical form
    // lets the tests compare returned paths as plain text.
    base_ = *canonical_folder(home_.root());
    // "Unlisted" exists on disk but is not registered as a project, and "Docs" holds source files
    // that lie outside the projects.
    for (const char* name : {"data", "Chats", "Shop", "Other", "Unlisted", "Docs"}) {
      fs::create_directories(base_ / name);
    }
    workspace_ = std::make_shared<Workspace>();
    workspace_->projects_file = base_ / "data" / "projects.json";
    workspace_->chats_dir = base_ / "Chats";
    // Keeps the path as the registration returned it, since the expected attachment folders are
    // built from that text.
    shop_ = project_add(*workspace_, (base_ / "Shop").string())->path;
    other_ = project_add(*workspace_, (base_ / "Other").string())->path;
    app_ = testing::make_test_app();
    // The app and the fixture share one Workspace, so a project that a test adds later through
    // workspace_ is known to the commands as well.
    app_->manage(workspace_);
  }

  // Spells out the folder of the default profile by hand, so the expectation does not depend on
  // attachment_dir.
  static fs::path folder_of(const std::string& project) {
    return fs::path(project) / ".velka" / "anhaenge";
  }
  // The body carries the raw bytes, while project and extension travel as headers. The project is
  // percent-encoded on the way; the extension goes out as given, so a test can send " .PNG" with
  // its blank.
  Reply save(const std::string& bytes, const std::string& cwd, const std::string& extension) {
    return testing::call_raw(
        *app_, "attachment_save", bytes,
        {{"x-velka-cwd", testing::encode_uri_component(cwd)}, {"x-velka-ext", extension}});
  }
  // Project and source path go as JSON strings, which can also carry a zero byte inside a path.
  Reply import(const std::string& cwd, const std::string& path) {
    return testing::call(*app_, "attachment_import",
                         json::to_text(json::Value::object({{"cwd", cwd}, {"path", path}})));
  }
  Reply discard(const std::string& cwd, const std::string& path) {
    return testing::call(*app_, "attachment_discard",
                         json::to_text(json::Value::object({{"cwd", cwd}, {"path", path}})));
  }
  // The stored path a successful reply names.
  static fs::path stored(const Reply& reply) {
    // A failed expectation does not stop the test here. If the reply is no JSON string, the caller
    // gets an empty path and its own comparisons fail as well.
    EXPECT_TRUE(reply.ok) << reply.text;
    auto value = json::parse(reply.text);
    return value && value->is_string() ? fs::path(value->as_string()) : fs::path();
  }

  testing::TempHome home_;
  fs::path base_;
  std::string shop_, other_;
  std::shared_ptr<Workspace> workspace_;
  std::unique_ptr<shell::App> app_;
};

TEST_F(AttachmentCommands, APastedImageOfFiveMebibytesLandsInTheAttachmentFolder) {
  // Exactly the limit for images: 5 * 1024 * 1024 bytes.
  const std::string image = pattern(5'242'880);
  // The command takes the time itself, so the test reads the clock on both sides of the call and
  // below accepts every second in between. Without that range the test would fail now and then
  // when a second ends during the save.
  uint64_t before = now_seconds();
  Reply reply = save(image, shop_, " .PNG");
  uint64_t after = now_seconds();
  fs::path path = stored(reply);
  const fs::path folder = folder_of(shop_);
  EXPECT_EQ(path.parent_path(), folder);
  std::string name = path.filename().string();
  ASSERT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\d_\d{6}-1\.png)"))) << name;
  bool in_time = false;
  for (uint64_t s = before; s <= after; ++s) in_time |= name.starts_with(attachment_time_text(s));
  EXPECT_TRUE(in_time) << name;
  EXPECT_EQ(slurp(path), image);
  // A single star makes git ignore all entries of the folder, this file included, so attachments
  // do not show up as changes in the project.
  EXPECT_EQ(slurp(folder / ".gitignore"), "*\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // The folder and its parent .velka are both created by the save and are open to their owner
  // alone.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(fs::path(shop_) / ".velka"), 0700u);

  // One byte more is refused, and nothing more is stored.
  Reply larger = save(image + "x", shop_, "png");
  EXPECT_FALSE(larger.ok);
  EXPECT_EQ(larger.text, "Das Bild ist größer als 5 MB.");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{".gitignore", name}));
}

TEST_F(AttachmentCommands, SaveRefusals) {
  // The folder is registered first and removed afterwards. The project is therefore still known,
  // and the refusal speaks of an unreachable folder instead of an unregistered project.
  fs::create_directories(base_ / "Gone");
  std::string gone = project_add(*workspace_, (base_ / "Gone").string())->path;
  fs::remove(base_ / "Gone");
  // The rows also fix the order of the checks: "svg" with an empty body is refused for its
  // extension, and only "png" with an empty body for its missing data. A missing project header
  // and one with raw non-ASCII bytes both end as an unregistered project.
  struct Row {
    std::map<std::string, std::string> headers;
    std::string body;
    std::string message;
  } rows[] = {
      {{{"x-velka-cwd", testing::encode_uri_component(shop_)}, {"x-velka-ext", "svg"}},
       "img",
       kOnlyImages},
      {{{"x-velka-cwd", testing::encode_uri_component(shop_)}, {"x-velka-ext", "bmp"}},
       "img",
       kOnlyImages},
      {{{"x-velka-cwd", testing::encode_uri_component(shop_)}}, "img", kOnlyImages},
      // A header byte outside printable ASCII makes the whole header empty.
      {{{"x-velka-cwd", testing::encode_uri_component(shop_)}, {"x-velka-ext", "png\x7f"}},
       "img",
       kOnlyImages},
      {{{"x-velka-cwd", testing::encode_uri_component(shop_)}, {"x-velka-ext", "svg"}},
       "",
       kOnlyImages},
      {{{"x-velka-cwd", testing::encode_uri_component(shop_)}, {"x-velka-ext", "png"}},
       "",
       std::string(kSaveFailed) + "keine Bilddaten"},
      {{{"x-velka-cwd", "%4"}, {"x-velka-ext", "png"}}, "img", "Ungültiger Projektpfad."},
      {{{"x-velka-cwd", testing::encode_uri_component(shop_) + "%"}, {"x-velka-ext", "png"}},
       "img",
       "Ungültiger Projektpfad."},
      {{{"x-velka-cwd", testing::encode_uri_component(shop_) + "%E4"}, {"x-velka-ext", "png"}},
       "img",
       "Ungültiger Projektpfad."},
      {{{"x-velka-cwd", shop_ + "\xc3\xa4"}, {"x-velka-ext", "png"}},
       "img",
       "Projekt ist nicht in Velka registriert."},
      {{{"x-velka-ext", "png"}}, "img", "Projekt ist nicht in Velka registriert."},
      {{{"x-velka-cwd", testing::encode_uri_component((base_ / "Unlisted").string())},
        {"x-velka-ext", "png"}},
       "img",
       "Projekt ist nicht in Velka registriert."},
      {{{"x-velka-cwd", testing::encode_uri_component(gone)}, {"x-velka-ext", "png"}},
       "img",
       "Projektordner ist nicht erreichbar: No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    // Calls the command directly, because save() would encode the project and send both headers,
    // while these rows need broken or missing ones.
    Reply reply = testing::call_raw(*app_, "attachment_save", row.body, row.headers);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, row.message) << row.headers.begin()->second;
  }
  // An object instead of bytes carries no image.
  Reply json_body = testing::call(*app_, "attachment_save", R"({"x":1})");
  // No project or extension is passed here, yet the answer is about the image data, so the kind of
  // body is judged before the headers.
  EXPECT_EQ(json_body.text, std::string(kSaveFailed) + "keine Bilddaten");
  EXPECT_FALSE(fs::exists(fs::path(shop_) / ".velka")) << "no refusal creates the folder";
}

TEST_F(AttachmentCommands, TheProjectHeaderNamesTheProjectByAnyOfItsTexts) {
  // Another spelling of the registered folder stores into the registered one.
  std::string spelled = shop_ + "///";
  // The extra slashes are gone from the stored path, because it is built from the registered
  // folder and not from the header text.
  fs::path path = stored(save("gif89a", spelled, "GIF"));
  EXPECT_EQ(path.parent_path(), folder_of(shop_));
  EXPECT_EQ(path.extension(), ".gif");
  // The general workspace is a project too and is created when named.
  std::string general = folder_text(general_workspace_dir(*workspace_));
  // This test does not register the folder with project_add, and the save is still accepted.
  fs::path in_general = stored(save("x", general, "webp"));
  EXPECT_EQ(in_general.parent_path(), folder_of(general));
}

// A file chosen in a browser comes with its name and is kept as the import
// of that file would be: its name after the number, its limit by extension.
TEST_F(AttachmentCommands, ANamedUploadIsKeptAsAnImportOfThatFile) {
  auto upload = [&](const std::string& bytes, const std::string& name,
                    std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> headers{
        {"x-velka-cwd", testing::encode_uri_component(shop_)},
        {"x-velka-name", testing::encode_uri_component(name)}};
    // insert keeps keys that exist already, so the extra headers can add to the project and the
    // name but not replace them.
    headers.insert(more.begin(), more.end());
    return testing::call_raw(*app_, "attachment_save", bytes, headers);
  };
  // 20 * 1024 * 1024 bytes, exactly the limit for files that are not images. Blanks, brackets and
  // the umlaut stay in the stored name.
  fs::path pdf = stored(upload(pattern(20'971'520), "Angebot 1 (März).pdf"));
  EXPECT_EQ(pdf.parent_path(), folder_of(shop_));
  EXPECT_TRUE(std::regex_match(pdf.filename().string(),
                               std::regex(R"(\d{4}-\d\d-\d\d_\d{6}-\d+-Angebot 1 \(März\)\.pdf)")))
      << pdf;
  EXPECT_EQ(slurp(pdf), pattern(20'971'520));
  // The name decides, not an extension header beside it; an empty file is a file.
  fs::path readme = stored(upload("", "README", {{"x-velka-ext", "png"}}));
  // The extension header adds no ".png" to the name. The empty body is accepted here, whereas an
  // unnamed image without bytes is refused.
  EXPECT_TRUE(readme.filename().string().ends_with("-README")) << readme;
  EXPECT_EQ(slurp(readme), "");
  fs::path photo = stored(upload(pattern(5'242'880), "foto.PNG"));
  // The name keeps its capitals, although the extension is compared without regard to case when
  // the limit is chosen.
  EXPECT_TRUE(photo.filename().string().ends_with("-foto.PNG")) << photo;

  // The sizes are one byte over their limits. The names fail after decoding: "a%2Fb.txt" turns
  // into a path with a slash, "%0A" and "%7F" into control characters, "%E4" into a lone byte that
  // is not UTF-8, and "%4" is no complete escape.
  struct Row {
    std::string name;  // as sent, already encoded
    std::string bytes;
    std::string message;
  } rows[] = {
      {"foto.PNG", pattern(5'242'881), "Das Bild ist größer als 5 MB."},
      {"daten.bin", pattern(20'971'521), "Die Datei ist größer als 20 MB."},
      {"..", "x", "Ungültiger Dateiname."},
      {".", "x", "Ungültiger Dateiname."},
      {"a%2Fb.txt", "x", "Ungültiger Dateiname."},
      {"%2Fetc%2Fpasswd", "x", "Ungültiger Dateiname."},
      {"a%00b", "x", "Ungültiger Dateiname."},
      {"zeile%0Azwei.txt", "x", "Ungültiger Dateiname."},
      {"a%7F.txt", "x", "Ungültiger Dateiname."},
      {"a%E4", "x", "Ungültiger Dateiname."},
      {"a%4", "x", "Ungültiger Dateiname."},
  };
  // Taken after the accepted uploads, so the comparison at the end sees their files and would
  // reveal one more.
  const auto before = names_in(folder_of(shop_));
  for (const Row& row : rows) {
    // The name goes out as written. The upload helper would encode the percent sign again, and
    // "a%2Fb.txt" would arrive as a harmless literal name.
    Reply reply = testing::call_raw(
        *app_, "attachment_save", row.bytes,
        {{"x-velka-cwd", testing::encode_uri_component(shop_)}, {"x-velka-name", row.name}});
    EXPECT_FALSE(reply.ok) << row.name;
    EXPECT_EQ(reply.text, row.message) << row.name;
  }
  EXPECT_EQ(names_in(folder_of(shop_)), before) << "no refusal stores anything";
}

TEST_F(AttachmentCommands, AUsersGitignoreStaysAsItWas) {
  // The file is there before the first save into this project, which would otherwise write its own
  // "*" line.
  put(folder_of(shop_) / ".gitignore", "# mine\n");
  stored(save("x", shop_, "jpeg"));
  EXPECT_EQ(slurp(folder_of(shop_) / ".gitignore"), "# mine\n");
}

TEST_F(AttachmentCommands, ImportKeepsFilesUpToTheirLimit) {
  const fs::path docs = base_ / "Docs";
  const std::string pdf = pattern(20'971'520);
  put(docs / "Angebot 1.pdf", pdf);
  fs::path copy = stored(import(shop_, (docs / "Angebot 1.pdf").string()));
  EXPECT_EQ(copy.parent_path(), folder_of(shop_));
  EXPECT_TRUE(std::regex_match(copy.filename().string(),
                               std::regex(R"(\d{4}-\d\d-\d\d_\d{6}-1-Angebot 1\.pdf)")))
      << copy;
  EXPECT_EQ(slurp(copy), pdf);
  EXPECT_EQ(slurp(folder_of(shop_) / ".gitignore"), "*\n");
  EXPECT_EQ(mode_of(copy), 0600u);

  // The last extension chooses the limit: "notes.txt.jpg" counts as an image with 5 MB, while
  // "scan.svg" and names without an extension fall under the 20 MB of other files.
  struct Row {
    const char* name;
    size_t size;
    const char* message;  // nullptr: stored
  } rows[] = {
      {"groß.pdf", 20'971'521, "Die Datei ist größer als 20 MB."},
      {"foto.PNG", 5'242'880, nullptr},
      {"foto.PNG", 6'000'000, "Das Bild ist größer als 5 MB."},
      {"foto.webp", 5'242'881, "Das Bild ist größer als 5 MB."},
      {"notes.txt.jpg", 5'242'881, "Das Bild ist größer als 5 MB."},
      {".png", 6'000'000, nullptr},  // its only dot is its first character: no image
      {"scan.svg", 6'000'000, nullptr},
      {"README", 6'000'000, nullptr},
  };
  for (const Row& row : rows) {
    fs::path source = docs / "rows" / row.name;
    const std::string bytes = pattern(row.size);
    put(source, bytes);
    Reply reply = import(shop_, source.string());
    if (row.message) {
      EXPECT_FALSE(reply.ok) << row.name;
      EXPECT_EQ(reply.text, row.message) << row.name;
    } else {
      fs::path path = stored(reply);
      // The original name follows the number and a hyphen unchanged, so ".png" is stored with the
      // ending "-.png".
      EXPECT_TRUE(path.filename().string().ends_with(std::string("-") + row.name)) << path;
      EXPECT_EQ(slurp(path), bytes) << row.name;
    }
  }
}

TEST_F(AttachmentCommands, ImportRefusals) {
  const fs::path docs = base_ / "Docs";
  put(docs / "a.pdf", "pdf");
  // The byte 0xff is not valid UTF-8, so this name cannot be written as JSON text and is tried by
  // a direct call further down.
  put(docs / std::string("\xff.pdf"), "pdf");
  fs::create_directories(docs / "folder.pdf");
  const std::string a = (docs / "a.pdf").string();
  // The form of the path is judged before the disk. "/" + a begins with two slashes and counts as
  // a network path, although Linux would open the same file. The zero byte gives an error; cutting
  // the text there would have imported a.pdf. A name below a.pdf reports "Not a directory", unlike
  // a name that is merely missing.
  struct Row {
    std::string path;
    std::string message;
  } rows[] = {
      {"Docs/a.pdf", kRelative},
      {"../../etc/passwd", kRelative},
      {"", kRelative},
      {a + std::string("\0junk", 5), std::string(kSaveFailed) + "Invalid argument (os error 22)"},
      {"/" + a, kNetwork},
      {"\\\\srv\\share\\a.pdf", kNetwork},
      {"\\\\?\\C:\\a.pdf", kNetwork},
      {"/\\srv/a.pdf", kNetwork},
      {"\\a.pdf", kNetwork},
      {"/", "Ungültiger Dateiname."},
      {(docs / "..").string(), "Ungültiger Dateiname."},
      {(docs / "missing.pdf").string(), "Datei nicht gefunden."},
      {(docs / "folder.pdf").string(), "Datei nicht gefunden."},
      {(docs / "a.pdf" / "b.pdf").string(),
       std::string(kSaveFailed) + "Not a directory (os error 20)"},
  };
  for (const Row& row : rows) {
    Reply reply = import(shop_, row.path);
    EXPECT_FALSE(reply.ok) << row.path;
    EXPECT_EQ(reply.text, row.message) << row.path;
  }
  // A page cannot send such a name; a caller inside the program can.
  EXPECT_EQ(import_attachment(shop_, (docs / "\xff.pdf").string()).error(),
            "Ungültiger Dateiname.");
  // The source file is fine here; the project alone causes the refusal.
  EXPECT_EQ(import((base_ / "Unlisted").string(), a).text,
            "Projekt ist nicht in Velka registriert.");
  EXPECT_FALSE(fs::exists(fs::path(shop_) / ".velka")) << "no refusal creates the folder";
}

// Only regular files are copied, judged where links lead: a pipe, a device or
// a file of the kernel's own (the program's environment and command line)
// is refused and nothing is copied.
TEST_F(AttachmentCommands, ImportCopiesOnlyRegularFiles) {
  const fs::path docs = base_ / "Docs";
  // Reading this device has no end, so a copy that relied on reaching the end of the file would
  // not return.
  fs::create_symlink("/dev/zero", docs / "endless.pdf");
  // Opening a pipe for reading normally waits for a writer, and none exists here. An import that
  // opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((docs / "pipe.txt").c_str(), 0600), 0);
  // The kernel reports this entry as a regular file of size 0, so a look at the file type alone
  // would let it pass.
  fs::create_symlink("/proc/self/environ", docs / "notes.txt");
  for (std::string path : {(docs / "endless.pdf").string(), (docs / "pipe.txt").string(),
                           (docs / "notes.txt").string(), std::string("/proc/self/environ"),
                           std::string("/proc/self/cmdline"), std::string("/dev/null")}) {
    EXPECT_EQ(import(shop_, path).text, "Datei nicht gefunden.") << path;
  }
  EXPECT_FALSE(fs::exists(fs::path(shop_) / ".velka")) << "nothing is copied";
}

TEST_F(AttachmentCommands, DiscardDeletesOnlyAttachmentsOfTheProject) {
  const fs::path folder = folder_of(shop_);
  fs::path mine = stored(save("one", shop_, "png"));
  fs::path theirs = stored(save("two", other_, "png"));
  // On a case-sensitive disk this is a separate file beside .gitignore. The refusal must ignore
  // case to cover both.
  put(folder / ".GITIGNORE", "x");
  put(folder / "sub" / "deep.png", "x");
  put(base_ / "Docs" / "outside.png", "outside");
  // The link lies in the attachment folder but leads out of it. Its target decides, so discard
  // refuses it and removes neither the link's target nor anything else outside.
  fs::create_symlink(base_ / "Docs" / "outside.png", folder / "link.png");
  put(fs::path(shop_) / ".velka" / "secret.png", "x");
  put(fs::path(shop_) / ".velka" / "profiles" / "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd" /
          "anhaenge" / "p.png",
      "x");
  // Belonging to the project means lying directly in the folder of the current profile: a
  // subfolder, the parent reached by "..", and another profile's folder are all outside. A path
  // that does not exist gives "not found", and so does a relative one, which import answers with
  // its own message.
  struct Row {
    std::string path;
    std::string message;
  } rows[] = {
      {(folder / ".gitignore").string(), "Ungültiger Dateiname."},
      {(folder / ".GITIGNORE").string(), "Ungültiger Dateiname."},
      {theirs.string(), kNotInProject},
      {(folder / "sub" / "deep.png").string(), kNotInProject},
      {(folder / "sub").string(), kNotInProject},
      {(folder / "link.png").string(), kNotInProject},
      {(folder / ".." / "secret.png").string(), kNotInProject},
      {(fs::path(shop_) / ".velka" / "profiles" / "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd" /
        "anhaenge" / "p.png")
           .string(),
       kNotInProject},
      {"/etc/passwd", kNotInProject},
      {(folder / "missing.png").string(), "Datei nicht gefunden."},
      {"relative.png", "Datei nicht gefunden."},
  };
  for (const Row& row : rows) {
    Reply reply = discard(shop_, row.path);
    EXPECT_FALSE(reply.ok) << row.path;
    EXPECT_EQ(reply.text, row.message) << row.path;
  }
  EXPECT_TRUE(fs::exists(folder / ".GITIGNORE"));
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_EQ(slurp(base_ / "Docs" / "outside.png"), "outside");

  // Another spelling of the same file, inside the folder, is the attachment.
  std::string spelled = (folder / "sub" / ".." / mine.filename()).string();
  // The detour through "sub" is resolved before the folder is compared. It works because sub was
  // created above with deep.png.
  Reply done = discard(shop_, spelled);
  EXPECT_TRUE(done.ok) << done.text;
  // Success carries no value, which arrives as JSON null.
  EXPECT_EQ(done.text, "null");
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_EQ(discard(shop_, mine.string()).text, "Datei nicht gefunden.");
}

TEST_F(AttachmentCommands, TurnImagesAreCheckedBeforeAnythingIsSent) {
  const fs::path folder = folder_of(shop_);
  std::vector<std::string> five;
  // All five are valid attachments, so their number is the only reason to refuse them.
  for (int i = 0; i < 5; ++i) five.push_back(stored(save("img", shop_, "png")).string());
  std::string bmp = (folder / "scan.bmp").string();
  std::string bare = (folder / "noext").string();
  std::string big = (folder / "big.jpg").string();
  put(bmp, "x");
  put(bare, "x");
  put(big, pattern(5'242'881));
  put(folder / "edge.jpg", pattern(5'242'880));

  // The count comes first: five paths that do not exist still give the message about four images.
  // Existence comes before the place, so a missing file in the other project is "not found" and
  // not "outside the project". An empty list is accepted.
  struct Row {
    std::vector<std::string> images;
    std::string message;  // empty: accepted
  } rows[] = {
      {five, "Höchstens 4 Bilder pro Nachricht."},
      {{"/nowhere/a.png", "/nowhere/b.png", "/x", "/y", "/z"}, "Höchstens 4 Bilder pro Nachricht."},
      {{five[0], (folder / "gone.png").string()}, "Datei nicht gefunden."},
      {{bmp}, kOnlyImages},
      {{bare}, kOnlyImages},
      {{big}, "Das Bild ist größer als 5 MB."},
      {{(fs::path(other_) / "x.png").string()}, "Datei nicht gefunden."},
      {{}, ""},
  };
  for (const Row& row : rows) {
    auto checked = check_image_count(shop_, row.images);
    EXPECT_EQ(checked ? std::string() : checked.error(), row.message) << row.images.size();
  }
  // Accepted images come back canonical and in the given order.
  std::vector<std::string> given = {five[3], (folder / "sub" / ".." / "edge.jpg").string(),
                                    five[0]};
  // The second path goes through "sub", so that folder must exist by the time the check resolves
  // it.
  fs::create_directories(folder / "sub");
  auto checked = check_image_count(shop_ + "/", given);
  ASSERT_TRUE(checked) << checked.error();
  // The detour is gone from the second path, and the trailing slash on the project made no
  // difference.
  EXPECT_EQ(*checked, (std::vector<fs::path>{five[3], folder / "edge.jpg", five[0]}));
}

TEST_F(AttachmentCommands, LinksPlantedInAProjectLeadNowhere) {
  // A project whose `.velka` leads out of it, as a cloned repository might.
  fs::create_directories(base_ / "Cloned");
  std::string cloned = project_add(*workspace_, (base_ / "Cloned").string())->path;
  // The target already has a folder of the right name, so a save that followed the link would
  // succeed and leave its file there.
  fs::create_directories(base_ / "Target" / "anhaenge");
  fs::create_directory_symlink(base_ / "Target", fs::path(cloned) / ".velka");
  Reply saved = save("img", cloned, "png");
  // The links form no loop. The system uses the same error for a link found where following links
  // is ruled out.
  EXPECT_EQ(saved.text,
            std::string(kSaveFailed) + "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(names_in(base_ / "Target" / "anhaenge"), std::vector<std::string>{});
  // A real file that would also be reached through the project's own .velka path, so only
  // resolving the links shows that it lies outside.
  put(base_ / "Target" / "anhaenge" / "kept.png", "kept");
  std::string kept = (base_ / "Target" / "anhaenge" / "kept.png").string();
  EXPECT_EQ(discard(cloned, kept).text, kNotInProject);
  EXPECT_EQ(check_image_count(cloned, {kept}).error(), kNotInProject);
  EXPECT_TRUE(fs::exists(kept));

  // A dangling `.gitignore` link is left alone rather than written through.
  fs::create_directories(folder_of(shop_));
  fs::create_symlink(base_ / "Docs" / "planted", folder_of(shop_) / ".gitignore");
  // The save itself must succeed; the link merely keeps the folder from getting its usual
  // .gitignore content.
  stored(save("img", shop_, "png"));
  EXPECT_FALSE(fs::exists(base_ / "Docs" / "planted"));
}

TEST_F(AttachmentCommands, AFailedSaveLeavesNoPartialAttachment) {
  stored(save("first", shop_, "png"));  // creates the folder and its .gitignore
  // Taken after the first save, so .gitignore and one image are already listed and a leftover of
  // the failing save would stand out.
  const std::vector<std::string> before = names_in(folder_of(shop_));
  Reply reply;
  {
    // The limit covers the whole command, and the 4096 bytes of the body exceed it.
    FileSizeLimit limit(1024);
    reply = save(pattern(4096), shop_, "png");
  }
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, std::string(kSaveFailed) + "File too large (os error 27)");
  EXPECT_EQ(names_in(folder_of(shop_)), before);
}

TEST_F(AttachmentCommands, ArgumentsAreCheckedBeforeTheBody) {
  // "/x" is not a registered project, yet the answer names the missing key, so the arguments are
  // complete before the project is looked up.
  EXPECT_EQ(testing::call(*app_, "attachment_import", R"({"cwd":"/x"})").text,
            "invalid args `path` for command `attachment_import`: command attachment_import "
            "missing required key path");
  EXPECT_EQ(testing::call(*app_, "attachment_discard", R"({"cwd":5,"path":"/x"})").text,
            "invalid args `cwd` for command `attachment_discard`: invalid type: integer `5`, "
            "expected a string");
  // An app without a managed workspace. The call also lacks its headers, but the missing state is
  // reported first.
  auto bare = testing::make_test_app();
  EXPECT_EQ(testing::call_raw(*bare, "attachment_save", "x").text,
            "state not managed for field `workspace` on command `attachment_save`. You must call "
            "`.manage()` before using this command");
}

}  // namespace
}  // namespace velka::workspace
