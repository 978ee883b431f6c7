#pragma once
// A cursor over JSON text for the streaming readers: the value parser and the
// record readers share it. It follows RFC 8259 strictly and reports failures
// with the position " at line L column C" (line counted from 1, column in
// bytes since the last line feed).
//
// Failures are kept in the reader: every operation returns false on failure
// and the text is then available from failure(). Where a failure is placed
// matters because messages must match a widely used reference reader byte for
// byte: `fail_here` places it just after the consumed input, `fail_peek` at
// the next unread byte, and `fail_unplaced` leaves it to the enclosing read
// (a record, list or map) to place it with `place_failure()` when it ends.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace velka::json {

class TextReader {
 public:
  // Arrays and objects nested deeper than this fail ("recursion limit exceeded").
  static constexpr int kMaxDepth = 127;

  explicit TextReader(std::string_view text)
      : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

  // The next byte after whitespace (space, tab, line feed, carriage return),
  // or -1 at the end of the text.
  int peek_ws() {
    while (pos_ != end_) {
      const char c = *pos_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  int peek() const { return pos_ != end_ ? static_cast<unsigned char>(*pos_) : -1; }
  void eat() { ++pos_; }
  // How many bytes of the text have been consumed.
  size_t offset() const { return static_cast<size_t>(pos_ - begin_); }
  // The text not consumed yet.
  std::string_view rest() const { return {pos_, static_cast<size_t>(end_ - pos_)}; }
  // Moves over `count` bytes that were read by other means.
  void skip(size_t count) { pos_ += count; }

  // Failures; each returns false.
  bool fail_here(std::string_view message);
  bool fail_peek(std::string_view message);
  bool fail_unplaced(std::string message);
  // Gives an unplaced failure the current position.
  void place_failure();
  const std::string& failure() const { return failure_; }
  bool failure_placed() const { return placed_; }

  // Tokens. parse_string and ignore_string start after the opening quote;
  // the view from parse_string stays valid until the next string is read.
  bool parse_ident(std::string_view rest);
  bool parse_string(std::string_view& out);
  bool ignore_string();
  // Starts after a '-' (positive == false) or at the first digit.
  bool parse_number(bool positive, Number& out);

  // Scans one well-formed value without keeping it and without a nesting
  // limit (iterative).
  bool ignore_value();
  // Reads one value into `out` (members of objects: the last repeated key wins).
  bool parse_value(Value& out);

  // Nesting: enter() before consuming '[' or '{', leave() after its content.
  bool enter();
  void leave() { ++remaining_depth_; }

  // The pieces of arrays and objects. next_element and next_key return
  // kItem when an element or key follows (the key is then read into `key`),
  // kEnd before the closing bracket (not consumed) and kFailed on failure;
  // `first` must start true for each array or object.
  enum class Next { kItem, kEnd, kFailed };
  Next next_element(bool& first);
  Next next_key(bool& first, std::string_view& key);
  bool object_colon();
  // After the content: the closing bracket, or the failure for what stands
  // there instead ("trailing comma", "trailing characters", EOF).
  bool end_seq();
  bool end_map();
  // After a read inside an array (close ']') or object ('}') failed without a
  // position: moves over what end_seq or end_map would have consumed, so that
  // place_failure() then reports where the reference reader does.
  void skip_close_after_failure(char close);
  // After a whole document: only whitespace may follow.
  bool end();

  // Fails with "invalid type: <the input here>, expected <expected>": reads
  // the scalar at the cursor to describe it (a string or number is consumed);
  // a byte that starts no value fails with "expected value".
  bool fail_invalid_type(std::string_view expected);

 private:
  bool fail_at(const char* at, std::string_view message);
  bool parse_escape(std::string& out);
  bool ignore_escape();
  bool decode_hex(uint16_t& out);
  bool parse_long_number(bool positive, const char* start, Number& out);
  bool ignore_integer();
  // `slot` names where in the document's shape a value stands (see hints_).
  bool parse_value(Value& out, uint32_t slot);
  bool parse_array(Value& out, uint32_t slot);
  bool parse_object(Value& out, uint32_t slot);
  uint32_t& hint(uint32_t slot) { return hints_[(slot * 2654435761u) >> (32 - kHintBits)]; }

  const char* begin_;
  const char* pos_;
  const char* end_;
  int remaining_depth_ = kMaxDepth + 1;
  std::string scratch_;
  // The elements read so far of the arrays being read that outgrew the space
  // taken for them, innermost last. Such an array is made from its own part
  // once complete, so that its vector is sized once; the space is reused for
  // the rest of the text.
  std::vector<Value> elements_;
  // How many elements or members the arrays and objects at each place in the
  // document's shape had (a place is the path of member names and array
  // levels above it, hashed; next_hint says which size is kept). Documents
  // repeat their shape (events, messages, series), so an array or object
  // takes that much space when it opens: its vector then lies before its
  // content, in the order the text is written in, which is also the order a
  // writer reads it in.
  static constexpr int kHintBits = 8;
  std::array<uint32_t, size_t{1} << kHintBits> hints_{};
  // What an object takes at a place seen for the first time.
  static constexpr size_t kObjectStart = 8;
  std::string failure_;
  bool placed_ = false;
};

}  // namespace velka::json
