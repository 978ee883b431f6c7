// Image reading for the pages: the name rules, the size limit, the refusal of
// share paths before the disk is touched, and the raw reply of image_read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/temp_home.hpp"
#include "workspace/images.hpp"
#include "workspace/workspace.hpp"

namespace velka::workspace {
namespace {

namespace fs = std::filesystem;
using testing::put;

constexpr const char* kUnsupported = "Keine unterstützte Bilddatei.";
constexpr const char* kNotFound = "Datei nicht gefunden.";
// The 25 MB stand for 25 * 1024 * 1024 = 26214400 bytes; a file of exactly that size is still
// read.
constexpr const char* kTooLarge = "Das Bild ist größer als 25 MB.";

// A file of `size` bytes that costs no disk space.
void sized(const fs::path& path, uintmax_t size) {
  put(path, "");
  // Growing an empty file writes no data; the gap reads as zeros and the file still reports its
  // full size.
  fs::resize_file(path, size);
}

TEST(ImageNames, LastComponentAndExtension) {
  // An empty extension differs from none: "foo." has a dot with nothing behind it, while "noext"
  // has no dot. A dot in first place does not start an extension, so ".png" has none but "..png"
  // has "png". A closing slash or "/." is skipped, whereas ".." leaves no name at all.
  struct Row {
    const char* path;
    const char* name;       // "-" for none
    const char* extension;  // "-" for none
  } rows[] = {
      {"/a/b.png", "b.png", "png"},
      {"/a/b.tar.gz", "b.tar.gz", "gz"},
      {"/a/b.png/", "b.png", "png"},
      {"/a/b.png/.", "b.png", "png"},
      {"b.PNG", "b.PNG", "PNG"},
      {"/a/.png", ".png", "-"},
      {"/a/..png", "..png", "png"},
      {"/a/foo.", "foo.", ""},
      {"/a/noext", "noext", "-"},
      {"/a/..", "-", "-"},
      {".", "-", "-"},
      {"/", "-", "-"},
      {"", "-", "-"},
  };
  for (const Row& row : rows) {
    auto name = file_name_of(row.path);
    EXPECT_EQ(name ? std::string(*name) : "-", row.name) << row.path;
    // Without a name there is nothing to search for an extension, so both columns show "-".
    auto extension = name ? extension_of(*name) : std::nullopt;
    EXPECT_EQ(extension ? std::string(*extension) : "-", row.extension) << row.path;
  }
  // Case does not matter, and the last row shows that the extension of a folder on the way is not
  // looked at.
  for (const char* yes : {"x.png", "x.JPG", "x.jpeg", "x.gif", "x.webp", "x.svg", "x.Bmp", "x.Ico",
                          "/d.tiff/x.png"}) {
    EXPECT_TRUE(is_image_extension(yes)) << yes;
  }
  for (const char* no : {"x.tiff", "x", ".png", "x.png.txt", "x.png/..", "x.heic", "\xff.png"}) {
    EXPECT_FALSE(is_image_extension(no)) << no;
  }
}

class ImageRead : public ::testing::Test {
 protected:
  // The folder is only named here; the first file that a test puts into it creates it.
  void SetUp() override { dir_ = *canonical_folder(home_.root()) / "img"; }
  std::string at(const char* name) const { return (dir_ / name).string(); }
  // Turns both outcomes into one text for the tables: three bytes become "bytes:3", a failure
  // becomes its message.
  std::string read(const std::string& path) {
    auto bytes = read_image_file(path);
    return bytes ? "bytes:" + std::to_string(bytes->size()) : bytes.error();
  }
  testing::TempHome home_;
  fs::path dir_;
};

TEST_F(ImageRead, SizeNameAndKindOfTheFile) {
  // The two sizes lie on either side of the limit, which itself is allowed.
  sized(dir_ / "limit.png", kImageReadLimit);
  sized(dir_ / "over.png", kImageReadLimit + 1);
  put(dir_ / "Photo.PNG", "p");
  put(dir_ / "favicon.Ico", "ico");
  put(dir_ / "scan.tiff", "t");
  put(dir_ / "noext", "n");
  fs::create_directories(dir_ / "folder.png");
  put(dir_ / "logo.svg", "<svg/>");
  fs::create_symlink(dir_ / "logo.svg", dir_ / "link.svg");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "endless.png");
  put(dir_ / "notes.txt", "plain text");
  // The name ends in .png but the link leads to a .txt file. The link below leads to Photo.PNG and
  // is read, so the name at the end of the link has to be an image too.
  fs::create_symlink(dir_ / "notes.txt", dir_ / "text.png");
  fs::create_symlink(dir_ / "Photo.PNG", dir_ / "to-photo.png");
  struct Row {
    std::string path;
    std::string outcome;
  } rows[] = {
      {at("limit.png"), "bytes:26214400"},
      {at("over.png"), kTooLarge},
      {at("Photo.PNG"), "bytes:1"},
      {at("favicon.Ico"), "bytes:3"},
      {at("link.svg"), "bytes:6"},
      {at("scan.tiff"), kUnsupported},
      {at("noext"), kUnsupported},
      {at("folder.png"), kNotFound},
      {at("missing.gif"), kNotFound},
      {at("Photo.PNG/x.png"), "Bild konnte nicht gelesen werden: Not a directory (os error 20)"},
      // Only regular files, by the name links lead to: neither a pipe nor an
      // endless device is read, nor a text behind an image's name.
      {at("pipe.png"), kUnsupported},
      {at("endless.png"), kUnsupported},
      {at("text.png"), kUnsupported},
      {at("to-photo.png"), "bytes:1"},
      {at("Photo.PNG") + std::string("\0.png", 5),
       "Bild konnte nicht gelesen werden: Invalid argument (os error 22)"},
  };
  for (const Row& row : rows) EXPECT_EQ(read(row.path), row.outcome) << row.path;
  EXPECT_EQ(*read_image_file(at("logo.svg")), "<svg/>");
}

TEST_F(ImageRead, SharePathsAreRefusedBeforeTheDiskIsTouched) {
  put(dir_ / "a.png", "a");
  const std::string path = at("a.png");
  // Shows first that the plain path can be read, so the refusals below come from the spelling and
  // not from the file.
  ASSERT_EQ(read(path), "bytes:1");
  // On this system each of these spellings would reach the same file.
  for (std::string share : {"/" + path, "\\" + path, "//" + path}) {
    EXPECT_EQ(read(share), kUnsupported) << share;
  }
  EXPECT_EQ(read("\\\\srv\\share\\a.png"), kUnsupported);
  EXPECT_EQ(read("\\\\?\\C:\\a.png"), kUnsupported);
}

TEST_F(ImageRead, TheCommandAnswersTheRawBytes) {
  // Contains a zero byte, line breaks and bytes that are not UTF-8, which a reply sent as text
  // would cut or change. The length of 10 is given because the literal holds a zero.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  put(dir_ / "raw.png", bytes);
  // No workspace is managed here; image_read works without one.
  auto app = testing::make_test_app();
  auto call = [&](const std::string& path) {
    return testing::call(*app, "image_read", json::to_text(json::Value::object({{"path", path}})));
  };
  testing::Reply reply = call(at("raw.png"));
  EXPECT_TRUE(reply.ok);
  // The flag tells raw bytes from JSON text; as JSON the content would arrive quoted and escaped.
  EXPECT_TRUE(reply.raw);
  EXPECT_EQ(reply.text, bytes);
  testing::Reply share = call("/" + at("raw.png"));
  EXPECT_FALSE(share.ok);
  EXPECT_EQ(share.text, kUnsupported);
  EXPECT_EQ(call(at("none.png")).text, kNotFound);
  // The wrong type is refused before a path exists that could be opened.
  EXPECT_EQ(testing::call(*app, "image_read", R"({"path":7})").text,
            "invalid args `path` for command `image_read`: invalid type: integer `7`, expected a "
            "string");
}

}  // namespace
}  // namespace velka::workspace
