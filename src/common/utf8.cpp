#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velka {
namespace {

constexpr Utf8Step ill_formed(std::size_t length) {
  return {kReplacementCharacter, length, false};
}

// The subpart decoder; the per-byte policy shortens its ill-formed steps.
inline Utf8Step decode_subpart(const unsigned char* p, std::size_t available) noexcept {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1, true};

  // The lead byte fixes the length and the range of the second byte; the
  // narrower second-byte ranges exclude overlong forms, surrogates and values
  // above U+10FFFF.
  std::size_t trail;
  char32_t scalar;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0xC2) {
    return ill_formed(1);
  } else if (lead < 0xE0) {
    trail = 1;
    scalar = lead & 0x1F;
  } else if (lead < 0xF0) {
    trail = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead < 0xF5) {
    trail = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return ill_formed(1);
  }
  for (std::size_t i = 1; i <= trail; ++i) {
    if (i >= available || p[i] < low || p[i] > high) return ill_formed(i);
    scalar = (scalar << 6) | (p[i] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {scalar, trail + 1, true};
}

// Whether none of the eight bytes has its high bit set.
inline bool ascii_word(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

Utf8Step decode_utf8(std::string_view text, std::size_t pos, Utf8Replacement policy) noexcept {
  if (pos >= text.size()) return ill_formed(0);
  Utf8Step step =
      decode_subpart(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos);
  if (!step.valid && policy == Utf8Replacement::kPerByte) step.length = 1;
  return step;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    if (end - p >= 8 && ascii_word(p)) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Utf8Step step = decode_subpart(p, static_cast<std::size_t>(end - p));
    if (!step.valid) return false;
    p += step.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decode_utf8(text, i);
    if (step.valid) {
      out.append(text.substr(i, step.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    i += step.length;
  }
  return out;
}

std::string_view first_scalars(std::string_view text, std::size_t count) noexcept {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    pos += decode_utf8(text, pos).length;
  }
  return text.substr(0, pos);
}

std::size_t count_scalars(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      i += decode_utf8(text, i).length;
    }
    ++count;
  }
  return count;
}

std::size_t count_utf16_units(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      ++count;
      continue;
    }
    Utf8Step step = decode_utf8(text, i);
    i += step.length;
    count += step.scalar > 0xffff ? 2 : 1;
  }
  return count;
}

}  // namespace velka
