#include "common/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "common/ascii.hpp"

namespace velka {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void fill_random(unsigned char* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::string random_token() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  std::string out;
  out.reserve(2 * b.size());
  for (unsigned char byte : b) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : hex_digit_value(text[i]) < 0) return false;
  }
  return true;
}

bool is_uuid_form(std::string_view text) {
  switch (text.size()) {
    case 32:
      for (char c : text) {
        if (hex_digit_value(c) < 0) return false;
      }
      return true;
    case 36:
      return is_uuid_text(text);
    case 38:
      return text.front() == '{' && text.back() == '}' && is_uuid_text(text.substr(1, 36));
    case 45:
      return text.starts_with("urn:uuid:") && is_uuid_text(text.substr(9));
    default:
      return false;
  }
}

std::string uuid_lower_hyphenated(std::string_view text) {
  if (!is_uuid_form(text)) return {};
  if (text.size() == 45) text.remove_prefix(9);
  if (text.size() == 38) text = text.substr(1, 36);
  std::string out;
  out.reserve(36);
  for (char c : text) {
    if (c == '-') continue;
    if (out.size() == 8 || out.size() == 13 || out.size() == 18 || out.size() == 23) {
      out.push_back('-');
    }
    out.push_back(ascii_lower(c));
  }
  return out;
}

int64_t now_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t now_epoch_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace velka
