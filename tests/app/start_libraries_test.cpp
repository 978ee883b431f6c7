// What a start maps: the libraries of single features (HTTP, the keyring,
// sound, archives, update signatures, the embedded UI's decoder, the session
// bus) are opened at their first use, and a feature whose library cannot be
// loaded answers with its own message while the program goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"

namespace velka::app {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessVelka;
using testing::TempHome;

// The file names of the shared libraries the process has mapped.
std::set<std::string> mapped_libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string name = line.substr(slash + 1);
    if (name.find(".so") != std::string::npos) names.insert(name);
  }
  return names;
}

bool maps_library(const std::set<std::string>& names, const std::string& stem) {
  for (const auto& name : names) {
    if (name.starts_with(stem + ".so")) return true;
  }
  return false;
}

// A keyring with no Secret Service behind it: the store opens its library,
// then finds no bus.
std::map<std::string, std::optional<std::string>> without_bus(const TempHome& home) {
  auto env = home.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.root() / "no-bus").string();
  env["OPENAI_API_KEY"] = std::nullopt;
  return env;
}

TEST(StartLibraries, FeatureLibrariesWaitForTheirFirstUse) {
  TempHome home;
  HeadlessVelka velka(without_bus(home));
  ASSERT_TRUE(velka.call("velka_snapshot").find("ok") != nullptr);
  auto at_start = mapped_libraries(velka.pid());
  ASSERT_TRUE(maps_library(at_start, "libsqlite3")) << "the maps were not read";
  for (const char* stem :
       {"libcurl", "libssl", "libcrypto", "libsecret-1", "libgio-2.0", "libglib-2.0",
        "libportaudio", "libasound", "libjack", "libarchive", "libsodium", "libbrotlidec"}) {
    EXPECT_FALSE(maps_library(at_start, stem)) << stem << " is mapped at the first reply";
  }

  // The first use of the keyring opens libsecret and its D-Bus stack.
  auto set = velka.call("harness_api_key_set", json::Value::object({{"key", "sk-1"}}));
  EXPECT_TRUE(set.error().starts_with("Schlüsselspeicher nicht verfügbar: ")) << set.raw;
  auto after = mapped_libraries(velka.pid());
  EXPECT_TRUE(maps_library(after, "libsecret-1"));
  EXPECT_TRUE(maps_library(after, "libgio-2.0"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(StartLibraries, AMissingLibraryIsAnsweredAtFirstUse) {
  TempHome home;
  // A file under the library's name that the loader cannot load comes first
  // in its search.
  fs::path broken = home.root() / "broken-libraries";
  fs::create_directories(broken);
  std::ofstream(broken / "libsecret-1.so.0") << "not a library\n";
  auto env = without_bus(home);
  env["LD_LIBRARY_PATH"] = broken.string();
  HeadlessVelka velka(env);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto set = velka.call("harness_api_key_set", json::Value::object({{"key", "sk-1"}}));
    EXPECT_TRUE(set.error().starts_with(
        "Schlüsselspeicher nicht verfügbar: libsecret konnte nicht geladen werden: "))
        << set.raw;
    EXPECT_NE(set.error().find("libsecret-1.so.0"), std::string::npos) << set.raw;
  }
  // The status goes on to the variable, and the program to its next command.
  EXPECT_EQ(velka.call("harness_api_key_status").ok_text(), "false");
  EXPECT_TRUE(velka.call("velka_snapshot").find("ok") != nullptr);
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka::app
