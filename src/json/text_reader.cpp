/*
 * Reads JSON text by moving the cursor pos_ forward through the bytes up to end_, and either
 * builds a Value tree, steps through arrays and objects for a caller, or passes over a value
 * without keeping it. parse_value picks a reader by the first byte, and parse_array and
 * parse_object call it back for their content. The methods share the scratch_ buffer for unescaped
 * strings, the elements_ stack and the remaining_depth_ counter. Errors go to failure_ and travel
 * up as false or Next::kFailed. The opening quote or minus sign must be eaten before a string or
 * number reader runs.
 */
#include "json/text_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <tuple>
#include <utility>

#include "common/utf8.hpp"
#include "json/messages.hpp"

namespace velka::json {
namespace {

namespace sx = syntax;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Bytes that end the plain run of a string: the quote, the backslash and the
// control characters.
constexpr std::array<bool, 256> make_string_stop() {
  // Bytes from 0x80 up stay false, so UTF-8 sequences count as plain here; parse_string checks
  // their validity afterwards.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStringStop = make_string_stop();

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of the word is a quote, a backslash or below 0x20.
inline bool word_has_stop(uint64_t w) {
  // Subtracting 1 sets the high bit of a zero byte, and `~v` drops bytes whose high bit was
  // already set. A borrow can mark a neighbour wrongly, but only when a lower byte is truly zero,
  // so the answer for the whole word is exact. XOR with a repeated character turns a match into
  // zero.
  auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  // For example 0x0A - 0x20 gives 0xEA, whose high bit is set, so a newline stops the scan. 0x41 -
  // 0x20 gives 0x21 and passes; 0xC3 gives 0xA3, but `~w` masks it because 0xC3 itself has the
  // high bit.
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return below_space || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

// Moves `p` over the plain bytes of a string; ORs every byte into `bits` so
// that the caller knows whether non-ASCII bytes were seen.
inline const char* scan_plain(const char* p, const char* end, uint64_t& bits) {
  // Eight bytes are tested at once. A word with a stop byte is not consumed: the byte loop below
  // walks it again to find the exact position, and also handles a tail shorter than eight bytes.
  // memcpy allows the load at any alignment.
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (word_has_stop(w)) break;
    bits |= w;
    p += 8;
  }
  while (p != end && !kStringStop[static_cast<unsigned char>(*p)]) {
    bits |= static_cast<unsigned char>(*p);
    ++p;
  }
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Builds the message with the position of `at`, which must lie between begin_ and end_. Lines are
// counted from the start on demand, so normal reading keeps no line counter. The column is the
// number of bytes, not characters, between the line start and `at`; directly after a newline it is
// 0. The false result lets callers write `return fail_at(...)`.
bool TextReader::fail_at(const char* at, std::string_view message) {
  size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p != at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  failure_.assign(message);
  failure_.append(" at line ");
  failure_.append(std::to_string(line));
  failure_.append(" column ");
  failure_.append(std::to_string(at - line_start));
  placed_ = true;
  return false;
}

// For errors found after the offending byte was consumed: pos_ is then one past it, which gives
// its column counted from 1.
bool TextReader::fail_here(std::string_view message) {
  return fail_at(pos_, message);
}

// For errors on a byte that was peeked but not consumed; adding one gives the same column as
// fail_here would after eating it. In `[1 2]` the `2` has offset 3 and is reported at column 4. At
// the end of input there is no byte to count.
bool TextReader::fail_peek(std::string_view message) {
  return fail_at(pos_ == end_ ? pos_ : pos_ + 1, message);
}

// Records a message whose position is not known yet; place_failure adds it later from wherever
// pos_ stands at that time.
bool TextReader::fail_unplaced(std::string message) {
  failure_ = std::move(message);
  placed_ = false;
  return false;
}

// A failure that already has a position is left as it is, so calling this again does not add a
// second one. The text is moved out first because fail_at rebuilds failure_ from its argument.
void TextReader::place_failure() {
  if (placed_) return;
  std::string message = std::move(failure_);
  fail_here(message);
}

// `rest` is the word without its first letter, which the caller has already eaten. The byte after
// the word is not examined: in `nullx` the `x` is left for whatever reads next.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == end_) return fail_here(sx::kEofValue);
    if (*pos_++ != expected) return fail_here(sx::kExpectedIdent);
  }
  return true;
}

bool TextReader::decode_hex(uint16_t& out) {
  // With fewer than four bytes left the cursor jumps to the end, so the error is placed at the end
  // of the input even if one of the remaining bytes is not a hex digit.
  if (end_ - pos_ < 4) {
    pos_ = end_;
    return fail_here(sx::kEofString);
  }
  uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(*pos_++);
    if (v < 0) return fail_here(sx::kInvalidEscape);
    // Each digit shifts the earlier ones up by four bits: `00e9` goes through 0, 0, 0xE and ends
    // as 0xE9. `out` is written only after four valid digits.
    n = static_cast<uint16_t>((n << 4) | v);
  }
  out = n;
  return true;
}

// Appends the character for one escape to `out`; the backslash has already been consumed.
bool TextReader::parse_escape(std::string& out) {
  if (pos_ == end_) return fail_here(sx::kEofString);
  const char c = *pos_++;
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_here(sx::kInvalidEscape);
  }
  uint16_t n1;
  if (!decode_hex(n1)) return false;
  // A low surrogate is valid only as the second half of a pair, so meeting one first is an error.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(sx::kLoneSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return true;
  }
  // A high surrogate must be followed by an escaped low surrogate.
  if (pos_ == end_) return fail_here(sx::kEofString);
  if (*pos_++ != '\\') return fail_here(sx::kUnexpectedEndOfHexEscape);
  if (pos_ == end_) return fail_here(sx::kEofString);
  if (*pos_++ != 'u') return fail_here(sx::kUnexpectedEndOfHexEscape);
  uint16_t n2;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(sx::kLoneSurrogate);
  append_utf8(out, 0x10000 + ((static_cast<uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)));
  return true;
}

// Reads up to and including the closing quote. Without escapes the result is a view of the input
// itself; with escapes it is a view of scratch_, which the next escaped string overwrites. Callers
// must therefore copy or finish with it before reading another string.
bool TextReader::parse_string(std::string_view& out) {
  const char* start = pos_;
  bool escaped = false;
  uint64_t bits = 0;
  for (;;) {
    pos_ = scan_plain(pos_, end_, bits);
    if (pos_ == end_) return fail_here(sx::kEofString);
    const char c = *pos_;
    if (c == '"') {
      if (escaped) {
        scratch_.append(start, pos_);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<size_t>(pos_ - start));
      }
      ++pos_;
      // Validation is skipped when no raw byte had its high bit set. The test works for both loops
      // of scan_plain, since bytes ORed one at a time land in the lowest byte, which kHighs covers
      // too.
      if ((bits & kHighs) != 0 && !is_valid_utf8(out)) return fail_here(sx::kInvalidCodePoint);
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      // Copies the plain run before the backslash; `start` is then set after the escape, so the
      // next run is appended without the escape's own text. `a\nb` is built as `a`, newline, `b`.
      scratch_.append(start, pos_);
      ++pos_;
      if (!parse_escape(scratch_)) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return fail_here(sx::kControlCharacter);
  }
}

bool TextReader::ignore_escape() {
  if (pos_ == end_) return fail_here(sx::kEofString);
  switch (*pos_++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      uint16_t ignored;
      return decode_hex(ignored);
    }
    default:
      return fail_here(sx::kInvalidEscape);
  }
}

bool TextReader::ignore_string() {
  uint64_t bits = 0;
  for (;;) {
    pos_ = scan_plain(pos_, end_, bits);
    if (pos_ == end_) return fail_here(sx::kEofString);
    const char c = *pos_;
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!ignore_escape()) return false;
      continue;
    }
    return fail_here(sx::kControlCharacter);
  }
}

// Reads a number from its first digit; the sign is passed in `positive`. Integers are accumulated
// exactly, and a fraction, an exponent or a value above UINT64_MAX hands the text to
// parse_long_number, which converts it again from `start`.
bool TextReader::parse_number(bool positive, Number& out) {
  const char* start = pos_;
  if (pos_ == end_) return fail_here(sx::kEofValue);
  const char first = *pos_++;
  uint64_t significand = 0;
  if (first == '0') {
    // A zero must stand alone in the integer part: `0` and `0.5` go on, `01` is refused.
    if (pos_ != end_ && is_digit(*pos_)) return fail_peek(sx::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (pos_ != end_ && is_digit(*pos_)) {
      const auto digit = static_cast<uint64_t>(*pos_ - '0');
      // Tests before multiplying, so the sum cannot wrap. With significand 1844674407370955161 a
      // next digit 5 still fits and gives UINT64_MAX, while a 6 lowers the bound to
      // 1844674407370955160 and takes the float path.
      if (significand > (UINT64_MAX - digit) / 10) {
        return parse_long_number(positive, start, out);
      }
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail_here(sx::kInvalidNumber);
  }
  if (pos_ != end_ && (*pos_ == '.' || *pos_ == 'e' || *pos_ == 'E')) {
    return parse_long_number(positive, start, out);
  }
  if (positive) {
    out = Number::from_u64(significand);
  } else if (significand == 0 || significand > (uint64_t{1} << 63)) {
    // "-0" and integers below the signed range are floats.
    out = Number::from_f64(-static_cast<double>(significand));
  } else {
    // Negating in unsigned arithmetic also covers 2^63, whose positive value does not fit in
    // int64_t; the result is then INT64_MIN.
    out = Number::from_i64(static_cast<int64_t>(0 - significand));
  }
  return true;
}

// The rest of a number that is a float: more integer digits, a fraction, an
// exponent. `start` is its first digit; the value is converted with correct
// rounding once the text is known to be well formed.
bool TextReader::parse_long_number(bool positive, const char* start, Number& out) {
  while (pos_ != end_ && is_digit(*pos_)) ++pos_;
  // Where the first non-zero digit stands relative to the decimal point;
  // decides between overflow and underflow when the conversion is out of range.
  int64_t magnitude = 0;
  // parse_number has refused leading zeros, so if the first digit is 0 the integer part is just
  // that zero, and a non-zero digit can only come from the fraction.
  bool nonzero = *start != '0';
  if (nonzero) magnitude = pos_ - start;
  if (pos_ != end_ && *pos_ == '.') {
    ++pos_;
    const char* fraction = pos_;
    while (pos_ != end_ && is_digit(*pos_)) {
      if (!nonzero && *pos_ != '0') {
        nonzero = true;
        // Counts the zeros after the point, as a negative number: `0.05` gives -1, whereas `123.4`
        // keeps the 3 set from its integer digits.
        magnitude = -(pos_ - fraction);
      }
      ++pos_;
    }
    if (pos_ == fraction) {
      return fail_peek(pos_ == end_ ? sx::kEofValue : sx::kInvalidNumber);
    }
  }
  int64_t exponent = 0;
  if (pos_ != end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    ++pos_;
    bool positive_exp = true;
    if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-')) positive_exp = *pos_++ == '+';
    if (pos_ == end_) return fail_here(sx::kEofValue);
    const char c = *pos_++;
    if (!is_digit(c)) return fail_here(sx::kInvalidNumber);
    int32_t exp = c - '0';
    while (pos_ != end_ && is_digit(*pos_)) {
      const int32_t digit = *pos_++ - '0';
      if (exp > (INT32_MAX - digit) / 10) {
        // An exponent too large for int32_t is decided without conversion: a non-zero number with
        // a positive exponent is out of range, while a zero or a negative exponent gives zero with
        // its sign kept. The remaining digits are still consumed.
        if (nonzero && positive_exp) return fail_here(sx::kNumberOutOfRange);
        while (pos_ != end_ && is_digit(*pos_)) ++pos_;
        out = Number::from_f64(positive ? 0.0 : -0.0);
        return true;
      }
      exp = exp * 10 + digit;
    }
    exponent = positive_exp ? exp : -static_cast<int64_t>(exp);
  }
  double value = 0;
  const auto r = std::from_chars(start, pos_, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code, so the estimated size tells
    // them apart. `1e400` has 1 + 400 = 401 and fails; `0.001e-400` has -2 - 400 = -402 and
    // becomes zero.
    if (nonzero && magnitude + exponent > 0) return fail_here(sx::kNumberOutOfRange);
    value = 0;
  } else if (r.ec != std::errc() || r.ptr != pos_) {
    return fail_here(sx::kInvalidNumber);
  }
  out = Number::from_f64(positive ? value : -value);
  return true;
}

// Checks the grammar of a number from its first digit, fraction and exponent included, without
// computing it. Range is not tested, so `1e999` passes here. The '\0' used at the end of input is
// not a digit and leads to the invalid number error.
bool TextReader::ignore_integer() {
  const char c = pos_ != end_ ? *pos_++ : '\0';
  if (c == '0') {
    if (pos_ != end_ && is_digit(*pos_)) return fail_peek(sx::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (pos_ != end_ && is_digit(*pos_)) ++pos_;
  } else {
    return fail_here(sx::kInvalidNumber);
  }
  if (pos_ != end_ && *pos_ == '.') {
    ++pos_;
    const char* fraction = pos_;
    while (pos_ != end_ && is_digit(*pos_)) ++pos_;
    if (pos_ == fraction) return fail_peek(sx::kInvalidNumber);
  }
  if (pos_ != end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    ++pos_;
    if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
    const char d = pos_ != end_ ? *pos_++ : '\0';
    if (!is_digit(d)) return fail_here(sx::kInvalidNumber);
    while (pos_ != end_ && is_digit(*pos_)) ++pos_;
  }
  return true;
}

// Skips one value of any kind with a loop instead of recursion. Nesting is held as bracket
// characters in `outer` and `enclosing`, so it uses neither the call stack nor remaining_depth_.
// Each round passes over a scalar or opens a container, then closes whatever ends there and stops
// before the next value.
bool TextReader::ignore_value() {
  // Open arrays and objects outside the current one, innermost last.
  std::string outer;
  char enclosing = 0;
  for (;;) {
    const int c = peek_ws();
    char frame = 0;
    switch (c) {
      case -1:
        return fail_peek(sx::kEofValue);
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!ignore_integer()) return false;
        break;
      case '"':
        eat();
        if (!ignore_string()) return false;
        break;
      case '[':
      case '{':
        if (enclosing != 0) outer.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (c >= '0' && c <= '9') {
          if (!ignore_integer()) return false;
          break;
        }
        return fail_peek(sx::kExpectedValue);
    }

    bool accept_comma;
    // A container that has just been opened may close at once but must not begin with a comma;
    // after a finished value a comma is allowed.
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!outer.empty()) {
      frame = outer.back();
      outer.pop_back();
      accept_comma = true;
    } else {
      return true;
    }

    for (;;) {
      const int d = peek_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if (!((d == ']' && frame == '[') || (d == '}' && frame == '{'))) {
        if (d < 0) return fail_peek(frame == '[' ? sx::kEofList : sx::kEofObject);
        if (accept_comma) {
          return fail_peek(frame == '[' ? sx::kExpectedListCommaOrEnd
                                        : sx::kExpectedObjectCommaOrEnd);
        }
        break;
      }
      eat();
      // Closes one level per turn, so `]}]` is handled in one run of this loop. An empty `outer`
      // means that the outermost container has just closed and the whole value is done; otherwise
      // the parent becomes the current frame.
      if (outer.empty()) return true;
      frame = outer.back();
      outer.pop_back();
      accept_comma = true;
    }

    // An object needs its key and colon consumed here, because the next round of the outer loop
    // expects to stand at a value.
    if (frame == '{') {
      int d = peek_ws();
      if (d != '"') return fail_peek(d < 0 ? sx::kEofObject : sx::kKeyMustBeString);
      eat();
      if (!ignore_string()) return false;
      d = peek_ws();
      if (d != ':') return fail_peek(d < 0 ? sx::kEofObject : sx::kExpectedColon);
      eat();
    }
    enclosing = frame;
  }
}

bool TextReader::enter() {
  // The counter is decremented before the test, so reaching zero is already too deep: starting at
  // 3, two nested levels are accepted and the third fails.
  if (--remaining_depth_ == 0) return fail_peek(sx::kRecursionLimit);
  return true;
}

// Moves to the next element and leaves pos_ on its first byte. `first` must start as true and be
// kept between calls, as it decides whether a comma is required. The closing bracket is not eaten;
// end_seq does that.
TextReader::Next TextReader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return Next::kEnd;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) {
      fail_peek(sx::kExpectedListCommaOrEnd);
      return Next::kFailed;
    }
    first = false;
  } else {
    fail_peek(sx::kEofList);
    return Next::kFailed;
  }
  // A bracket here can only follow a comma, since one without a comma returned kEnd above.
  if (c == ']') {
    fail_peek(sx::kTrailingComma);
    return Next::kFailed;
  }
  if (c < 0) {
    fail_peek(sx::kEofValue);
    return Next::kFailed;
  }
  return Next::kItem;
}

// Works like next_element, but also reads the key. `key` may view scratch_, so it must be copied
// before the value is read; object_colon has to be called in between. The closing brace is left
// for end_map.
TextReader::Next TextReader::next_key(bool& first, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') return Next::kEnd;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) {
      fail_peek(sx::kExpectedObjectCommaOrEnd);
      return Next::kFailed;
    }
    first = false;
  } else {
    fail_peek(sx::kEofObject);
    return Next::kFailed;
  }
  if (c == '"') {
    eat();
    return parse_string(key) ? Next::kItem : Next::kFailed;
  }
  if (c == '}') {
    fail_peek(sx::kTrailingComma);
  } else if (c < 0) {
    fail_peek(sx::kEofValue);
  } else {
    fail_peek(sx::kKeyMustBeString);
  }
  return Next::kFailed;
}

bool TextReader::object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? sx::kEofObject : sx::kExpectedColon);
}

// Eats the closing bracket, also for callers that stop before the array is exhausted. After a
// comma it looks one byte further to tell `1,]` from an extra element.
bool TextReader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_peek(peek_ws() == ']' ? sx::kTrailingComma : sx::kTrailingCharacters);
  }
  return fail_peek(c < 0 ? sx::kEofList : sx::kTrailingCharacters);
}

bool TextReader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(sx::kTrailingComma);
  return fail_peek(c < 0 ? sx::kEofObject : sx::kTrailingCharacters);
}

// Moves the cursor past the closing bracket without touching the failure already recorded. The
// position matters because place_failure takes it from pos_. As in end_seq, a comma is stepped
// over for an array but not for an object.
void TextReader::skip_close_after_failure(char close) {
  const int c = peek_ws();
  if (c == close) {
    eat();
  } else if (c == ',' && close == ']') {
    eat();
    peek_ws();
  }
}

// Only whitespace may follow the document.
bool TextReader::end() {
  if (peek_ws() >= 0) return fail_peek(sx::kTrailingCharacters);
  return true;
}

// Reports that the value at the cursor has the wrong type, and returns false on every path.
// Scalars are read so that the message can describe them, and a malformed one reports its own
// syntax error instead. Arrays and objects are named without being consumed. The caller must have
// skipped whitespace, since peek is used here.
bool TextReader::fail_invalid_type(std::string_view expected) {
  std::string unexpected;
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      unexpected = kDescribeNull;
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      unexpected = describe_bool(true);
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      unexpected = describe_bool(false);
      break;
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      unexpected = describe_string(s);
      break;
    }
    case '[':
      unexpected = kDescribeSeq;
      break;
    case '{':
      unexpected = kDescribeMap;
      break;
    default: {
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (c == '-') eat();
        Number n;
        if (!parse_number(c != '-', n)) return false;
        unexpected = describe_number(n);
        break;
      }
      return fail_peek(sx::kExpectedValue);
    }
  }
  return fail_here(invalid_type(unexpected, expected));
}

namespace {

// The place of an array's elements and of an object's members below the
// place of their array or object.
constexpr uint32_t kElementPlace = 0x5b;
// Guesses up to this many elements or members are kept once seen.
constexpr uint32_t kSmallGuess = 8;

// Mixes the parent's place with an FNV-1a hash of the key, so the same member of similar objects
// comes back to the same hint. Places that collide share a hint, which changes only how much space
// is reserved, not the parsed result.
uint32_t member_place(uint32_t slot, std::string_view key) {
  uint32_t h = 2166136261u;
  for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return (slot * 31u) ^ h;
}

// Elements of one array share a place, so the size learned from one nested array serves its
// siblings.
uint32_t element_place(uint32_t slot) {
  return (slot * 31u) ^ kElementPlace;
}

// Space taken by a guess and left unused is given back when it is more than
// the content itself (and more than a few entries).
template <class Vector>
void fit_after_guess(Vector& v) {
  // For size 5 the limit is 13 unused entries: a capacity of 20 leaves 15 and is shrunk, a
  // capacity of 16 leaves 11 and is kept.
  if (v.capacity() - v.size() > v.size() + 8) v.shrink_to_fit();
}

// A hint is 0 for a place not seen yet, else the guess plus one.
size_t guess_of(uint32_t hint, size_t unseen) {
  return hint == 0 ? unseen : hint - 1;
}

// The hint at a place after an array or object of `size` there: the largest
// size seen there, so that sizes that vary a little (0 to 3 attachments) are
// all covered; a large guess fades by a quarter with each smaller size.
uint32_t next_hint(uint32_t hint, size_t size) {
  auto guess = static_cast<uint32_t>(guess_of(hint, 0));
  if (guess > kSmallGuess) guess -= guess / 4;
  // A guess of 12 followed by size 3 fades to 9 and is stored as 10. The size is capped at
  // UINT32_MAX - 1 so that adding one cannot wrap to 0, which would mean an unseen place.
  return std::max(guess, static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX - 1))) + 1;
}

}  // namespace

bool TextReader::parse_array(Value& out, uint32_t slot) {
  if (!enter()) return false;
  eat();
  const uint32_t inner = element_place(slot);
  // This reference is held while nested values are read, and those call hint too, so hint must
  // return storage that does not move.
  uint32_t& place_hint = hint(slot);
  Array& array = out.data_.emplace<Array>();
  array.reserve(guess_of(place_hint, 0));
  bool first = true;
  // Elements go straight into the array while they fit the space taken for
  // it; a longer array gathers all its elements on the stack.
  bool outgrown = false;
  for (;;) {
    const Next n = next_element(first);
    if (n == Next::kEnd) break;
    if (n == Next::kFailed) return false;
    // Stopping at full capacity means emplace_back never reallocates here. The element has been
    // announced by next_element but not read, which is why the second loop starts with next_read
    // set.
    if (array.size() == array.capacity()) {
      outgrown = true;
      break;
    }
    if (!parse_value(array.emplace_back(), inner)) return false;
  }
  if (outgrown) {
    // elements_ is shared with the arrays around this one, whose elements lie below `base`; this
    // array owns what is above it.
    const size_t base = elements_.size();
    elements_.insert(elements_.end(), std::make_move_iterator(array.begin()),
                     std::make_move_iterator(array.end()));
    Array().swap(array);
    // next_element has already stepped to the first element that did not fit.
    for (bool next_read = true;; next_read = false) {
      if (!next_read) {
        const Next n = next_element(first);
        if (n == Next::kEnd) break;
        if (n == Next::kFailed) return false;
      }
      const int c = peek();
      // A nested array may push onto elements_ and reallocate it, leaving a reference into it
      // dangling, so containers are read into a local first. Scalars do not touch the stack and
      // can be read in place.
      if (c == '[' || c == '{') {
        // Read beside the stack, which reading its content may move.
        Value element;
        if (!parse_value(element, inner)) return false;
        elements_.push_back(std::move(element));
      } else {
        if (!parse_value(elements_.emplace_back(), inner)) return false;
      }
    }
    // Moves this array's part out and cuts the stack back to `base`. With two outer elements and
    // five of its own, entries 2 to 6 are moved and the size returns to 2.
    const auto from = elements_.begin() + static_cast<ptrdiff_t>(base);
    array.assign(std::make_move_iterator(from), std::make_move_iterator(elements_.end()));
    elements_.erase(from, elements_.end());
  } else {
    fit_after_guess(array);
  }
  leave();
  if (!end_seq()) return false;
  place_hint = next_hint(place_hint, array.size());
  return true;
}

bool TextReader::parse_object(Value& out, uint32_t slot) {
  if (!enter()) return false;
  eat();
  // The members' vector is taken before their content is read, so that a
  // parsed document lies in memory in the order it is written in.
  uint32_t& place_hint = hint(slot);
  // Members are collected in a local vector, so `out` keeps its old content if reading fails.
  // Nested values do not touch this vector, which keeps members.back() valid while its value is
  // read.
  Object::Members members;
  members.reserve(guess_of(place_hint, kObjectStart));
  bool first = true;
  for (;;) {
    std::string_view key;
    const Next n = next_key(first, key);
    if (n == Next::kEnd) break;
    if (n == Next::kFailed) return false;
    // The key is kept before the value is read (which reuses the scratch).
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple());
    if (!object_colon()) return false;
    const int c = peek_ws();
    // The key is hashed only for containers; parse_value does not use the place for scalars, so 0
    // will do.
    const uint32_t inner = c == '[' || c == '{' ? member_place(slot, members.back().first) : 0;
    if (!parse_value(members.back().second, inner)) return false;
  }
  leave();
  if (!end_map()) return false;
  fit_after_guess(members);
  // The size must be read before the vector is moved into the Object below.
  place_hint = next_hint(place_hint, members.size());
  // Keys mostly arrive in order; others are sorted, and a repeated key keeps
  // its last value.
  out.data_.emplace<Object>(Object::from_members(std::move(members)));
  return true;
}

bool TextReader::parse_value(Value& out) {
  return parse_value(out, 0);
}

// Reads one value and stores it in `out`. Recursion goes through parse_array and parse_object,
// whose enter call bounds the depth. `slot` is the place whose size hint they use, with 0 for the
// root.
bool TextReader::parse_value(Value& out, uint32_t slot) {
  const int c = peek_ws();
  switch (c) {
    case -1:
      return fail_peek(sx::kEofValue);
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      out.data_.emplace<std::monostate>();
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      out.data_.emplace<bool>(true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      out.data_.emplace<bool>(false);
      return true;
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      // The view may point into scratch_ or the input, so the text is copied into a string that
      // the value owns.
      out.data_.emplace<std::string>(s);
      return true;
    }
    case '[':
      return parse_array(out, slot);
    case '{':
      return parse_object(out, slot);
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    if (c == '-') eat();
    Number n;
    if (!parse_number(c != '-', n)) return false;
    out.data_.emplace<Number>(n);
    return true;
  }
  return fail_peek(sx::kExpectedValue);
}

}  // namespace velka::json
