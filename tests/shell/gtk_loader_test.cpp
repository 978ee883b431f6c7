/*
 * Starts the real program as a child process and checks how it ends when the desktop cannot come
 * up. The first run has no display to connect to; the second uses a copy of the executable alone
 * in a temporary directory. Both must exit with 101 and give their reason on stderr.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace velka::shell {
namespace {

// If the child cannot be run, the failure is recorded and an empty result returned, so the
// caller's checks go on without a crash.
platform::ChildRun run_velka(const std::string& exe, const char* display) {
  testing::TempHome home;
  platform::SpawnOptions options;
  options.argv = {exe};
  options.env = home.env();
  options.env["DISPLAY"] = std::string(display);
  // Without this a Wayland session of the user could be used in place of the dead X display.
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  auto run = platform::run_child(options, "", std::chrono::seconds(20));
  EXPECT_TRUE(run) << (run ? "" : run.error());
  return run ? *run : platform::ChildRun{};
}

TEST(GtkLoader, TheDesktopShellFailsWithItsReasonAndCode101) {
  // No display server answers on display 77.
  auto no_display = run_velka(VELKA_EXE, ":77");
  EXPECT_TRUE(no_display.status.exited);
  EXPECT_EQ(no_display.status.code, 101);
  EXPECT_EQ(
      no_display.err,
      "Fehler beim Starten der Velka-App: die grafische Anzeige konnte nicht geöffnet werden\n");

  // An executable without its module beside it.
  auto dir =
      std::filesystem::temp_directory_path() / ("velka-loader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(VELKA_EXE, dir / "velka",
                             std::filesystem::copy_options::overwrite_existing);
  auto no_module = run_velka((dir / "velka").string(), ":77");
  EXPECT_EQ(no_module.status.code, 101);
  // Only the beginning is compared, because the loader's own reason follows it.
  EXPECT_EQ(
      no_module.err.rfind(
          "Fehler beim Starten der Velka-App: die Desktop-Oberfläche konnte nicht geladen werden: ",
          0),
      0u)
      << no_module.err;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velka::shell
