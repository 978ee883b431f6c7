// project_create in the program itself, driven through the headless shell:
// the three templates with Debian's cargo, the parent checks, a fake cargo
// that records how it was started and fails on request, and two creations of
// one target at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::workspace {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::Line;
using testing::put;
using testing::slurp;
using testing::TempHome;

// Expected for a folder, a plain file and a dangling link at the target, and for the loser of two
// creations at once.
constexpr const char* kExists = "Ein Projekt mit diesem Namen ist bereits vorhanden.";

// The test's PATH behind /usr/bin: a rustup cargo found first would look for
// its toolchains in the throwaway HOME.
std::string debian_first_path() {
  // getenv gives null when PATH is not set; the result is then "/usr/bin:/bin".
  const char* path = std::getenv("PATH");
  return std::string("/usr/bin:") + (path != nullptr ? path : "/bin");
}

// A throwaway home with a folder W for the new projects.
struct Home {
  TempHome home;
  // The resolved root is used, so the expected paths also match when the temporary folder lies
  // behind a link. `home` must stay declared above `w`, since members are initialized in that
  // order.
  fs::path w = *canonical_folder(home.root()) / "W";
  Home() { fs::create_directories(w); }

  // The program with this PATH and the fake cargo's folder.
  std::map<std::string, std::optional<std::string>> env(const std::string& path) const {
    auto env = home.env();
    // Replaces any PATH from the home's own variables, so each test decides which cargo is found,
    // or that none is.
    env["PATH"] = path;
    env["FAKE_CARGO_DIR"] = fake_dir().string();
    return env;
  }
  // Only names the folder. A test that uses the fake cargo has to create it before the program
  // starts.
  fs::path fake_dir() const { return home.root() / "fake-cargo"; }
};

// Kept apart from create, so that tests which send raw lines can build the same arguments without
// waiting for the answer.
json::Value create_args(const std::string& parent, const std::string& name,
                        const std::string& kind) {
  return json::Value::object({{"parent", parent}, {"name", name}, {"kind", kind}});
}

Line create(HeadlessVelka& velka, const std::string& parent, const std::string& name,
            const std::string& kind) {
  return velka.call("project_create", create_args(parent, name, kind));
}

// Built with the JSON writer for records::Project, so the order of the fields and the escaping are
// not spelled out in the tests.
std::string project_text(const fs::path& path, const std::string& name) {
  return json::to_text(records::Project{path.string(), name});
}

// The registered projects as project_list answers them.
std::string listed(HeadlessVelka& velka) {
  return velka.call("project_list").ok_text();
}

TEST(ProjectCreate, ThreeTemplates) {
  Home h;
  HeadlessVelka velka(h.env(debian_first_path()));

  // The name is used in two forms: unchanged for the folder and the registered project, and with
  // "&" written as "&amp;" in the title and heading of the page.
  Line web = create(velka, h.w.string(), "Tom & Jerry", "web");
  const fs::path tom = h.w / "Tom & Jerry";
  EXPECT_EQ(web.ok_text(), project_text(tom, "Tom & Jerry"));
  EXPECT_EQ(slurp(tom / "index.html"),
            "<!doctype html>\n"
            "<html lang=\"de\">\n"
            "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
            "initial-scale=1\"><title>Tom &amp; Jerry</title></head>\n"
            "<body><h1>Tom &amp; Jerry</h1></body>\n"
            "</html>\n");

  // The slash at the end of the parent must not show in the answer: the path has a single slash
  // before "leer".
  Line empty = create(velka, h.w.string() + "/", "leer", "empty");
  EXPECT_EQ(empty.ok_text(), project_text(h.w / "leer", "leer"));
  EXPECT_TRUE(fs::is_directory(h.w / "leer"));
  EXPECT_TRUE(fs::is_empty(h.w / "leer"));

  // Has a letter, a hyphen, an underscore and a digit, so each kind of character the name rule
  // allows occurs once or more.
  Line rust = create(velka, h.w.string(), "my-app_2", "rust_cli");
  const fs::path app = h.w / "my-app_2";
  EXPECT_EQ(rust.ok_text(), project_text(app, "my-app_2"));
  EXPECT_NE(slurp(app / "Cargo.toml").find("name = \"my-app_2\""), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(app / "src" / "main.rs"));
  // cargo new sets up a git repository by default, so a missing .git shows that it was told not
  // to.
  EXPECT_FALSE(fs::exists(app / ".git"));

  // The list keeps the order of creation, not that of the alphabet: "Tom & Jerry" comes before
  // "leer" and "my-app_2".
  EXPECT_EQ(listed(velka), "[" + project_text(tom, "Tom & Jerry") + "," +
                               project_text(h.w / "leer", "leer") + "," +
                               project_text(app, "my-app_2") + "]");
  // The name rule comes first.
  EXPECT_EQ(create(velka, h.w.string(), "my app", "rust_cli").error(),
            "Rust-Projektnamen dürfen nur Buchstaben, Zahlen, - und _ enthalten.");
  EXPECT_FALSE(fs::exists(h.w / "my app"));
}

TEST(ProjectCreate, ParentAndTargetChecks) {
  Home h;
  fs::create_directories(h.w / "w");
  put(h.w / "file.txt", "no folder");
  put(h.w / "datei", "no folder either");
  fs::create_directories(h.w / "taken");
  put(h.w / "taken" / "keep.txt", "mine");
  // The link's target does not exist. A check that follows links would take the name for free, so
  // this row needs the link itself to be noticed.
  fs::create_symlink(h.w / "nowhere", h.w / "dangling");

  // Started inside W, so that a relative "w" would name an existing folder.
  const fs::path cwd = fs::current_path();
  // The child takes over the working folder of the test at its start. It is set back right
  // afterwards, on the error path too, because it belongs to the whole test process and later
  // tests would inherit it.
  fs::current_path(h.w);
  // An optional, so that the program can be started inside the try block and still live after it.
  std::optional<HeadlessVelka> started;
  try {
    started.emplace(h.env(debian_first_path()));
  } catch (...) {
    fs::current_path(cwd);
    throw;
  }
  fs::current_path(cwd);
  HeadlessVelka& velka = *started;

  struct Row {
    std::string parent;
    std::string name;
    std::string want;
  } rows[] = {
      {"w", "neu", "Bitte einen vollständigen Zielpfad wählen."},
      {"./w", "neu", "Bitte einen vollständigen Zielpfad wählen."},
      {"", "neu", "Bitte einen vollständigen Zielpfad wählen."},
      {(h.w / "missing").string(), "neu",
       "Zielordner nicht gefunden: No such file or directory (os error 2)"},
      {(h.w / "file.txt").string(), "neu", "Der Zielpfad ist kein Ordner."},
      {h.w.string(), "taken", kExists},
      {h.w.string(), "dangling", kExists},
      {h.w.string(), "datei", kExists},
  };
  for (const Row& row : rows) {
    // Each row runs with all three kinds, since the checks on parent and target must give the same
    // error whatever the template.
    for (const char* kind : {"empty", "web", "rust_cli"}) {
      EXPECT_EQ(create(velka, row.parent, row.name, kind).error(), row.want)
          << row.parent << " | " << row.name << " | " << kind;
    }
  }
  EXPECT_FALSE(fs::exists(h.w / "w" / "neu"));
  EXPECT_EQ(testing::slurp(h.w / "taken" / "keep.txt"), "mine");
  // One entry means that only keep.txt is there: no template file was added to the folder that was
  // already taken.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(h.w / "taken"), {}).size(), 1u);
  EXPECT_EQ(fs::read_symlink(h.w / "dangling"), h.w / "nowhere");
  // Nothing was created through the dangling link either.
  EXPECT_FALSE(fs::exists(h.w / "nowhere"));
  EXPECT_EQ(listed(velka), "[]");
  // The list file is not even written, so a refused creation leaves no trace on disk, not just an
  // empty list.
  EXPECT_FALSE(fs::exists(h.home.app_dir() / "projects.json"));
}

// The NUL-separated arguments the fake cargo was started with.
std::vector<std::string> fake_args(const Home& h) {
  std::string bytes = slurp(h.fake_dir() / "args");
  std::vector<std::string> args;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\0', start);
    // The last argument counts even without a NUL behind it. "a\0b\0" gives "a" and "b" with no
    // empty one at the end, while an empty argument between two others is kept.
    if (end == std::string::npos) end = bytes.size();
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Sets what the fake cargo does on its next run; an empty value removes it.
void ask_fake(const Home& h, const std::string& request, const std::string& value) {
  // Each request is a file that stays until it is removed, so a test must clear the old ones
  // before it asks for something else.
  fs::path file = h.fake_dir() / request;
  if (value.empty()) {
    fs::remove(file);
  } else {
    put(file, value);
  }
}

TEST(ProjectCreate, FakeCargo) {
  Home h;
  fs::create_directories(h.fake_dir());
  // The folder with the fakes stands before /usr/bin, so its cargo is found ahead of an installed
  // one.
  HeadlessVelka velka(h.env(std::string(VELKA_SOURCE_DIR) + "/tests/fakes:/usr/bin:/bin"));

  Line made = create(velka, h.w.string(), "my-app", "rust_cli");
  EXPECT_EQ(made.ok_text(), project_text(h.w / "my-app", "my-app"));
  // The whole command line is compared: the name is passed on its own, and the target comes last
  // as a full path.
  EXPECT_EQ(fake_args(h), (std::vector<std::string>{"new", "--bin", "--vcs", "none", "--name",
                                                    "my-app", (h.w / "my-app").string()}));
  // cargo finds its input already at the end, so it can neither wait for the user nor read lines
  // meant for the program.
  EXPECT_EQ(slurp(h.fake_dir() / "stdin-state"), "eof\n");
  EXPECT_EQ(slurp(h.fake_dir() / "stdin"), "");
  // The list with the one good project, to compare with after the failures.
  const std::string registered = listed(velka);

  // Each failure leaves what the fake made and registers nothing.
  ask_fake(h, "leave", "1");
  ask_fake(h, "stderr", " boom \n");
  ask_fake(h, "exit", "3");
  // The space before "boom" and the space and line break after it are gone: the error text is
  // trimmed before it goes into the message.
  EXPECT_EQ(create(velka, h.w.string(), "exit3", "rust_cli").error(),
            "Rust-Projekt konnte nicht erstellt werden: boom");
  EXPECT_EQ(slurp(h.w / "exit3" / "fake-was-here"), "fake\n");

  // The exit request is removed first, so that this run fails by the signal alone.
  ask_fake(h, "exit", "");
  ask_fake(h, "stderr", "\tkilled by\xff signal\n");
  ask_fake(h, "signal", "KILL");
  // The byte ff is not valid UTF-8 and comes back as the replacement character, ef bf bd. Tab and
  // line break at the ends are trimmed as before.
  EXPECT_EQ(create(velka, h.w.string(), "signal", "rust_cli").error(),
            "Rust-Projekt konnte nicht erstellt werden: killed by\xef\xbf\xbd signal");
  EXPECT_TRUE(fs::exists(h.w / "signal" / "fake-was-here"));
  EXPECT_EQ(listed(velka), registered);

  // While cargo runs, other commands are answered.
  ask_fake(h, "signal", "");
  ask_fake(h, "stderr", "");
  ask_fake(h, "sleep", "2");
  // Sent as a raw line, because `create` would wait for the answer and the second command could
  // not overlap with the first.
  velka.send_line(json::to_text(
      json::Value::object({{"id", 900},
                           {"cmd", "project_create"},
                           {"args", create_args(h.w.string(), "slow", "rust_cli")}})));
  velka.send_line(R"({"id":901,"cmd":"project_list","args":{}})");
  auto reply_to = [](int64_t a, int64_t b) {
    return [a, b](const json::Value& v) {
      const json::Value* id = v.find("id");
      return id && (id->get_i64() == a || id->get_i64() == b);
    };
  };
  auto first = velka.wait_for(reply_to(900, 901));
  ASSERT_TRUE(first);
  // The list was asked for second but is answered first, while the fake cargo still sleeps.
  EXPECT_EQ(first->find("id")->get_i64(), 901) << first->raw;
  // The same id twice makes the matcher wait for this one reply.
  auto slow = velka.wait_for(reply_to(900, 900));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->ok_text(), project_text(h.w / "slow", "slow"));
}

TEST(ProjectCreate, NoCargoOnPath) {
  Home h;
  fs::create_directories(h.home.root() / "bin");
  // PATH holds a single empty folder, so the search for cargo ends with error 2, and the message
  // adds the question whether it is installed.
  HeadlessVelka velka(h.env((h.home.root() / "bin").string()));
  EXPECT_EQ(create(velka, h.w.string(), "my-app", "rust_cli").error(),
            "Rust-Projekt konnte nicht erstellt werden. Ist Cargo installiert? No such file or "
            "directory (os error 2)");
  EXPECT_FALSE(fs::exists(h.w / "my-app"));
  EXPECT_EQ(listed(velka), "[]");
}

TEST(ProjectCreate, TargetThatIsNoUnicodeStaysUnregistered) {
  Home h;
  const fs::path odd = h.w / std::string("bad\xff");
  fs::create_directories(odd);
  // JSON text cannot carry the byte ff, so the parent is sent as the link's plain name. The odd
  // byte appears only once the program resolves the link.
  fs::create_directory_symlink(odd, h.w / "link");
  HeadlessVelka velka(h.env(debian_first_path()));
  EXPECT_EQ(create(velka, (h.w / "link").string(), "neu", "web").error(),
            "Projektpfad enthält ungültige Zeichen.");
  // The page is there although the call failed: the path is refused after the template was
  // written, when the project is to be registered.
  EXPECT_TRUE(fs::is_regular_file(odd / "neu" / "index.html"));
  EXPECT_EQ(listed(velka), "[]");
  EXPECT_FALSE(fs::exists(h.home.app_dir() / "projects.json"));
}

TEST(ProjectCreate, TwoCreationsOfOneTarget) {
  Home h;
  HeadlessVelka velka(h.env(debian_first_path()));
  // Both lines are sent before any reply is read, so the two creations can overlap.
  for (int id : {700, 701}) {
    velka.send_line(
        json::to_text(json::Value::object({{"id", id},
                                           {"cmd", "project_create"},
                                           {"args", create_args(h.w.string(), "twice", "web")}})));
  }
  int ok = 0;
  for (int id : {700, 701}) {
    // Replies are picked by id, so it does not matter which creation finishes first.
    auto reply = velka.wait_for([id](const json::Value& v) {
      const json::Value* got = v.find("id");
      return got && got->get_i64() == id;
    });
    ASSERT_TRUE(reply);
    if (reply->find("ok")) {
      ++ok;
      EXPECT_EQ(reply->ok_text(), project_text(h.w / "twice", "twice"));
    } else {
      std::string error = reply->error();
      // The loser can be stopped at two points: by the check for an existing target, or, if both
      // passed that check, by creating the folder, which fails with error 17. Either is accepted.
      EXPECT_TRUE(error == kExists ||
                  error == "Projektordner konnte nicht angelegt werden: File exists (os error 17)")
          << error;
    }
  }
  EXPECT_EQ(ok, 1);
  auto file = json::parse(slurp(h.home.app_dir() / "projects.json"));
  ASSERT_TRUE(file && file->is_array());
  // The file must hold the project once, so the loser did not register it a second time.
  EXPECT_EQ(file->as_array().size(), 1u);
}

}  // namespace
}  // namespace velka::workspace
