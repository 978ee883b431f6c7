#pragma once
// The percent form a page gives a text with JavaScript's encodeURIComponent:
// every UTF-8 byte outside A-Z a-z 0-9 - _ . ! ~ * ' ( ) as %XX (capital hex).

#include <string>
#include <string_view>

namespace velka::testing {

inline std::string encode_uri_component(std::string_view text) {
  static constexpr std::string_view kKept = "-_.!~*'()";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace velka::testing
