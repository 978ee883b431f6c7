/*
 * Entry points that run a TextReader over a complete JSON text. parse builds the whole value,
 * raw_member cuts out the text of one member, and parse_taking_bytes builds the value while
 * diverting plain byte arrays into a separate map. The last one uses read_object for the objects
 * it must look into, leaves other values to the general reader, and falls back to parse when its
 * own pass fails.
 */
#include "json/parse.hpp"

#include <optional>
#include <utility>

#include "json/text_reader.hpp"

namespace velka::json {

Result<Value> parse(std::string_view text) {
  TextReader in(text);
  Value value;
  // end() refuses anything but whitespace after the value; a failure of either step is read from
  // the same reader.
  if (!in.parse_value(value) || !in.end()) return fail(in.failure());
  return value;
}

// The result is a view into `text` and is usable as long as that text lives.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key) {
  TextReader reader(text);
  if (reader.peek_ws() != '{') return std::nullopt;
  reader.eat();
  std::optional<std::string_view> found;
  bool first = true;
  std::string_view name;
  while (reader.next_key(first, name) == TextReader::Next::kItem) {
    bool wanted = name == key;
    if (!reader.object_colon()) return std::nullopt;
    // Whitespace is passed first so that the slice starts at the value: for {"a": [1, 2]} the
    // member `a` gives "[1, 2]".
    reader.peek_ws();
    size_t start = reader.offset();
    if (!reader.ignore_value()) return std::nullopt;
    if (wanted) found = text.substr(start, reader.offset() - start);
  }
  return found;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// An array of byte values in their plain form at the start of `text`: the
// bytes and the length of the array's text. None for any other text, which
// the general reader then reads (and judges).
std::optional<std::pair<std::string, size_t>> plain_byte_array(std::string_view text) {
  size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  if (text.empty() || text[0] != '[') return std::nullopt;
  ++i;
  skip_space();
  std::string bytes;
  if (i < text.size() && text[i] == ']') return std::pair{std::move(bytes), i + 1};
  for (;;) {
    const size_t start = i;
    unsigned value = 0;
    // Stops after four digits, which is enough to see that a number is too long and keeps `value`
    // from overflowing.
    while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    // Accepts 0, 7 and 255; refuses 07, 256 and 1000. A sign gives zero digits, and a fraction or
    // exponent fails at the comma test below.
    if (digits == 0 || digits > 3 || (digits > 1 && text[start] == '0') || value > 255) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(value));
    skip_space();
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ']') return std::pair{std::move(bytes), i + 1};
    if (text[i] != ',') return std::nullopt;
    ++i;
    skip_space();
  }
}

// Reads an object as TextReader::parse_object does; `member` reads the
// value of each member (the reader stands after its colon).
template <class Member>
bool read_object(TextReader& in, Value& out, Member member) {
  // Anything but an object is left to the general reader, so its value or failure is the usual
  // one.
  if (in.peek_ws() != '{') return in.parse_value(out);
  if (!in.enter()) return false;
  in.eat();
  Object::Members members;
  bool first = true;
  for (;;) {
    std::string_view key;
    const TextReader::Next next = in.next_key(first, key);
    if (next == TextReader::Next::kEnd) break;
    if (next == TextReader::Next::kFailed) return false;
    std::string name(key);
    if (!in.object_colon()) return false;
    Value value;
    if (!member(name, value)) return false;
    members.emplace_back(std::move(name), std::move(value));
  }
  in.leave();
  if (!in.end_map()) return false;
  out = Value(Object::from_members(std::move(members)));
  return true;
}

}  // namespace

Result<Value> parse_taking_bytes(std::string_view text, std::string_view within,
                                 const std::function<bool(std::string_view)>& wanted,
                                 TakenBytes& taken) {
  taken.clear();
  TextReader in(text);
  // A repeated member keeps its last value, here as in the value.
  const auto argument = [&](const std::string& name, Value& value) {
    if (wanted(name)) {
      // plain_byte_array expects the bracket as the first character, so leading whitespace goes
      // first.
      in.peek_ws();
      if (auto bytes = plain_byte_array(in.rest())) {
        in.skip(bytes->second);
        taken[name] = std::move(bytes->first);
        value = Value(Array{});
        return true;
      }
      // An earlier member of the same name may have left bytes here: in {"a":[1],"a":"x"} the
      // string is the last value, and the bytes of [1] must go.
      taken.erase(name);
    }
    return in.parse_value(value);
  };
  const auto arguments = [&](Value& value) { return read_object(in, value, argument); };
  Value value;
  bool read = within.empty() ? arguments(value)
                             : read_object(in, value, [&](const std::string& name, Value& member) {
                                 if (name != within) return in.parse_value(member);
                                 // A repeated `within` object replaces the earlier one, and so do
                                 // its bytes.
                                 taken.clear();
                                 return arguments(member);
                               });
  if (!read || !in.end()) {
    // The general reader places the failure.
    taken.clear();
    // Reads again from the start, so the outcome is exactly that of parse.
    return parse(text);
  }
  return value;
}

}  // namespace velka::json
