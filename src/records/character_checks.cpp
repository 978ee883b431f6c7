#include "records/character_checks.hpp"

#include "platform/unicode.hpp"

namespace velka::records {
namespace {

constexpr bool is_ascii_kept(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == ' ' ||
         (b >= '\t' && b <= '\r');
}

constexpr bool is_slug_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '_';
}

}  // namespace

std::string keep_letters_digits_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (is_ascii_kept(b)) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const platform::Utf8Step step = platform::decode_utf8(text, i);
    if (step.valid && (platform::is_alphabetic(step.scalar) || platform::is_numeric(step.scalar) ||
                       platform::is_white_space(step.scalar))) {
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

bool has_non_slug_char(std::string_view text) noexcept {
  // Every slug character is ASCII and every byte of a longer UTF-8 sequence is
  // 0x80 or above, so looking at bytes gives the answer characters would.
  for (const char c : text) {
    if (!is_slug_byte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

}  // namespace velka::records
