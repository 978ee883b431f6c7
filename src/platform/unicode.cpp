#include "platform/unicode.hpp"

#include <algorithm>
#include <span>

#include "platform/unicode_tables.hpp"

namespace velka::platform {
namespace {

using unicode_tables::Range;

bool in_table(std::span<const Range> table, char32_t c) noexcept {
  // The first range whose last code point is not below c is the only one that
  // can hold it.
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const Range& r, char32_t v) { return r.last < v; });
  return it != table.end() && it->first <= c;
}

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

namespace detail {
bool is_alphabetic_table(char32_t c) noexcept {
  return in_table(unicode_tables::alphabetic, c);
}
bool is_numeric_table(char32_t c) noexcept {
  return in_table(unicode_tables::number, c);
}
bool is_white_space_table(char32_t c) noexcept {
  return in_table(unicode_tables::white_space, c);
}
}  // namespace detail

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8(text, begin);
    if (!step.valid || !is_white_space(step.scalar)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // A character ends here when its lead byte, at most three continuation
    // bytes back, decodes to exactly the bytes up to `end`. A decoder running
    // forwards starts a character at that same lead byte, since no ill-formed
    // subpart goes past a byte that is not a continuation byte.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const Utf8Step step = decode_utf8(text, start);
    if (!step.valid || start + step.length != end || !is_white_space(step.scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velka::platform
