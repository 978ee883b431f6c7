/*
 * Builds a ZIP file as a string: zip_archive feeds the listed entries, in their order, to
 * libarchive, whose write callback appends to the string that is returned, and a failure to open
 * the archive or to write a header throws with the library's text.
 */
#pragma once
// ZIP archives that tests build with libarchive, in memory.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velka::testing {

struct ZipItem {
  // A name ending in "/" is a folder entry.
  std::string name;
  std::string content;
  // Zero bytes written after the content, so that large entries need not be
  // held in memory.
  uint64_t zeros = 0;
};

inline std::string zip_archive(const std::vector<ZipItem>& items) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Returning the full size tells libarchive that the whole block was taken.
  auto write = [](archive*, void* self, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  const std::string zero_block(1 << 20, '\0');
  for (const ZipItem& item : items) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    const bool folder = item.name.ends_with('/');
    archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, folder ? 0755 : 0644);
    // The size is declared before the data, so it must equal what is written below: content "ab"
    // with zeros 3 gives 5.
    archive_entry_set_size(entry,
                           folder ? 0 : static_cast<la_int64_t>(item.content.size() + item.zeros));
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a));
    }
    if (!folder) {
      archive_write_data(a, item.content.data(), item.content.size());
      // 2.5 MiB of zeros go out as 1 MiB, 1 MiB and 0.5 MiB.
      for (uint64_t left = item.zeros; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, zero_block.size()));
        archive_write_data(a, zero_block.data(), n);
        left -= n;
      }
    }
    archive_entry_free(entry);
  }
  // Closing writes the central directory through the callback, so out is complete only after it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace velka::testing
