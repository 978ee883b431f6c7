/*
 * Writes doubles as decimal text in two layouts. Both take the digits and the place of the decimal
 * point from shortest_digits, add the sign themselves and then choose a form by comparing that
 * place with the number of digits.
 */
#include "json/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velka::json {
namespace {

// Shortest round-trip digits of |value| (no leading or trailing zeros, "0"
// for zero) and the position of the decimal point relative to the first digit
// (value = 0.DIGITS × 10^point).
struct Digits {
  // A shortest round-trip double has at most 17 significant digits.
  char digits[24];
  int length = 0;
  int point = 0;
};

// Takes the scientific form apart: 1250.0 is written "1.25e+03", which gives the digits 125,
// exponent 3 and point 4. The sign is dropped here, so callers test signbit, which also catches
// -0.0.
Digits shortest_digits(double value) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.length++] = *p;
  }
  int exponent = 0;
  if (p != r.ptr) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, exponent);
  }
  d.point = exponent + 1;
  return d;
}

void append_exponent(std::string& out, int e) {
  if (e < 0) {
    out.push_back('-');
    e = -e;
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

}  // namespace

void append_float_json(std::string& out, double value) {
  const Digits d = shortest_digits(value);
  if (std::signbit(value)) out.push_back('-');
  const int length = d.length;
  const int kk = d.point;
  // Whole number: 1500.0 has the digits 15 and kk 4, so two zeros are added before ".0".
  if (length <= kk && kk <= 16) {
    out.append(d.digits, length);
    out.append(static_cast<size_t>(kk - length), '0');
    out.append(".0");
  } else if (0 < kk && kk <= 16) {
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, length - kk);
  } else if (-5 < kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d.digits, length);
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits + 1, length - 1);
    }
    out.push_back('e');
    // One digit stands before the point, hence kk - 1: 1.5e-7 has kk -6.
    append_exponent(out, kk - 1);
  }
}

std::string float_message_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const Digits d = shortest_digits(value);
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  const int length = d.length;
  const int kk = d.point;
  if (kk >= length) {
    out.append(d.digits, length);
    out.append(static_cast<size_t>(kk - length), '0');
    out.append(".0");
  } else if (kk > 0) {
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, length - kk);
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d.digits, length);
  }
  return out;
}

}  // namespace velka::json
