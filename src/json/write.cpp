/*
 * Produces JSON text in two ways: to_text recurses over a finished Value, and TextWriter appends
 * piece by piece as its caller goes along. Both end in the same append functions, so a scalar
 * reads the same either way. TextWriter keeps a stack of item counts, whose height is the nesting
 * depth and whose top decides on commas. Each begin call needs its matching end call, and key()
 * must come directly before the member's value.
 */
#include "json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/float_text.hpp"

namespace velka::json {
namespace {

// 0: written unchanged; otherwise the escape letter, or 'u' for \u00xx.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  // All control characters get 'u' first; the assignments below then replace those that have a
  // short escape, so this loop has to stay ahead of them.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

void append_indent(std::string& out, size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

void write_compact(std::string& out, const Value& v);
void write_indented(std::string& out, const Value& v, size_t level);

void write_number(std::string& out, const Number& n) {
  switch (n.kind()) {
    case Number::Kind::kPosInt:
      // The dereference relies on the kind just tested: as_u64() holds a value for every kPosInt,
      // as as_i64() does for every kNegInt.
      append_u64(out, *n.as_u64());
      return;
    case Number::Kind::kNegInt:
      append_i64(out, *n.as_i64());
      return;
    case Number::Kind::kFloat:
      append_f64(out, n.as_f64());
      return;
  }
}

// Null, booleans, numbers and strings are laid out alike in both layouts.
bool write_scalar(std::string& out, const Value& v) {
  // Returns false with nothing appended for arrays and objects, so callers can go on to write the
  // brackets themselves.
  switch (v.type()) {
    case Type::kNull:
      out.append("null");
      return true;
    case Type::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return true;
    case Type::kNumber:
      write_number(out, v.as_number());
      return true;
    case Type::kString:
      append_string(out, v.as_string());
      return true;
    default:
      return false;
  }
}

void write_compact(std::string& out, const Value& v) {
  if (write_scalar(out, v)) return;
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Value& e : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_compact(out, e);
    }
    out.push_back(']');
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : v.as_object()) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, key);
    out.push_back(':');
    write_compact(out, member);
  }
  out.push_back('}');
}

void write_indented(std::string& out, const Value& v, size_t level) {
  if (write_scalar(out, v)) return;
  if (v.is_array()) {
    const Array& a = v.as_array();
    // Handled before any line break is written, so an empty array stays "[]" on one line.
    if (a.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const Value& e : a) {
      if (!first) out.push_back(',');
      first = false;
      // Content sits one level deeper than its brackets. For {"a":[1]} from level 0, "a" gets two
      // spaces, 1 gets four, ']' two and '}' none.
      append_indent(out, level + 1);
      write_indented(out, e, level + 1);
    }
    append_indent(out, level);
    out.push_back(']');
    return;
  }
  const Object& o = v.as_object();
  if (o.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : o) {
    if (!first) out.push_back(',');
    first = false;
    append_indent(out, level + 1);
    append_string(out, key);
    out.append(": ");
    write_indented(out, member, level + 1);
  }
  append_indent(out, level);
  out.push_back('}');
}

}  // namespace

std::string to_text(const Value& value, Layout layout) {
  std::string out;
  if (layout == Layout::kCompact) {
    write_compact(out, value);
  } else {
    write_indented(out, value, 0);
  }
  return out;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  // Start of the bytes not copied yet. Plain stretches are appended in one piece when an escape or
  // the end is reached: for a"b that is a, then \", then b.
  const char* run = p;
  for (; p != end; ++p) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise give a negative
    // index.
    const char esc = kEscape[static_cast<unsigned char>(*p)];
    if (esc == 0) continue;
    out.append(run, p);
    run = p + 1;
    if (esc == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(seq, 6);
    } else {
      const char seq[2] = {'\\', esc};
      out.append(seq, 2);
    }
  }
  // Copies what follows the last escape; this is empty if the text ended with one.
  out.append(run, end);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(out, text);
  return out;
}

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_float_json(out, value);
}

void append_u64(std::string& out, uint64_t value) {
  // The longest u64 has 20 digits, so to_chars cannot run out of room. It writes no terminator,
  // hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t value) {
  // The longest value, INT64_MIN, takes 20 characters with its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void TextWriter::newline_indent(size_t level) {
  append_indent(out_, level);
}

void TextWriter::before_value() {
  // key() has already counted this member and written its separator, so the value directly follows
  // the colon.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The old count is tested: the first item sees 0 and gets no comma, the second sees 1 and does.
  if (counts_.back()++ > 0) out_.push_back(',');
  if (layout_ == Layout::kIndented) newline_indent(counts_.size());
}

void TextWriter::key(std::string_view key) {
  // Reads the top of the stack, so an object must be open.
  if (counts_.back()++ > 0) out_.push_back(',');
  if (layout_ == Layout::kIndented) newline_indent(counts_.size());
  append_string(out_, key);
  out_.append(layout_ == Layout::kIndented ? ": " : ":");
  after_key_ = true;
}

void TextWriter::begin_object() {
  // Must run before the push, because the new object is itself an item of the enclosing level.
  before_value();
  out_.push_back('{');
  counts_.push_back(0);
}

void TextWriter::end_object() {
  // The count is taken before the pop, and the indentation after it, so the bracket lines up with
  // the level that holds the object. With no members the result is "{}".
  const uint32_t n = counts_.back();
  counts_.pop_back();
  if (n > 0 && layout_ == Layout::kIndented) newline_indent(counts_.size());
  out_.push_back('}');
}

void TextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  counts_.push_back(0);
}

void TextWriter::end_array() {
  const uint32_t n = counts_.back();
  counts_.pop_back();
  if (n > 0 && layout_ == Layout::kIndented) newline_indent(counts_.size());
  out_.push_back(']');
}

void TextWriter::null() {
  before_value();
  out_.append("null");
}

void TextWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void TextWriter::u64(uint64_t v) {
  before_value();
  append_u64(out_, v);
}

void TextWriter::i64(int64_t v) {
  before_value();
  append_i64(out_, v);
}

void TextWriter::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void TextWriter::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void TextWriter::value(const Value& v) {
  before_value();
  if (layout_ == Layout::kCompact) {
    write_compact(out_, v);
  } else {
    // The number of open brackets becomes the starting level, so nested lines continue the
    // indentation of the surrounding text.
    write_indented(out_, v, counts_.size());
  }
}

}  // namespace velka::json
