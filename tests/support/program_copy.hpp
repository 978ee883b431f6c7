#pragma once
// The velka executable under another path, in a throwaway folder of the build
// tree with a resource folder of its own: the program looks for its runtime
// and bridge scripts beside itself first, so a test can give it any bridge
// folder without touching the source tree's.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace velka::testing {

class ProgramCopy {
 public:
  // `bridge` maps file names in resources/bridge to their text; the folder
  // also gets claude.mjs and node_modules unless `bridge` says otherwise.
  explicit ProgramCopy(const std::map<std::string, std::string>& bridge) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::path(VELKA_BINARY_DIR) / "program-copy-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("no folder for the program");
    dir_ = tmpl;
    exe_ = dir_ / "velka";
    std::error_code ec;
    // A hard link is quick; /proc/self/exe names the link the program was
    // started through.
    fs::create_hard_link(VELKA_EXE, exe_, ec);
    if (ec) fs::copy_file(VELKA_EXE, exe_);
    const fs::path folder = dir_ / "resources" / "bridge";
    fs::create_directories(folder / "node_modules");
    std::ofstream(folder / "claude.mjs") << "// stand-in\n";
    for (const auto& [name, text] : bridge) std::ofstream(folder / name) << text;
  }
  ~ProgramCopy() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  std::string program() const { return exe_.string(); }
  std::filesystem::path bridge_dir() const { return dir_ / "resources" / "bridge"; }
  std::filesystem::path resources_dir() const { return dir_ / "resources"; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path exe_;
};

}  // namespace velka::testing
