#pragma once
// A throwaway HOME with its XDG folders, so that a program under test reads
// and writes only there, and the file helpers the tests use in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace velka::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velka-home-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / ".local" / "share"; }
  // The application data folder, which is the default profile's data folder.
  std::filesystem::path app_dir() const { return data_home() / "de.orx-systems.velka"; }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", root_.string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"XDG_STATE_HOME", (root_ / ".local" / "state").string()},
            {"XDG_CONFIG_HOME", (root_ / ".config").string()},
            {"XDG_CACHE_HOME", (root_ / ".cache").string()},
            {"XDG_DOCUMENTS_DIR", (root_ / "Documents").string()},
            {"CODEX_HOME", (root_ / ".codex").string()},
            {"VELKA_DEMO", std::nullopt},
            {"VELKA_THEME", std::nullopt},
            {"VELKA_CONTROLS", std::nullopt},
            {"VELKA_TEST_HOOKS", std::nullopt}};
  }

 private:
  std::filesystem::path root_;
};

// A file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes as the whole file, making its folder first.
inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Writes the bytes as a file this user may run (mode 0755).
inline void put_program(const std::filesystem::path& path, const std::string& bytes) {
  put(path, bytes);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace velka::testing
