/*
 * Moves C++ fields to and from JSON through Codec objects that work on untyped addresses. Each
 * codec has four directions: read from text, read from a parsed Value, write text and build a
 * Value. Records, optionals, lists and maps hand each part to an inner codec, so one call at the
 * top walks the whole structure. Text reading reports failures through the shared TextReader,
 * where a message may first be stored without a position and is given one by an enclosing
 * container; Value reading returns its failure as a Result. A failed read can leave the target
 * partly filled.
 */
#include "json/record.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "json/messages.hpp"
#include "json/text_reader.hpp"

namespace velka::json {
namespace {

namespace sx = syntax;

// The "expected" halves of the failure messages, shared by the text and the Value readers so that
// both word a mismatch alike.
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectSeq = "a sequence";
constexpr std::string_view kExpectMap = "a map";
constexpr std::string_view kExpectUnit = "unit";
constexpr std::string_view kExpectVariant = "variant identifier";
constexpr std::string_view kExpectSingleKey = "map with a single key";
constexpr std::string_view kExpectFewer = "fewer elements in array";

// The value at the cursor after whitespace, failing at the end of the text.
bool peek_value(TextReader& in, int& c) {
  // A negative result stands for the end of the text.
  c = in.peek_ws();
  if (c < 0) return in.fail_peek(sx::kEofValue);
  return true;
}

// Reads a JSON number at the cursor for a numeric field; other input fails
// with the invalid-type error naming `expected`.
bool read_number_text(TextReader& in, std::string_view expected, Number& out) {
  int c;
  if (!peek_value(in, c)) return false;
  // The minus sign is consumed here, and `false` tells parse_number that the number is negative.
  if (c == '-') {
    in.eat();
    return in.parse_number(false, out);
  }
  if (c >= '0' && c <= '9') return in.parse_number(true, out);
  return in.fail_invalid_type(expected);
}

// `out` and `in` must point to a std::string. The codec cannot check this; the json_codec overload
// for the field's type makes the match, and the same holds for the other codecs.
class StringCodec final : public Codec {
 public:
  bool read_text(TextReader& in, void* out) const override {
    int c;
    if (!peek_value(in, c)) return false;
    if (c != '"') return in.fail_invalid_type(kExpectString);
    in.eat();
    std::string_view s;
    if (!in.parse_string(s)) return false;
    // The parsed text comes as a view, so it is copied into the field's own string.
    static_cast<std::string*>(out)->assign(s);
    return true;
  }
  Result<void> read_value(const Value& in, bool take, void* out) const override {
    if (!in.is_string()) return fail(invalid_type(describe(in), kExpectString));
    // With `take` the string is moved out of the input although it is passed as const. The caller
    // must own a Value that may be changed and must not rely on its contents afterwards.
    if (take) {
      *static_cast<std::string*>(out) = std::move(const_cast<Value&>(in).as_string());
    } else {
      *static_cast<std::string*>(out) = in.as_string();
    }
    return {};
  }
  void write_text(TextWriter& out, const void* in) const override {
    out.string(*static_cast<const std::string*>(in));
  }
  Value to_value(const void* in) const override {
    return Value(*static_cast<const std::string*>(in));
  }
};

class BoolCodec final : public Codec {
 public:
  bool read_text(TextReader& in, void* out) const override {
    int c;
    if (!peek_value(in, c)) return false;
    // The first letter decides the branch and is consumed; parse_ident then demands the rest of
    // the word, so "tru" fails as an identifier and not as a wrong type.
    if (c == 't') {
      in.eat();
      if (!in.parse_ident("rue")) return false;
      *static_cast<bool*>(out) = true;
      return true;
    }
    if (c == 'f') {
      in.eat();
      if (!in.parse_ident("alse")) return false;
      *static_cast<bool*>(out) = false;
      return true;
    }
    return in.fail_invalid_type(kExpectBool);
  }
  Result<void> read_value(const Value& in, bool, void* out) const override {
    if (!in.is_bool()) return fail(invalid_type(describe(in), kExpectBool));
    *static_cast<bool*>(out) = in.as_bool();
    return {};
  }
  void write_text(TextWriter& out, const void* in) const override {
    out.boolean(*static_cast<const bool*>(in));
  }
  Value to_value(const void* in) const override { return Value(*static_cast<const bool*>(in)); }
};

// The integer widths. A number is accepted when it is an integer within the
// width's range; a float fails with the invalid-type error, an integer out of
// range with the invalid-value error.
template <class I>
class IntegerCodec final : public Codec {
 public:
  // Keeps a view of the type name and no copy, so the name must outlive the codec; the codecs
  // below pass string literals.
  explicit IntegerCodec(std::string_view expected) : expected_(expected) {}

  bool read_text(TextReader& in, void* out) const override {
    Number n;
    if (!read_number_text(in, expected_, n)) return false;
    std::string message;
    // The number has been read completely by now, so the failure is reported from behind it. The
    // field is written only when the number fits.
    if (!convert(n, *static_cast<I*>(out), message)) return in.fail_here(message);
    return true;
  }
  Result<void> read_value(const Value& in, bool, void* out) const override {
    if (!in.is_number()) return fail(invalid_type(describe(in), expected_));
    std::string message;
    if (!convert(in.as_number(), *static_cast<I*>(out), message)) return fail(std::move(message));
    return {};
  }
  void write_text(TextWriter& out, const void* in) const override {
    const I v = *static_cast<const I*>(in);
    if constexpr (std::is_signed_v<I>) {
      out.i64(v);
    } else {
      out.u64(v);
    }
  }
  Value to_value(const void* in) const override {
    const I v = *static_cast<const I*>(in);
    if constexpr (std::is_signed_v<I>) {
      return Value(Number::from_i64(v));
    } else {
      return Value(Number::from_u64(v));
    }
  }

 private:
  // Sorts by how the number is held, then checks the range. On success `out` is set and `message`
  // stays as it was; on failure it is the other way round.
  bool convert(const Number& n, I& out, std::string& message) const {
    switch (n.kind()) {
      case Number::Kind::kPosInt: {
        const uint64_t u = *n.as_u64();
        // Compared as uint64_t, so the limit is not cut down to the narrower type: for uint8_t,
        // 255 passes and 300 gives "invalid value: integer `300`, expected u8".
        if (u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
          out = static_cast<I>(u);
          return true;
        }
        message = invalid_value(describe_u64(u), expected_);
        return false;
      }
      case Number::Kind::kNegInt: {
        const int64_t i = *n.as_i64();
        // No range check is needed because int64_t is the only signed width used in this file. A
        // narrower signed type would need one here.
        if constexpr (std::is_signed_v<I>) {
          out = static_cast<I>(i);
          return true;
        }
        message = invalid_value(describe_i64(i), expected_);
        return false;
      }
      case Number::Kind::kFloat:
        break;
    }
    // A float is refused even when it is whole: 5.0 gives "invalid type: floating point `5.0`,
    // expected u8".
    message = invalid_type(describe_f64(n.as_f64()), expected_);
    return false;
  }

  std::string_view expected_;
};

// Integers are accepted too and converted to double, so a field may be given as 3 or as 3.0.
class F64Codec final : public Codec {
 public:
  bool read_text(TextReader& in, void* out) const override {
    Number n;
    if (!read_number_text(in, "f64", n)) return false;
    *static_cast<double*>(out) = n.as_f64();
    return true;
  }
  Result<void> read_value(const Value& in, bool, void* out) const override {
    if (!in.is_number()) return fail(invalid_type(describe(in), "f64"));
    *static_cast<double*>(out) = in.as_number().as_f64();
    return {};
  }
  void write_text(TextWriter& out, const void* in) const override {
    out.f64(*static_cast<const double*>(in));
  }
  Value to_value(const void* in) const override {
    const double v = *static_cast<const double*>(in);
    // A value holds no NaN or infinity; those are written as null.
    if (!std::isfinite(v)) return Value();
    return Value(v);
  }
};

// Passes a Value through unchanged, for fields whose shape is not fixed. With `take` the whole
// subtree is moved out of the input instead of copied.
class AnyCodec final : public Codec {
 public:
  bool read_text(TextReader& in, void* out) const override {
    return in.parse_value(*static_cast<Value*>(out));
  }
  Result<void> read_value(const Value& in, bool take, void* out) const override {
    if (take) {
      *static_cast<Value*>(out) = std::move(const_cast<Value&>(in));
    } else {
      *static_cast<Value*>(out) = in;
    }
    return {};
  }
  void write_text(TextWriter& out, const void* in) const override {
    out.value(*static_cast<const Value*>(in));
  }
  Value to_value(const void* in) const override { return *static_cast<const Value*>(in); }
};

// Reads a variant name that follows the enum rules in JSON text: a string,
// or an object with the name as its only key and null as its value.
bool read_enum_text(TextReader& in, std::span<const std::string_view> texts, size_t& index) {
  // Sets `index` to the place of the name in `texts`; an unknown name becomes a failure at the
  // current position that lists the accepted ones.
  auto lookup = [&](std::string_view s) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == s) {
        index = i;
        return true;
      }
    }
    return in.fail_here(unknown_variant(s, texts));
  };
  const int c = in.peek_ws();
  if (c == '"') {
    in.eat();
    std::string_view s;
    return in.parse_string(s) && lookup(s);
  }
  // Neither a string nor an object. The end of the text gets its own message.
  if (c != '{') return in.fail_peek(c < 0 ? sx::kEofValue : sx::kExpectedValue);
  // enter() can refuse the object, so it is asked before the brace is consumed; the leave()
  // further down is its counterpart.
  if (!in.enter()) return false;
  in.eat();
  int k;
  if (!peek_value(in, k)) return false;
  if (k != '"') return in.fail_invalid_type(kExpectVariant);
  in.eat();
  std::string_view s;
  // The name is looked up before the colon is read, so an unknown variant is reported ahead of any
  // trouble with its value.
  if (!in.parse_string(s) || !lookup(s)) return false;
  if (!in.object_colon()) return false;
  int u;
  if (!peek_value(in, u)) return false;
  if (u != 'n') return in.fail_invalid_type(kExpectUnit);
  in.eat();
  if (!in.parse_ident("ull")) return false;
  in.leave();
  // Just the closing brace may follow the null. A comma and a second key fail here, which keeps
  // the object to a single key.
  const int e = in.peek_ws();
  if (e == '}') {
    in.eat();
    return true;
  }
  return in.fail_here(e < 0 ? sx::kEofObject : sx::kExpectedValue);
}

}  // namespace

// ---------------------------------------------------------------------------

const Codec& json_codec(const std::string*) {
  // The pointer parameter has no name and serves only to choose the overload by type. The codec is
  // built on the first call and lives until the program ends, so the reference may be kept; the
  // overloads below work the same way.
  static const StringCodec codec;
  return codec;
}
const Codec& json_codec(const bool*) {
  static const BoolCodec codec;
  return codec;
}
const Codec& json_codec(const uint8_t*) {
  // The name given here is the one that appears in failures, as in "expected u8".
  static const IntegerCodec<uint8_t> codec("u8");
  return codec;
}
const Codec& json_codec(const uint16_t*) {
  static const IntegerCodec<uint16_t> codec("u16");
  return codec;
}
const Codec& json_codec(const uint32_t*) {
  static const IntegerCodec<uint32_t> codec("u32");
  return codec;
}
const Codec& json_codec(const uint64_t*) {
  static const IntegerCodec<uint64_t> codec("u64");
  return codec;
}
const Codec& json_codec(const int64_t*) {
  static const IntegerCodec<int64_t> codec("i64");
  return codec;
}
const Codec& json_codec(const double*) {
  static const F64Codec codec;
  return codec;
}
const Codec& json_codec(const Value*) {
  static const AnyCodec codec;
  return codec;
}

// Reads a complete text: once the codec succeeds, end() also demands that nothing but whitespace
// is left.
Result<void> read_text_into(const Codec& codec, std::string_view text, void* out) {
  TextReader in(text);
  if (!codec.read_text(in, out) || !in.end()) return fail(in.failure());
  return {};
}

Result<void> read_value_into(const Codec& codec, const Value& in, bool take, void* out) {
  return codec.read_value(in, take, out);
}

std::string write_text_of(const Codec& codec, const void* in, Layout layout) {
  TextWriter out(layout);
  codec.write_text(out, in);
  return out.take();
}

// Lets a reader elsewhere refuse its input without knowing the position; the enclosing record,
// list or map supplies it when the failure passes through.
bool fail_in_text(TextReader& in, std::string message) {
  return in.fail_unplaced(std::move(message));
}

// Thrown and not returned as a Result, because it reports a mistake in the program's own
// declarations and not in its input.
[[noreturn]] void detail::declaration_error(std::string_view key, std::string_view problem) {
  throw std::logic_error("JSON field `" + std::string(key) + "`: " + std::string(problem));
}

// ---------------------------------------------------------------------------
// Records

RecordCodec::RecordCodec(std::string_view name, std::vector<FieldSpec> fields, UnknownKeys unknown)
    : expecting_("struct " + std::string(name)),
      fields_(std::move(fields)),
      refuse_unknown_(unknown == UnknownKeys::kRefuse) {
  // The readers mark the fields they have met as bits of one uint64_t, which is where the limit of
  // 64 comes from.
  if (fields_.size() > 64) detail::declaration_error(name, "a record holds at most 64 fields");
  // Used when a record arrives as an array: "struct P with 2 elements".
  array_expecting_ = expecting_ + " with " + std::to_string(fields_.size()) +
                     (fields_.size() == 1 ? " element" : " elements");
  for (const FieldSpec& f : fields_) {
    // find searches keys_, which holds just the fields before this one, so a match means a
    // repeated key. Filling keys_ in field order is also what lets an index from find be used on
    // fields_.
    if (find(f.key) >= 0) detail::declaration_error(f.key, "declared twice");
    keys_.push_back(f.key);
  }
}

// Gives the index of the field, or -1 for a key the record does not have.
int RecordCodec::find(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Deals with the fields whose bit in `seen` is clear: an optional one is set to absent, one with a
// default keeps what reset put there, and the first other one is returned as missing. With three
// fields and seen = 0b101, just the field at index 1 is looked at. A null result means that the
// record is complete.
const FieldSpec* RecordCodec::settle_missing(uint64_t seen, void* out) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if ((seen >> i) & 1) continue;
    const FieldSpec& f = fields_[i];
    switch (f.absence) {
      case Absence::kOptional:
        f.set_absent(f.get(out));
        break;
      case Absence::kDefault:
        break;
      default:
        return &f;
    }
  }
  return nullptr;
}

// Reads the members up to the closing brace, which it leaves to read_text. Members may come in any
// order, since each is matched by name.
bool RecordCodec::read_object_text(TextReader& in, void* out) const {
  uint64_t seen = 0;
  bool first = true;
  for (;;) {
    std::string_view key;
    const TextReader::Next next = in.next_key(first, key);
    if (next == TextReader::Next::kEnd) break;
    if (next == TextReader::Next::kFailed) return false;
    const int i = find(key);
    if (i < 0) {
      if (refuse_unknown_) return in.fail_unplaced(unknown_field(key, keys_));
      // The value of an unknown key must still be read past, or the next key could not be found.
      if (!in.object_colon() || !in.ignore_value()) return false;
      continue;
    }
    const FieldSpec& f = fields_[i];
    // Text input shows a repeated key, so it is refused here. In read_value there is no such test,
    // because a parsed object keeps one value for a key.
    if ((seen >> i) & 1) return in.fail_unplaced(duplicate_field(f.key));
    seen |= uint64_t{1} << i;
    if (!in.object_colon() || !f.codec().read_text(in, f.get(out))) return false;
  }
  // Checked after the last member, because before that a field could still follow.
  if (const FieldSpec* missing = settle_missing(seen, out)) {
    return in.fail_unplaced(missing_field(missing->key));
  }
  return true;
}

// Reads the fields by position, in the order of their declaration.
bool RecordCodec::read_array_text(TextReader& in, void* out) const {
  bool first = true;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const FieldSpec& f = fields_[i];
    const TextReader::Next next = in.next_element(first);
    if (next == TextReader::Next::kFailed) return false;
    if (next == TextReader::Next::kEnd) {
      // Only a field with a default may be left out of an array; an optional one must be there, as
      // null if need be. The loop goes on because a later field may be one that is required.
      if (f.absence == Absence::kDefault) continue;
      // `i` is the number of elements found: one element for a record of two required fields gives
      // "invalid length 1, expected struct P with 2 elements".
      return in.fail_unplaced(invalid_length(i, array_expecting_));
    }
    if (!f.codec().read_text(in, f.get(out))) return false;
  }
  return true;
}

bool RecordCodec::read_text(TextReader& in, void* out) const {
  int c;
  if (!peek_value(in, c)) return false;
  if (c != '{' && c != '[') return in.fail_invalid_type(expecting_);
  if (!in.enter()) return false;
  in.eat();
  // Comes after the type check, so input of a wrong type leaves the target untouched. Defaults
  // must be in place before the fields are read, as absent fields rely on them.
  reset(out);
  const bool object = c == '{';
  if (object ? read_object_text(in, out) : read_array_text(in, out)) {
    in.leave();
    // Surplus elements of an array are met here, since read_array_text stops after the last field.
    return object ? in.end_map() : in.end_seq();
  }
  // Failures such as an unknown or missing field carry no position yet. The innermost container
  // they pass through gives them one, and the outer ones then find them placed and leave them
  // alone.
  if (!in.failure_placed()) {
    in.skip_close_after_failure(object ? '}' : ']');
    in.place_failure();
  }
  return false;
}

// The counterpart of read_text for a parsed Value. It accepts the same two shapes, an object by
// name or an array by position, and stops at the first failure.
Result<void> RecordCodec::read_value(const Value& in, bool take, void* out) const {
  if (in.is_object()) {
    reset(out);
    uint64_t seen = 0;
    for (const auto& [key, member] : in.as_object()) {
      const int i = find(key);
      if (i < 0) {
        if (refuse_unknown_) return fail(unknown_field(key, keys_));
        continue;
      }
      // Same bit scheme as in read_object_text, so settle_missing serves both.
      seen |= uint64_t{1} << i;
      const FieldSpec& f = fields_[i];
      // With `take` the member is emptied into the field as it is read, so after a failure the
      // input may already have lost earlier members.
      if (auto r = f.codec().read_value(member, take, f.get(out)); !r) return r;
    }
    if (const FieldSpec* missing = settle_missing(seen, out)) {
      return fail(missing_field(missing->key));
    }
    return {};
  }
  if (in.is_array()) {
    reset(out);
    const Array& elements = in.as_array();
    for (size_t i = 0; i < fields_.size(); ++i) {
      const FieldSpec& f = fields_[i];
      if (i >= elements.size()) {
        if (f.absence == Absence::kDefault) continue;
        return fail(invalid_length(i, array_expecting_));
      }
      if (auto r = f.codec().read_value(elements[i], take, f.get(out)); !r) return r;
    }
    // Tested after the fields have been read, so a bad element is reported before a surplus one.
    // Three elements for two fields give "invalid length 3, expected fewer elements in array".
    if (elements.size() > fields_.size())
      return fail(invalid_length(elements.size(), kExpectFewer));
    return {};
  }
  return fail(invalid_type(describe(in), expecting_));
}

// Writes the fields in the order of their declaration and leaves none out; an absent optional
// appears as null through its own codec.
void RecordCodec::write_text(TextWriter& out, const void* in) const {
  out.begin_object();
  for (const FieldSpec& f : fields_) {
    out.key(f.key);
    f.codec().write_text(out, f.get(in));
  }
  out.end_object();
}

Value RecordCodec::to_value(const void* in) const {
  Object members;
  for (const FieldSpec& f : fields_)
    members.insert_or_assign(std::string(f.key), f.codec().to_value(f.get(in)));
  return Value(std::move(members));
}

// ---------------------------------------------------------------------------
// Enums

Result<size_t> read_unit_variant(const Value& in, std::span<const std::string_view> texts) {
  // Finds the index of a variant name, or fails with the list of the accepted names.
  auto lookup = [&](const std::string& s) -> Result<size_t> {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == s) return i;
    }
    return fail(unknown_variant(s, texts));
  };
  if (in.is_string()) return lookup(in.as_string());
  if (!in.is_object()) return fail(invalid_type(describe(in), kExpectVariant));
  const Object& members = in.as_object();
  // Checked before `begin()` is dereferenced, so an empty object is refused here as well as one
  // with two keys.
  if (members.size() != 1) return fail(invalid_value(kDescribeMap, kExpectSingleKey));
  const auto& [key, unit] = *members.begin();
  auto index = lookup(key);
  // An unknown name is reported ahead of a value that is not null.
  if (!index) return index;
  if (!unit.is_null()) return fail(invalid_type(describe(unit), kExpectUnit));
  return index;
}

// values_ and texts_ run in parallel: entry i of one belongs to entry i of the other. A value that
// is not listed gives an empty view.
std::string_view EnumCodec::text_of(int64_t value) const {
  for (size_t i = 0; i < values_.size(); ++i) {
    if (values_[i] == value) return texts_[i];
  }
  return {};
}

bool EnumCodec::read_text(TextReader& in, void* out) const {
  size_t index = 0;
  if (!read_enum_text(in, texts_, index)) return false;
  // The field is stored after the whole variant has been read, so a failure leaves the old value
  // in place.
  store(out, values_[index]);
  return true;
}

Result<void> EnumCodec::read_value(const Value& in, bool, void* out) const {
  auto index = read_unit_variant(in, texts_);
  if (!index) return fail(std::move(index.error()));
  store(out, values_[*index]);
  return {};
}

void EnumCodec::write_text(TextWriter& out, const void* in) const {
  out.string(text_of(load(in)));
}

Value EnumCodec::to_value(const void* in) const {
  return Value(text_of(load(in)));
}

// ---------------------------------------------------------------------------
// Adjacent tagging

AdjacentTagging::AdjacentTagging(std::string_view name, std::string_view tag_key,
                                 std::string_view content_key,
                                 std::vector<std::string_view> variants)
    : expecting_("adjacently tagged enum " + std::string(name)),
      tag_key_(tag_key),
      content_key_(content_key),
      variants_(std::move(variants)) {
  // The comparison is strict, so two equal keys are refused as well.
  if (!(tag_key_ < content_key_)) {
    detail::declaration_error(tag_key, "the tag key must sort before the content key");
  }
}

// Finds the variant from the tag, then hands its index and the content to `fn`, which knows the
// C++ type behind `ctx`. The input is an object with both keys, where other members are ignored,
// or an array of tag and content.
Result<void> AdjacentTagging::read_impl(const Value& in, ContentFn fn, void* ctx) const {
  if (in.is_object()) {
    const Value* tag = in.find(tag_key_);
    if (tag == nullptr) return fail(missing_field(tag_key_));
    // The tag is judged before the content is looked up, so an unknown variant is reported even
    // when the content is missing too.
    auto variant = read_unit_variant(*tag, variants_);
    if (!variant) return fail(std::move(variant.error()));
    const Value* content = in.find(content_key_);
    if (content == nullptr) return fail(missing_field(content_key_));
    return fn(ctx, *variant, *content);
  }
  if (in.is_array()) {
    const Array& elements = in.as_array();
    if (elements.empty()) return fail(invalid_length(0, expecting_));
    const Value& tag = elements[0];
    // In the array form the tag must be a plain string; the object form above also takes the
    // {"name": null} shape that read_unit_variant allows.
    if (!tag.is_string()) return fail(invalid_type(describe(tag), kExpectVariant));
    auto variant = read_unit_variant(tag, variants_);
    if (!variant) return fail(std::move(variant.error()));
    if (elements.size() < 2) return fail(invalid_length(1, expecting_));
    if (auto r = fn(ctx, *variant, elements[1]); !r) return r;
    // The length is tested last, so a failure inside the content is reported before surplus
    // elements.
    if (elements.size() > 2) return fail(invalid_length(elements.size(), kExpectFewer));
    return {};
  }
  return fail(invalid_type(describe(in), expecting_));
}

// ---------------------------------------------------------------------------
// Optional, list, map

namespace detail {

bool OptionalCodec::read_text(TextReader& in, void* out) const {
  // In JSON no value but null begins with n, so one character decides. Everything else, the end of
  // the text included, goes to the inner codec, which words the failure.
  if (in.peek_ws() == 'n') {
    in.eat();
    if (!in.parse_ident("ull")) return false;
    // Cleared once the whole word has been read; a broken "nul" leaves the target as it was.
    ops_.reset(out);
    return true;
  }
  return inner_().read_text(in, ops_.emplace(out));
}

Result<void> OptionalCodec::read_value(const Value& in, bool take, void* out) const {
  if (in.is_null()) {
    ops_.reset(out);
    return {};
  }
  // emplace supplies the address of the contained value, and the inner codec fills it in place
  // without a temporary.
  return inner_().read_value(in, take, ops_.emplace(out));
}

void OptionalCodec::write_text(TextWriter& out, const void* in) const {
  const void* v = ops_.get(in);
  // A null address stands for an absent value.
  if (v == nullptr) {
    out.null();
  } else {
    inner_().write_text(out, v);
  }
}

Value OptionalCodec::to_value(const void* in) const {
  const void* v = ops_.get(in);
  return v == nullptr ? Value() : inner_().to_value(v);
}

bool ListCodec::read_text(TextReader& in, void* out) const {
  int c;
  if (!peek_value(in, c)) return false;
  if (c != '[') return in.fail_invalid_type(kExpectSeq);
  if (!in.enter()) return false;
  in.eat();
  // Old elements are dropped once the input is known to be an array, so the list is replaced and
  // not extended.
  ops_.clear(out);
  const Codec& inner = inner_();
  bool first = true;
  for (;;) {
    const TextReader::Next next = in.next_element(first);
    if (next == TextReader::Next::kEnd) break;
    if (next == TextReader::Next::kFailed) return false;
    // The element is appended first and then read in place. Its address is used at once and not
    // kept, as a later append may move the elements. After a failure the unfinished element is
    // still in the list.
    if (!inner.read_text(in, ops_.append(out))) {
      // Same rule as in RecordCodec::read_text: a failure without a position gets one from the
      // innermost container.
      if (!in.failure_placed()) {
        in.skip_close_after_failure(']');
        in.place_failure();
      }
      return false;
    }
  }
  in.leave();
  return in.end_seq();
}

Result<void> ListCodec::read_value(const Value& in, bool take, void* out) const {
  if (!in.is_array()) return fail(invalid_type(describe(in), kExpectSeq));
  ops_.clear(out);
  // Fetched once, since each element uses the same codec.
  const Codec& inner = inner_();
  for (const Value& e : in.as_array()) {
    if (auto r = inner.read_value(e, take, ops_.append(out)); !r) return r;
  }
  return {};
}

void ListCodec::write_text(TextWriter& out, const void* in) const {
  const Codec& inner = inner_();
  out.begin_array();
  const size_t n = ops_.size(in);
  for (size_t i = 0; i < n; ++i) inner.write_text(out, ops_.at(in, i));
  out.end_array();
}

Value ListCodec::to_value(const void* in) const {
  const Codec& inner = inner_();
  Array elements;
  const size_t n = ops_.size(in);
  elements.reserve(n);
  for (size_t i = 0; i < n; ++i) elements.push_back(inner.to_value(ops_.at(in, i)));
  return Value(std::move(elements));
}

bool MapCodec::read_text(TextReader& in, void* out) const {
  int c;
  if (!peek_value(in, c)) return false;
  if (c != '{') return in.fail_invalid_type(kExpectMap);
  if (!in.enter()) return false;
  in.eat();
  ops_.clear(out);
  const Codec& inner = inner_();
  bool first = true;
  for (;;) {
    std::string_view key;
    const TextReader::Next next = in.next_key(first, key);
    if (next == TextReader::Next::kEnd) break;
    if (next == TextReader::Next::kFailed) return false;
    // The entry is made from the key before reading goes on, and the value is then read straight
    // into it. A failure in the value therefore leaves the key in the map.
    void* slot = ops_.slot(out, key);
    if (!in.object_colon()) return false;
    if (!inner.read_text(in, slot)) {
      if (!in.failure_placed()) {
        in.skip_close_after_failure('}');
        in.place_failure();
      }
      return false;
    }
  }
  in.leave();
  return in.end_map();
}

// Keys are taken as they are; unlike a record, a map has no unknown or missing ones.
Result<void> MapCodec::read_value(const Value& in, bool take, void* out) const {
  if (!in.is_object()) return fail(invalid_type(describe(in), kExpectMap));
  ops_.clear(out);
  const Codec& inner = inner_();
  for (const auto& [key, member] : in.as_object()) {
    if (auto r = inner.read_value(member, take, ops_.slot(out, key)); !r) return r;
  }
  return {};
}

void MapCodec::write_text(TextWriter& out, const void* in) const {
  // The callback for `each` captures nothing, so the writer and the inner codec travel through its
  // untyped first argument. ctx lives on the stack of this call, so `each` must be done with it
  // when it returns.
  struct Ctx {
    TextWriter* out;
    const Codec* inner;
  } ctx{&out, &inner_()};
  out.begin_object();
  ops_.each(
      in,
      [](void* p, std::string_view key, const void* v) {
        auto* c = static_cast<Ctx*>(p);
        c->out->key(key);
        c->inner->write_text(*c->out, v);
      },
      &ctx);
  out.end_object();
}

Value MapCodec::to_value(const void* in) const {
  // Same arrangement as in write_text, with an Object to collect the members in place of the
  // writer.
  struct Ctx {
    Object* members;
    const Codec* inner;
  };
  Object members;
  Ctx ctx{&members, &inner_()};
  ops_.each(
      in,
      [](void* p, std::string_view key, const void* v) {
        auto* c = static_cast<Ctx*>(p);
        c->members->insert_or_assign(std::string(key), c->inner->to_value(v));
      },
      &ctx);
  return Value(std::move(members));
}

}  // namespace detail

}  // namespace velka::json
