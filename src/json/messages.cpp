/*
 * Builds the failure sentences of the JSON readers. The describe functions turn the offending
 * input into a phrase, and the invalid_type, invalid_value and invalid_length functions join such
 * a phrase or a number with what was expected. Field and variant failures list the accepted names
 * through join_names. The functions share no state and add no position to the text.
 */
#include "json/messages.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "common/utf8.hpp"
#include "json/float_text.hpp"

namespace velka::json {
namespace {

// A run of code points with both ends included.
struct Range {
  uint32_t first;
  uint32_t last;
};

// The ranges must be sorted by `first` and must not overlap, because needs_unicode_escape finds
// them by binary search.
constexpr Range kDebugEscaped[] = {
#include "json/debug_escape_table.inc"
};

// upper_bound finds the first range that starts after `cp`, so the range before it is the one that
// could hold `cp`. With ranges 10-20 and 30-40, 25 lands on the second, steps back to the first
// and is refused by 25 <= 20.
bool needs_unicode_escape(uint32_t cp) {
  const Range* end = std::end(kDebugEscaped);
  const Range* it = std::upper_bound(std::begin(kDebugEscaped), end, cp,
                                     [](uint32_t c, const Range& r) { return c < r.first; });
  if (it == std::begin(kDebugEscaped)) return false;
  --it;
  return cp <= it->last;
}

// An empty list would give a bare "one of ", which is why unknown_field and unknown_variant handle
// that case before they call this.
std::string join_names(std::span<const std::string_view> names) {
  std::string out;
  auto tick = [&](std::string_view n) {
    out.push_back('`');
    out.append(n);
    out.push_back('`');
  };
  if (names.size() == 1) {
    tick(names[0]);
  } else if (names.size() == 2) {
    tick(names[0]);
    out.append(" or ");
    tick(names[1]);
  } else {
    out.append("one of ");
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out.append(", ");
      tick(names[i]);
    }
  }
  return out;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  // Room for the text and its quotes; escapes can make the result longer.
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // A malformed byte is quoted as one U+FFFD of its own.
    const Utf8Step step = decode_utf8(text, pos, Utf8Replacement::kPerByte);
    // Moved on before the switch, because its `continue` statements go straight to the next code
    // point.
    pos += step.length;
    const uint32_t cp = step.scalar;
    switch (cp) {
      case '\0':
        out.append("\\0");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(cp)) {
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out.append("\\u{");
      out.append(buf, r.ptr);
      out.push_back('}');
    } else if (cp == kReplacementCharacter) {
      // Also stands in for a malformed byte, which must not be copied.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_bool(bool b) {
  return b ? "boolean `true`" : "boolean `false`";
}

std::string describe_u64(uint64_t v) {
  // The largest value, 18446744073709551615, has 20 digits, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string out = "integer `";
  out.append(buf, r.ptr);
  out.push_back('`');
  return out;
}

std::string describe_i64(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string out = "integer `";
  out.append(buf, r.ptr);
  out.push_back('`');
  return out;
}

std::string describe_f64(double v) {
  // Whole numbers keep their ".0", so 8.0 reads differently from the integer 8.
  return "floating point `" + float_message_text(v) + "`";
}

std::string describe_string(std::string_view text) {
  return "string " + debug_quote(text);
}

std::string describe_number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::kPosInt:
      return describe_u64(*n.as_u64());
    case Number::Kind::kNegInt:
      return describe_i64(*n.as_i64());
    case Number::Kind::kFloat:
      break;
  }
  return describe_f64(n.as_f64());
}

// Arrays and objects are named by kind alone, while a string is quoted in full, whatever its
// length.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Type::kNull:
      return std::string(kDescribeNull);
    case Type::kBool:
      return describe_bool(value.as_bool());
    case Type::kNumber:
      return describe_number(value.as_number());
    case Type::kString:
      return describe_string(value.as_string());
    case Type::kArray:
      return std::string(kDescribeSeq);
    case Type::kObject:
      break;
  }
  return std::string(kDescribeMap);
}

std::string one_of(std::span<const std::string_view> names) {
  return join_names(names);
}

// `unexpected` is already described text: describe of 5 with "a string" gives "invalid type:
// integer `5`, expected a string".
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(unexpected);
  out.append(", expected ");
  out.append(expected);
  return out;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(unexpected);
  out.append(", expected ");
  out.append(expected);
  return out;
}

std::string invalid_length(size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out.append(std::to_string(length));
  out.append(", expected ");
  out.append(expected);
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out.append(key);
  out.push_back('`');
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out.append(key);
  out.push_back('`');
  return out;
}

// Key `c` against the fields `a` and `b` gives "unknown field `c`, expected `a` or `b`". The key
// is inserted as it is, without escapes.
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  std::string out = "unknown field `";
  out.append(key);
  if (fields.empty()) {
    out.append("`, there are no fields");
  } else {
    out.append("`, expected ");
    out.append(join_names(fields));
  }
  return out;
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `";
  out.append(text);
  if (variants.empty()) {
    out.append("`, there are no variants");
  } else {
    out.append("`, expected ");
    out.append(join_names(variants));
  }
  return out;
}

}  // namespace velka::json
