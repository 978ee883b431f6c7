#include "artifacts/artifact_build.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <vector>

#include "config/shell_app.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace velka::artifacts {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTimeLimitText = "Build-Zeitlimit erreicht.";

struct Recipe {
  std::string_view key;
  // Relative to the project folder; empty for the project folder itself.
  std::string_view folder;
  std::string_view program;
  std::array<std::string_view, 2> arguments;
  std::string_view required_file;
};

constexpr Recipe kRecipes[] = {
    {"rust", "", "cargo", {"build", ""}, "Cargo.toml"},
    {config::kShellAppRecipeKey, config::kShellAppFolder, "cargo", {"build", ""}, "Cargo.toml"},
    {"node", "", "npm", {"run", "build"}, "package.json"},
};

const Recipe* find_recipe(std::string_view key) {
  for (const Recipe& recipe : kRecipes) {
    if (recipe.key == key) return &recipe;
  }
  return nullptr;
}

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> run_artifact_build(const fs::path& project, std::string_view key,
                                       std::chrono::milliseconds limit) {
  const Recipe* recipe = find_recipe(key);
  if (recipe == nullptr) return fail("Unbekannte Build-Vorlage.");
  fs::path folder = project;
  if (!recipe->folder.empty()) folder /= std::string(recipe->folder);
  if (!regular_file_at(folder / std::string(recipe->required_file))) {
    return fail(std::string(recipe->required_file) + " fehlt in diesem Projekt.");
  }

  platform::SpawnOptions options;
  options.argv.emplace_back(recipe->program);
  for (std::string_view argument : recipe->arguments) {
    if (!argument.empty()) options.argv.emplace_back(argument);
  }
  options.cwd = folder.native();
  options.stdin_mode = platform::Stdio::kNull;
  const auto deadline = Clock::now() + limit;
  auto child = platform::spawn(options);
  if (!child) return fail("Build konnte nicht starten: " + child.error());
  platform::ChildOutput out = platform::read_child_output(child->take_stdout());
  platform::ChildOutput err = platform::read_child_output(child->take_stderr());

  auto timed_out = [&]() -> Result<std::string> {
    if (child->finished()) {
      child->kill_rest_of_group();
    } else {
      child->kill_group();
    }
    // The readers end when the killed processes' pipe ends close.
    out.detach();
    err.detach();
    return fail(kTimeLimitText);
  };
  std::optional<platform::ExitStatus> status = child->wait_until(deadline);
  if (!status) return timed_out();
  // A process the build started may still hold a pipe after the build ended:
  // its output is awaited only until the same limit.
  std::optional<std::string> out_bytes = out.join_until(deadline);
  std::optional<std::string> err_bytes = err.join_until(deadline);
  if (!out_bytes || !err_bytes) return timed_out();

  if (out_bytes->size() > platform::kChildOutputCap ||
      err_bytes->size() > platform::kChildOutputCap) {
    return fail("Build-Ausgabe ist zu groß.");
  }
  std::string combined = platform::utf8_lossy(*out_bytes) + "\n" + platform::utf8_lossy(*err_bytes);
  if (status->success()) return "Build erfolgreich.\n" + combined;
  return fail("Build fehlgeschlagen:\n" + combined);
}

}  // namespace velka::artifacts
