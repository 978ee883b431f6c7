#pragma once
// JSON text writers: values and records are written compact (no whitespace)
// or indented (two spaces per level, ": " after keys), never with a line end
// after the last bracket. Strings escape only what JSON requires; floats use
// the shortest text that reads back as the same number.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace velka::json {

enum class Layout { kCompact, kIndented };

// The whole value as JSON text; objects list their members in key order.
std::string to_text(const Value& value, Layout layout = Layout::kCompact);

// Appends `text` as a JSON string: quotes, \" \\ \b \t \n \f \r, \u00xx for
// the other control characters; everything else (also "/" and non-ASCII
// UTF-8) unchanged.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Appends a float the way JSON text holds it: shortest round trip, ".0" on
// whole numbers, exponent form (1e16, 1.5e-7) for magnitudes from 1e16 up and
// below 1e-5, and null for NaN and the infinities.
void append_f64(std::string& out, double value);
void append_u64(std::string& out, uint64_t value);
void append_i64(std::string& out, int64_t value);

// Builds JSON text member by member, taking care of separators and, in the
// indented layout, of line breaks and indentation. Record writers use it; a
// caller calls key() before each member value of an object.
class TextWriter {
 public:
  explicit TextWriter(Layout layout = Layout::kCompact) : layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void string(std::string_view text);
  void value(const Value& v);

  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(size_t level);

  Layout layout_;
  std::string out_;
  // One entry per open array or object: how many items it holds so far.
  std::vector<uint32_t> counts_;
  bool after_key_ = false;
};

}  // namespace velka::json
