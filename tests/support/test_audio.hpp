#pragma once
// Test audio made while the tests run: espeak-ng speaks German text and sox
// converts it, or makes tones and silence. Nothing of it is kept in the tree.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace velka::testing {

// Runs sox with these arguments; "" on success, else what went wrong.
inline std::string sox(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.argv = {"sox", "-q"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto run = platform::run_child(options, "", std::chrono::seconds(30));
  if (!run) return run.error();
  if (!run->status.success()) return "sox failed: " + run->err;
  return "";
}

// `text` spoken in German, written to `out` in the format `format` gives as
// sox output options (such as {"-r", "48000", "-c", "2", "-b", "16"}).
inline std::string spoken_wav(const std::filesystem::path& out, const std::string& text,
                              const std::vector<std::string>& format) {
  std::filesystem::path spoken = out.string() + ".espeak.wav";
  platform::SpawnOptions options;
  options.argv = {"espeak-ng", "-v", "de", "-w", spoken.string(), text};
  auto run = platform::run_child(options, "", std::chrono::seconds(30));
  if (!run) return run.error();
  if (!run->status.success()) return "espeak-ng failed: " + run->err;
  std::vector<std::string> args = {spoken.string()};
  args.insert(args.end(), format.begin(), format.end());
  args.push_back(out.string());
  std::string converted = sox(args);
  std::filesystem::remove(spoken);
  return converted;
}

}  // namespace velka::testing
