// Attachments and image reading in the program itself, driven line by line
// through the headless shell: raw bodies with their headers, the files they
// leave in the project, and the folder of a profile other than the default.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/base64.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"
#include "support/uri_component.hpp"
#include "workspace/workspace.hpp"

namespace velka::workspace {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::Line;
using testing::put;
using testing::slurp;
using testing::TempHome;

// A real shell runs over a temporary home, and its replies are compared with what then lies on
// disk. Program wraps that shell: ordinary commands go through call, while save builds a line with
// an encoded body and headers and waits for the reply with its id. Both tests add the project
// before they touch attachments. In the first, later steps depend on earlier ones, since the image
// saved at the start is read at the end and the imported copy is the one discarded.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term breaks the repeat after 256 bytes: byte 256 is (1792 + 1) & 0xff = 1, where i
  // * 7 alone would give 0 again. A lost or swapped block therefore shows up in the comparison.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

class Program {
 public:
  explicit Program(const TempHome& home) : velka_(home.env()) {}

  // The folder header is sent exactly as given, so callers encode it themselves and a test can
  // pass a broken one.
  Line save(const std::string& bytes, const std::string& cwd_header, const std::string& extension) {
    int id = next_id_++;
    json::Value line = json::Value::object(
        {{"id", id},
         {"cmd", "attachment_save"},
         {"body_b64", platform::base64_encode(bytes)},
         {"headers",
          json::Value::object({{"x-velka-cwd", cwd_header}, {"x-velka-ext", extension}})}});
    velka_.send_line(json::to_text(line));
    // Lines without this id are passed over. Each save takes a new number, so the reply to an
    // earlier save cannot be taken for this one.
    auto reply = velka_.wait_for([id](const json::Value& v) {
      const json::Value* got = v.find("id");
      return got && got->get_i64() == id;
    });
    return reply ? *reply : Line{};
  }
  Line call(const std::string& cmd, json::Value args) { return velka_.call(cmd, args); }
  // The path a reply names, or the reply as written.
  static fs::path path_of(const Line& line) {
    const json::Value* ok = line.find("ok");
    // An error turns into a path that does not match the expected folder, and the failed check
    // then prints the reply.
    return ok && ok->is_string() ? fs::path(ok->as_string()) : fs::path("reply: " + line.raw);
  }
  HeadlessVelka& velka() { return velka_; }

 private:
  HeadlessVelka velka_;
  int next_id_ = 1000;
};

TEST(AttachmentProgram, SaveImportDiscardAndReadThroughTheShell) {
  TempHome home;
  // The root is made canonical first so that the expected paths have the same form as those the
  // program returns, even if the temporary folder lies behind a link.
  const fs::path shop = *canonical_folder(home.root()) / "w" / "Shop";
  fs::create_directories(shop);
  Program velka(home);
  ASSERT_TRUE(velka.call("project_add", json::Value::object({{"path", shop.string()}})).find("ok"));
  const fs::path folder = shop / ".velka" / "anhaenge";

  // Exactly 5 * 1024 * 1024 bytes, the largest image accepted; the "!" added further down makes it
  // one byte too many. The bytes are no real PNG, so the extension alone decides.
  const std::string image = pattern(5'242'880);
  fs::path saved =
      Program::path_of(velka.save(image, testing::encode_uri_component(shop.string()), " .PNG"));
  EXPECT_EQ(saved.parent_path(), folder) << saved;
  EXPECT_EQ(saved.extension(), ".png");
  EXPECT_EQ(slurp(saved), image);
  // The "*" makes Git ignore the whole folder, this file included.
  EXPECT_EQ(slurp(folder / ".gitignore"), "*\n");
  EXPECT_EQ(velka.save(image + "!", testing::encode_uri_component(shop.string()), "png").error(),
            "Das Bild ist größer als 5 MB.");
  EXPECT_EQ(velka.save("x", testing::encode_uri_component(shop.string()), "svg").error(),
            "Nur PNG, JPG, GIF und WebP lassen sich anhängen.");
  // A percent sign with one hex digit is an incomplete escape, so the header cannot be decoded.
  EXPECT_EQ(velka.save("x", "%4", "png").error(), "Ungültiger Projektpfad.");

  const fs::path docs = home.root() / "Docs";
  // Exactly 20 * 1024 * 1024 bytes, the largest file that can be imported; the next one has a
  // single byte more.
  put(docs / "Angebot.pdf", pattern(20'971'520));
  put(docs / "Groß.pdf", pattern(20'971'521));
  fs::path copy = Program::path_of(velka.call(
      "attachment_import",
      json::Value::object({{"cwd", shop.string()}, {"path", (docs / "Angebot.pdf").string()}})));
  EXPECT_EQ(copy.parent_path(), folder) << copy;
  EXPECT_TRUE(copy.filename().string().ends_with("-1-Angebot.pdf")) << copy;
  EXPECT_EQ(slurp(copy), slurp(docs / "Angebot.pdf"));
  EXPECT_EQ(
      velka
          .call("attachment_import", json::Value::object({{"cwd", shop.string()},
                                                          {"path", (docs / "Groß.pdf").string()}}))
          .error(),
      "Die Datei ist größer als 20 MB.");

  // The file really exists, so the refusal is due to its name. The capitals matter where a file
  // system ignores case, because there this is the folder's own .gitignore.
  put(folder / ".GITIGNORE", "");
  EXPECT_EQ(velka
                .call("attachment_discard",
                      json::Value::object(
                          {{"cwd", shop.string()}, {"path", (folder / ".GITIGNORE").string()}}))
                .error(),
            "Ungültiger Dateiname.");
  EXPECT_EQ(velka
                .call("attachment_discard",
                      json::Value::object({{"cwd", shop.string()}, {"path", copy.string()}}))
                .ok_text(),
            "null");
  EXPECT_FALSE(fs::exists(copy));

  Line read = velka.call("image_read", json::Value::object({{"path", saved.string()}}));
  // Image bytes come back under "ok_b64" instead of "ok". The failure message is cut to 200
  // characters because a reply of this size runs to about 7 million.
  const json::Value* raw = read.find("ok_b64");
  ASSERT_NE(raw, nullptr) << read.raw.substr(0, 200);
  EXPECT_EQ(platform::base64_decode(raw->as_string()), image);
  // The extra slash leaves file and extension as they were, so it is the form of the path that is
  // refused.
  EXPECT_EQ(velka.call("image_read", json::Value::object({{"path", "/" + saved.string()}})).error(),
            "Keine unterstützte Bilddatei.");
}

TEST(AttachmentProgram, AnotherProfileHasItsOwnAttachmentFolder) {
  TempHome home;
  const std::string id = "3f2c1a9e-8b7d-4c6e-9f01-23456789abcd";
  // Written before the shell starts, with the second profile active.
  put(home.app_dir() / "profiles.json",
      R"({"active":")" + id + R"(","items":[{"id":"default","name":"Standard"},{"id":")" + id +
          R"(","name":"Arbeit"}]})");
  const fs::path shop = *canonical_folder(home.root()) / "w" / "Shop";
  // An attachment stored while the default profile was active.
  put(shop / ".velka" / "anhaenge" / "2026-09-27_153012-1.png", "old");
  Program velka(home);
  ASSERT_TRUE(velka.call("project_add", json::Value::object({{"path", shop.string()}})).find("ok"));

  fs::path saved =
      Program::path_of(velka.save("img", testing::encode_uri_component(shop.string()), "webp"));
  const fs::path folder = shop / ".velka" / "profiles" / id / "anhaenge";
  EXPECT_EQ(saved.parent_path(), folder) << saved;
  EXPECT_EQ(slurp(folder / ".gitignore"), "*\n");
  // The old file is in the same project but in the default profile's folder, and discarding is
  // limited to the folder of the active profile.
  EXPECT_EQ(
      velka
          .call(
              "attachment_discard",
              json::Value::object(
                  {{"cwd", shop.string()},
                   {"path", (shop / ".velka" / "anhaenge" / "2026-09-27_153012-1.png").string()}}))
          .error(),
      "Der Anhang liegt nicht im Projekt.");
  EXPECT_EQ(velka
                .call("attachment_discard",
                      json::Value::object({{"cwd", shop.string()}, {"path", saved.string()}}))
                .ok_text(),
            "null");
}

}  // namespace
}  // namespace velka::workspace
