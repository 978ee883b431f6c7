#include "platform/unicode.hpp"

#include <algorithm>
#include <span>
#include <vector>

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

namespace {

const unicode_tables::CaseMapping* find_mapping(std::span<const unicode_tables::CaseMapping> table,
                                                char32_t c) noexcept {
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const auto& m, char32_t v) { return m.from < v; });
  return it != table.end() && it->from == c ? &*it : nullptr;
}

void append_mapped(std::string& out, std::span<const unicode_tables::CaseMapping> table,
                   char32_t c) {
  const auto* m = find_mapping(table, c);
  if (m == nullptr) {
    append_utf8(out, c);
    return;
  }
  for (char32_t to : m->to) {
    if (to != 0) append_utf8(out, to);
  }
}

std::vector<char32_t> decode_all(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    out.push_back(step.scalar);
    i += step.length;
  }
  return out;
}

// Whether, skipping case-ignorable characters, the first character met is
// cased: the test on both sides of a capital sigma.
template <class It>
bool case_ignorable_then_cased(It first, It last) {
  for (; first != last; ++first) {
    if (in_table(unicode_tables::case_ignorable, *first)) continue;
    return in_table(unicode_tables::cased, *first);
  }
  return false;
}

}  // namespace

std::string to_uppercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode_all(text)) append_mapped(out, unicode_tables::upper, c);
  return out;
}

std::string to_lowercase(std::string_view text) {
  const std::vector<char32_t> chars = decode_all(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'\u03A3') {
      const bool word_final =
          case_ignorable_then_cased(chars.rbegin() + static_cast<std::ptrdiff_t>(chars.size() - i),
                                    chars.rend()) &&
          !case_ignorable_then_cased(chars.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                     chars.end());
      append_utf8(out, word_final ? U'\u03C2' : U'\u03C3');
      continue;
    }
    append_mapped(out, unicode_tables::lower, chars[i]);
  }
  return out;
}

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
