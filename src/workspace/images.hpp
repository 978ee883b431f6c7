#pragma once
// Local images for the pages, which cannot open files themselves: the bytes of
// an image file go back as they are on disk. Also the file-name rules that the
// attachments share: a path's last component and its extension.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velka::workspace {

// The largest image that image_read hands out (25 MiB, inclusive).
inline constexpr std::uint64_t kImageReadLimit = 26'214'400;

// The last component of a path text, ignoring trailing slashes and `.`
// components; none for a root, `.`, `..` or an empty text.
std::optional<std::string_view> file_name_of(std::string_view path);

// The text after the last "." of a file name; none without a dot and for a
// name whose only dot is its first character ("foo." has the empty one).
std::optional<std::string_view> extension_of(std::string_view name);

// Whether the path names a file with one of the eight image extensions (png,
// jpg, jpeg, gif, webp, svg, bmp, ico, any ASCII case). A name that is not
// UTF-8 has no extension.
bool is_image_extension(std::string_view path);

// The whole file, or the German message of the first failed check. A path
// that starts with two separators (a share or long-form path) is refused
// before anything on disk is touched.
Result<std::string> read_image_file(std::string_view path);

}  // namespace velka::workspace
