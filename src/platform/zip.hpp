#pragma once
// Reading a ZIP archive held in memory, or a gzip-compressed tar archive from
// a file, on libarchive. Entries come in archive order with the sizes the
// archive declares for them; their content is copied to disk as a stream, so
// no entry is held whole in memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velka::platform {

struct ZipEntry {
  // The name as the archive stores it, folders separated by "/".
  std::string name;
  // A folder entry (its name ends with a separator, or the archive says so).
  bool folder = false;
  // The uncompressed size the archive declares; 0 when it declares none.
  uint64_t declared_size = 0;
  // A plain file (not a folder, link, device or pipe).
  bool regular_file = false;
  // The permission bits the archive stores, set-id and sticky bits included.
  unsigned permissions = 0;
};

class ZipReader {
 public:
  // Opens the bytes as a ZIP archive; the failure is libarchive's text. The
  // bytes must outlive the reader.
  static Result<ZipReader> open(std::string_view bytes);
  // Opens the file as a gzip-compressed tar archive; the failure is
  // libarchive's text.
  static Result<ZipReader> open_tar_gz_file(const std::filesystem::path& file);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The next entry; none after the last.
  Result<std::optional<ZipEntry>> next();
  // Writes the content of the entry that next() gave last to a new file
  // (which must not exist yet) with the given mode.
  Result<void> extract_to(const std::filesystem::path& file, unsigned mode);

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velka::platform
