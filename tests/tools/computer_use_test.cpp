// Computer use: the settings, the driver's known locations, the install of a
// release from an HTTPS release server on 127.0.0.1 (archives built here with
// libarchive, checked against the test's own digest), and the two commands in
// the program itself with the stand-in driver as a real MCP peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/ids.hpp"
#include "json/value.hpp"
#include "platform/sha256.hpp"
#include "support/headless_velka.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_server.hpp"
#include "support/sync_server.hpp"
#include "support/temp_home.hpp"
#include "support/zip_archive.hpp"
#include "tools/computer_use.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::put;
using testing::slurp;
using testing::TempHome;
using testing::ZipItem;

constexpr const char* kDamaged = "PC-Steuerung: Einstellungen sind beschädigt.";
constexpr const char* kNoDigest = "Cua Driver: Für diese Version ist keine Prüfsumme hinterlegt.";
constexpr const char* kNoWindowTools = "Cua Driver stellt keine Fenstersteuerung bereit.";
constexpr const char* kUnexpected = "Cua Driver: unerwarteter Archivinhalt.";
constexpr const char* kIncomplete = "Cua Driver: Archiv ist unvollständig.";
constexpr const char* kTooLarge = "Cua Driver: Archiv zu groß.";
constexpr const char* kSizeOrDigest =
    "Cua Driver: Downloadgröße oder SHA-256-Prüfsumme stimmt nicht.";

const fs::path kFakeDriver = fs::path(VELKA_SOURCE_DIR) / "tests" / "fakes" / "cua-driver";

// The failure's text; empty for a success.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "" : result.error();
}

fs::path tools_in(const fs::path& local) {
  return local / "VelkaTools" / "cua-driver" / "0.30.4";
}

// The folder entries of the tools folder whose names start with `prefix`.
std::vector<std::string> folders_named(const fs::path& local, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tools_in(local), ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// The six files of a release, the driver being the stand-in.
std::vector<ZipItem> release_files() {
  return {{"cua-driver.exe", slurp(kFakeDriver)}, {"cua_driver_abi.h", "// abi\n"},
          {"cua-driver-uia.exe", "uia"},          {"cua_driver_sdk.dll", "sdk"},
          {"cua-cursor-theme.exe", "cursor"},     {"cua_driver_node_runtime.node", "node"}};
}

void write_executable(const fs::path& file, const std::string& bytes) {
  put(file, bytes);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The HTTPS release server with a certificate of a throwaway authority,
// serving the archives a test publishes; its requests logged.
class ReleaseServer {
 public:
  ReleaseServer()
      : env_({{"FAKE_RELEASE_LOG", (files_.root() / "requests.log").string()}}),
        cert_(certificates_.server("release", "IP:127.0.0.1")),
        server_("tests/fakes/release-server.mjs",
                {"--tls", cert_.first.string(), cert_.second.string(), "--dir",
                 (files_.root() / "files").string()}) {
    fs::create_directories(files_.root() / "files");
  }

  // Publishes the bytes as files/<name>; answers their digest.
  std::string publish(const std::string& name, const std::string& bytes) {
    put(files_.root() / "files" / name, bytes);
    return platform::sha256_hex(bytes);
  }

  CuaRelease release(const std::string& path, const std::string& digest) const {
    return {"https://127.0.0.1:" + std::to_string(server_.port()) + path, digest,
            certificates_.ca().string()};
  }

  std::string requests() const { return slurp(files_.root() / "requests.log"); }

 private:
  TempHome files_;
  testing::ScopedEnv env_;
  testing::TestCertificates certificates_;
  std::pair<fs::path, fs::path> cert_;
  testing::ScriptedServer server_;
};

// A throwaway LOCALAPPDATA for code of this process.
struct LocalFolder {
  TempHome home;
  testing::ScopedEnv env{{{"LOCALAPPDATA", home.root().string()}}};
  fs::path root() const { return home.root(); }
};

TEST(CuaInstall, ChecksTheArchiveBeforeAnythingIsKept) {
  ReleaseServer server;
  auto with = [](std::vector<ZipItem> items, const ZipItem& extra) {
    items.push_back(extra);
    return items;
  };
  auto without = [](std::vector<ZipItem> items, const std::string& name) {
    std::erase_if(items, [&](const ZipItem& i) { return i.name == name; });
    return items;
  };
  // Entries whose declared sizes add up to the largest unpacked size.
  auto sized = [](uint64_t total) {
    std::vector<ZipItem> items = release_files();
    uint64_t rest = total;
    for (const ZipItem& i : items) rest -= i.content.size();
    items[3].zeros = rest;
    return items;
  };
  struct Case {
    const char* name;
    std::vector<ZipItem> items;
    const char* want;  // nullptr: installed
  } cases[] = {
      {"six.zip", release_files(), nullptr},
      {"seventh.zip", with(release_files(), {"readme.txt", "x"}), kUnexpected},
      {"nested.zip", with(without(release_files(), "cua-driver.exe"), {"bin/cua-driver.exe", "x"}),
       kUnexpected},
      {"folder.zip", with(release_files(), {"bin/", ""}), kUnexpected},
      {"twice.zip", with(release_files(), {"cua_driver_sdk.dll", "again"}), kUnexpected},
      {"abi-missing.zip", without(release_files(), "cua_driver_abi.h"), kIncomplete},
      {"empty.zip", {}, kIncomplete},
      {"largest.zip", sized(157'286'400), nullptr},
      {"too-large.zip", sized(157'286'401), kTooLarge},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalFolder local;
    std::string digest = server.publish(c.name, testing::zip_archive(c.items));
    auto installed = install_cua_driver(server.release(std::string("/files/") + c.name, digest));
    if (c.want != nullptr) {
      EXPECT_EQ(error_of(installed), c.want);
      EXPECT_TRUE(folders_named(local.root(), "velka-").empty());
      continue;
    }
    ASSERT_TRUE(installed) << installed.error();
    auto velka = folders_named(local.root(), "velka-");
    ASSERT_EQ(velka.size(), 1u);
    EXPECT_TRUE(is_uuid_form(velka[0].substr(6)) &&
                uuid_lower_hyphenated(velka[0].substr(6)) == velka[0].substr(6))
        << velka[0];
    EXPECT_EQ(*installed, tools_in(local.root()) / velka[0] / "cua-driver.exe");
    EXPECT_TRUE(folders_named(local.root(), "staging-").empty());
    for (const ZipItem& item : c.items) {
      struct stat st {};
      ASSERT_EQ(::stat((tools_in(local.root()) / velka[0] / item.name).c_str(), &st), 0)
          << item.name;
      EXPECT_EQ(st.st_mode & 0777, 0755u) << item.name;
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), item.content.size() + item.zeros);
    }
    EXPECT_EQ(slurp(*installed), slurp(kFakeDriver));
  }
}

TEST(CuaInstall, DownloadRulesRedirectsAndSize) {
  ReleaseServer server;
  const std::string good = server.publish("six.zip", testing::zip_archive(release_files()));
  // Filler of exactly the largest download, and one byte more.
  auto fill = [](size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
  };
  const std::string largest = platform::sha256_hex(fill(83'886'080));
  const std::string beyond = platform::sha256_hex(fill(83'886'081));
  struct Case {
    std::string path;
    std::string digest;
    std::string want;  // empty: installed; "zip:" any failure but the size-or-digest one
  } cases[] = {
      {"/files/six.zip", std::string(64, '0'), kSizeOrDigest},
      {"/files/six.zip", "", kNoDigest},
      {"/hops/5/six.zip", good, ""},
      {"/hops/6/six.zip", good, kSizeOrDigest},
      {"/to-http/six.zip", good, kSizeOrDigest},
      {"/fill/83886080", largest, "zip:"},
      {"/fill/83886081", beyond, kSizeOrDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LocalFolder local;
    auto installed = install_cua_driver(server.release(c.path, c.digest));
    if (c.want.empty()) {
      EXPECT_TRUE(installed) << error_of(installed);
    } else if (c.want == "zip:") {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error(), kSizeOrDigest);
      EXPECT_FALSE(installed.error().starts_with("Cua Driver")) << installed.error();
    } else {
      EXPECT_EQ(error_of(installed), c.want);
    }
    EXPECT_TRUE(folders_named(local.root(), "staging-").empty());
  }
  // The refusal without a digest came before the tools folder and any request.
  {
    LocalFolder local;
    std::string before = server.requests();
    EXPECT_EQ(error_of(install_cua_driver(server.release("/files/six.zip", ""))), kNoDigest);
    EXPECT_FALSE(fs::exists(local.root() / "VelkaTools"));
    EXPECT_EQ(server.requests(), before);
  }
  // A redirect to plain http was not followed.
  EXPECT_EQ(server.requests().find("\"server\":\"plain\""), std::string::npos);

  LocalFolder local;
  auto missing = install_cua_driver(server.release("/files/none.zip", good));
  EXPECT_TRUE(error_of(missing).starts_with("Cua Driver konnte nicht geladen werden: "))
      << error_of(missing);
  EXPECT_NE(error_of(missing).find("404"), std::string::npos);

  testing::ScopedEnv no_folder(
      {{"LOCALAPPDATA", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(error_of(install_cua_driver(server.release("/files/six.zip", good))),
            "Lokaler App-Ordner fehlt.");
}

TEST(CuaInstall, SwitchingOnWithoutADriverInstallsProbesAndRecordsIt) {
  ReleaseServer server;
  const std::string good = server.publish("six.zip", testing::zip_archive(release_files()));
  LocalFolder local;
  TempHome app;
  const fs::path settings = app.root() / "app" / "computer-use.json";
  put(settings, "{\"enabled\":false,\"command\":\"cua-driver\"}");

  auto on = computer_use_set(settings, true, server.release("/files/six.zip", good));
  ASSERT_TRUE(on) << on.error();
  auto velka = folders_named(local.root(), "velka-");
  ASSERT_EQ(velka.size(), 1u);
  const std::string driver = (tools_in(local.root()) / velka[0] / "cua-driver.exe").string();
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->command, driver);
  EXPECT_EQ(slurp(settings), "{\n  \"enabled\": true,\n  \"command\": \"" + driver + "\"\n}");

  // A failed download keeps the file as it was.
  put(settings, "{\"enabled\":false,\"command\":\"/nirgends/cua-driver.exe\"}");
  auto failed =
      computer_use_set(settings, true, server.release("/files/six.zip", std::string(64, 'f')));
  EXPECT_EQ(error_of(failed), kSizeOrDigest);
  EXPECT_EQ(slurp(settings), "{\"enabled\":false,\"command\":\"/nirgends/cua-driver.exe\"}");
}

// The program with a LOCALAPPDATA of its own (or none).
class Program {
 public:
  explicit Program(std::optional<fs::path> local,
                   std::map<std::string, std::optional<std::string>> extra = {}) {
    auto env = home.env();
    env["LOCALAPPDATA"] = local ? std::optional(local->string()) : std::nullopt;
    env.merge(extra);
    velka.emplace(env);
  }
  fs::path settings() const { return home.app_dir() / "computer-use.json"; }
  testing::Line status() { return velka->call("computer_use_status"); }
  testing::Line set(bool enabled) {
    return velka->call("computer_use_set", json::Value::object({{"enabled", enabled}}));
  }

  TempHome home;
  std::optional<HeadlessVelka> velka;
};

std::string reply(bool enabled, const std::string& command) {
  return std::string("{\"enabled\":") + (enabled ? "true" : "false") +
         ",\"command\":" + json::to_text(json::Value(command)) + "}";
}

TEST(ComputerUseCommands, StatusFindsTheDriverAtItsKnownLocationsInTheirOrder) {
  {
    // Neither LOCALAPPDATA nor anything in the state folder.
    Program program(std::nullopt);
    fs::create_directories(program.home.root() / ".local" / "state");
    EXPECT_EQ(program.status().ok_text(), reply(false, ""));
  }
  TempHome local;
  Program program(local.root());
  const fs::path tools = tools_in(local.root());
  struct Step {
    fs::path create;
    fs::path want;
  } steps[] = {
      {tools / "staging-x" / "cua-driver.exe", ""},
      {tools / "velka-x" / "cua-driver.exe", tools / "velka-x" / "cua-driver.exe"},
      {tools / "cua-driver-rs-0.30.4-windows-x86_64" / "cua-driver.exe",
       tools / "cua-driver-rs-0.30.4-windows-x86_64" / "cua-driver.exe"},
      {local.root() / "Programs" / "Cua" / "cua-driver" / "bin" / "cua-driver.exe",
       local.root() / "Programs" / "Cua" / "cua-driver" / "bin" / "cua-driver.exe"},
  };
  for (const auto& step : steps) {
    put(step.create, "x");
    EXPECT_EQ(program.status().ok_text(), reply(false, step.want.string())) << step.create;
  }
  EXPECT_FALSE(fs::exists(program.settings()));

  // The same tree in the XDG state folder serves when LOCALAPPDATA is unset.
  Program state(std::nullopt);
  const fs::path state_tools = tools_in(state.home.root() / ".local" / "state");
  put(state_tools / "velka-x" / "cua-driver.exe", "x");
  EXPECT_EQ(state.status().ok_text(),
            reply(false, (state_tools / "velka-x" / "cua-driver.exe").string()));
  EXPECT_FALSE(fs::exists(state.settings()));

  // A recorded command is answered as it stands.
  put(program.settings(), "{\"enabled\":true,\"command\":\"/weg/cua-driver.exe\",\"x\":1}");
  EXPECT_EQ(program.status().ok_text(), reply(true, "/weg/cua-driver.exe"));
  for (const char* damaged : {"{\"enabled\":true}", "kein JSON", "{\"command\":\"a\"}"}) {
    put(program.settings(), damaged);
    EXPECT_EQ(program.status().error(), kDamaged) << damaged;
    EXPECT_EQ(program.set(false).error(), kDamaged) << damaged;
    EXPECT_EQ(slurp(program.settings()), damaged);
  }
}

TEST(ComputerUseCommands, SwitchingProbesTheDriverAndWritesOnlyAfterSuccess) {
  TempHome local;
  const fs::path driver =
      local.root() / "Programs" / "Cua" / "cua-driver" / "bin" / "cua-driver.exe";
  write_executable(driver, slurp(kFakeDriver));
  {
    Program program(local.root());
    EXPECT_EQ(program.set(true).ok_text(), reply(true, driver.string()));
    EXPECT_EQ(slurp(program.settings()),
              "{\n  \"enabled\": true,\n  \"command\": \"" + driver.string() + "\"\n}");
    // Off keeps the command.
    EXPECT_EQ(program.set(false).ok_text(), reply(false, driver.string()));
    EXPECT_EQ(slurp(program.settings()),
              "{\n  \"enabled\": false,\n  \"command\": \"" + driver.string() + "\"\n}");
  }
  {
    // A driver without the window tools is not switched on.
    Program program(local.root(), {{"FAKE_CUA_TOOLS", "click"}});
    EXPECT_EQ(program.set(true).error(), kNoWindowTools);
    EXPECT_FALSE(fs::exists(program.settings()));
  }
  {
    // Off with a discovered driver records it.
    Program program(local.root());
    EXPECT_EQ(program.set(false).ok_text(), reply(false, driver.string()));
    EXPECT_EQ(slurp(program.settings()),
              "{\n  \"enabled\": false,\n  \"command\": \"" + driver.string() + "\"\n}");
  }
  // No driver anywhere, or a bare program name: the release has no digest
  // yet, so nothing is downloaded and nothing changes.
  TempHome empty;
  for (const char* file : {"", "{\"enabled\":false,\"command\":\"cua-driver\"}"}) {
    Program program(empty.root());
    if (*file != '\0') put(program.settings(), file);
    EXPECT_EQ(program.set(true).error(), kNoDigest) << file;
    EXPECT_FALSE(fs::exists(empty.root() / "VelkaTools")) << file;
    EXPECT_EQ(fs::exists(program.settings()), *file != '\0');
    if (*file != '\0') {
      EXPECT_EQ(slurp(program.settings()), file);
    }
  }
}

}  // namespace
}  // namespace velka::tools
