#pragma once
// The wake-word engine of a staged program copy: a speech library as
// resources/wake/bin/libvosk.so and a model folder resources/wake/model, so
// that arming finds them before anything of the development tree.

#include <filesystem>

#include "support/program_copy.hpp"

namespace velka::testing {

// The stand-in library (tests/fakes/vosk) and the real one the build stages.
inline std::filesystem::path fake_wake_library() {
  return std::filesystem::path(VELKA_BINARY_DIR) / "tests/fakes/vosk/libvosk.so";
}
inline std::filesystem::path staged_wake_library() {
  return std::filesystem::path(VELKA_BINARY_DIR) / "resources/wake/bin/libvosk.so";
}

// Copies the library into the copy's resources and makes an empty model
// folder; answers that folder.
inline std::filesystem::path stage_wake_engine(const ProgramCopy& copy,
                                               const std::filesystem::path& library) {
  namespace fs = std::filesystem;
  fs::path wake = copy.resources_dir() / "wake";
  fs::create_directories(wake / "bin");
  fs::create_directories(wake / "model");
  // A running program may have the old file mapped: it keeps that one.
  fs::remove(wake / "bin/libvosk.so");
  fs::copy_file(library, wake / "bin/libvosk.so");
  return wake / "model";
}

}  // namespace velka::testing
