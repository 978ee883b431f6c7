#pragma once
// Records: C++ types that have one JSON form, declared field by field.
//
// A record is a default-constructible struct plus a declaration: its name,
// its fields in declared order (JSON key, member, absence rule) and whether it
// refuses unknown keys. From the declaration the framework derives every
// reader and writer, so all records share one set of rules:
//
//   * object form {"key": value, ...} and array form [value, ...] (fields in
//     declared order) are both read, from JSON text and from a parsed value;
//   * absence rules: kRequired (a missing key fails with "missing field"),
//     kOptional (std::optional members only: a missing key or null gives
//     nullopt; the array form still needs the element), kDefault (a missing
//     key or missing trailing array element keeps the value that the
//     default-constructed record holds, so defaults are written as member
//     initialisers); null never asks for a default;
//   * unknown keys are skipped (the skipped text must still be well formed)
//     unless the record refuses them;
//   * writers put every field in declared order (text), or build an object
//     value (members in key order).
//
// The two readers agree except where the input kinds differ: the text reader
// reports the first fault in document order with " at line L column C", a
// repeated key as "duplicate field" (before its value is read), an overlong
// array form as "trailing characters"/"trailing comma" and an enum of the
// wrong JSON type as "expected value"; the value reader reports the first
// fault in key order without a position, an overlong array form as "invalid
// length N, expected fewer elements in array" and an enum of the wrong type
// as "invalid type: ..., expected variant identifier" (the command layer's
// wording for an enumeration's name of the wrong JSON type). Reading from
// text and from a value also serves records nested in lists, maps and other
// records, and lists or maps of records at the top (a file holding an array
// of records reads as a std::vector of them).
//
// Declaring a record (in the .cpp of its module; the header only declares
// `json_codec`, which the framework finds by argument-dependent lookup):
//
//   struct Server {
//     std::string id;
//     std::string profile_id = "default";      // the default of "profileId"
//     std::optional<std::string> note;
//     std::vector<std::string> args;
//     uint16_t port = 0;
//   };
//   const json::Codec& json_codec(const Server*);          // in the header
//
//   const json::Codec& json_codec(const Server*) {
//     static const json::Record<Server> record("Server", {
//         {"id", &Server::id},                               // required
//         {"profileId", &Server::profile_id, json::kDefault},
//         {"note", &Server::note},                           // optional
//         {"args", &Server::args, json::kDefault},
//         {"port", &Server::port},
//     });
//     return record;
//   }
//
//   Result<Server> s = json::from_text<Server>(text);   // files, stored texts
//   Result<Server> t = json::from_value<Server>(value); // command arguments
//   std::string out = json::to_text(server, json::Layout::kIndented);
//
// Unit enums are declared with json::Enum<E> and its variant texts; a field
// that needs its own logic takes a custom codec, usually json::Mapped (read
// as another kind, then checked or converted).
//
// Field value kinds and their C++ types: text std::string; boolean bool;
// integers uint8_t, uint16_t, uint32_t, uint64_t, int64_t; float double; list
// std::vector<X>; map std::map<std::string, X>; any JSON value
// json::Value; optional X std::optional<X>; records and enums that have a
// json_codec.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace velka::json {

class TextReader;

// How one C++ type is read from and written to JSON. The framework provides
// codecs for the value kinds, records and enums; a custom field implements
// one (or uses Mapped).
class Codec {
 public:
  virtual ~Codec() = default;
  // Reads the value at the cursor of `in` (whitespace not yet skipped) into
  // *out. On failure returns false and `in` holds the failure text.
  virtual bool read_text(TextReader& in, void* out) const = 0;
  // Reads `in` into *out. With `take` the caller has handed `in` over and
  // the codec may move its strings and values out.
  virtual Result<void> read_value(const Value& in, bool take, void* out) const = 0;
  virtual void write_text(TextWriter& out, const void* in) const = 0;
  virtual Value to_value(const void* in) const = 0;
};

// Codecs of the built-in kinds.
const Codec& json_codec(const std::string*);
const Codec& json_codec(const bool*);
const Codec& json_codec(const uint8_t*);
const Codec& json_codec(const uint16_t*);
const Codec& json_codec(const uint32_t*);
const Codec& json_codec(const uint64_t*);
const Codec& json_codec(const int64_t*);
const Codec& json_codec(const double*);
const Codec& json_codec(const Value*);
template <class X>
const Codec& json_codec(const std::optional<X>*);
template <class X>
const Codec& json_codec(const std::vector<X>*);
template <class X, class Compare>
const Codec& json_codec(const std::map<std::string, X, Compare>*);

template <class T>
const Codec& codec_for() {
  return json_codec(static_cast<const T*>(nullptr));
}

// ---------------------------------------------------------------------------
// Reading and writing whole documents.

Result<void> read_text_into(const Codec& codec, std::string_view text, void* out);
Result<void> read_value_into(const Codec& codec, const Value& in, bool take, void* out);
std::string write_text_of(const Codec& codec, const void* in, Layout layout);

// Reads one T from JSON text: only whitespace may stand around it. Failures
// end with " at line L column C".
template <class T>
Result<T> from_text(std::string_view text) {
  T out{};
  if (auto r = read_text_into(codec_for<T>(), text, &out); !r) return fail(std::move(r.error()));
  return out;
}

// Reads one T from a parsed value (failures carry no position). The rvalue
// form may move strings and values out of `value`; both give the same result.
template <class T>
Result<T> from_value(const Value& value) {
  T out{};
  if (auto r = read_value_into(codec_for<T>(), value, false, &out); !r) {
    return fail(std::move(r.error()));
  }
  return out;
}
template <class T>
Result<T> from_value(Value&& value) {
  T out{};
  if (auto r = read_value_into(codec_for<T>(), value, true, &out); !r) {
    return fail(std::move(r.error()));
  }
  return out;
}

template <class T>
std::string to_text(const T& record, Layout layout = Layout::kCompact) {
  return write_text_of(codec_for<T>(), &record, layout);
}

template <class T>
Value to_value(const T& record) {
  return codec_for<T>().to_value(&record);
}

// ---------------------------------------------------------------------------
// Records.

enum class Absence { kAuto, kRequired, kOptional, kDefault };
inline constexpr Absence kRequired = Absence::kRequired;
inline constexpr Absence kOptional = Absence::kOptional;
inline constexpr Absence kDefault = Absence::kDefault;

enum class UnknownKeys { kSkip, kRefuse };
inline constexpr UnknownKeys kRefuseUnknownKeys = UnknownKeys::kRefuse;

// One field of a record, type-erased: its member is reached through `access`.
struct FieldSpec {
  std::string_view key;
  const Codec& (*codec_fn)() = nullptr;
  const Codec* custom = nullptr;
  Absence absence = Absence::kRequired;
  void* (*access)(void* record, const unsigned char* member) = nullptr;
  void (*set_absent)(void* field) = nullptr;
  alignas(16) unsigned char member[16] = {};

  const Codec& codec() const { return custom != nullptr ? *custom : codec_fn(); }
  void* get(void* record) const { return access(record, member); }
  const void* get(const void* record) const { return access(const_cast<void*>(record), member); }
};

namespace detail {

template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

template <class T, class M>
void* access_member(void* record, const unsigned char* member) {
  M T::*mp;
  std::memcpy(&mp, member, sizeof mp);
  return &(static_cast<T*>(record)->*mp);
}

[[noreturn]] void declaration_error(std::string_view key, std::string_view problem);

}  // namespace detail

// A field declaration: {"key", &T::member}, optionally with an absence rule
// and/or a custom codec for the member's type.
template <class T>
struct Field {
  template <class M>
  Field(std::string_view key, M T::*member, Absence absence = Absence::kAuto) {
    init(key, member, absence, nullptr);
  }
  template <class M>
  Field(std::string_view key, M T::*member, const Codec& custom, Absence absence = Absence::kAuto) {
    init(key, member, absence, &custom);
  }

  FieldSpec spec;

 private:
  template <class M>
  void init(std::string_view key, M T::*member, Absence absence, const Codec* custom) {
    static_assert(sizeof member <= sizeof spec.member);
    constexpr bool optional = detail::IsOptional<M>::value;
    if (absence == Absence::kAuto) absence = optional ? Absence::kOptional : Absence::kRequired;
    if (absence == Absence::kOptional && !optional) {
      detail::declaration_error(key, "only a std::optional member can be optional");
    }
    spec.key = key;
    spec.codec_fn = &codec_for<M>;
    spec.custom = custom;
    spec.absence = absence;
    spec.access = &detail::access_member<T, M>;
    if constexpr (optional) spec.set_absent = [](void* p) { static_cast<M*>(p)->reset(); };
    std::memcpy(spec.member, &member, sizeof member);
  }
};

// The shared logic of all records (record.cpp).
class RecordCodec : public Codec {
 public:
  RecordCodec(std::string_view name, std::vector<FieldSpec> fields, UnknownKeys unknown);

  bool read_text(TextReader& in, void* out) const override;
  Result<void> read_value(const Value& in, bool take, void* out) const override;
  void write_text(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;

  // "struct Name", the expectation in failure texts.
  const std::string& expecting() const { return expecting_; }

 protected:
  // Sets *out to the default-constructed record.
  virtual void reset(void* out) const = 0;

 private:
  int find(std::string_view key) const;
  bool read_object_text(TextReader& in, void* out) const;
  bool read_array_text(TextReader& in, void* out) const;
  // The first field (in declared order) that the object did not give and
  // that has to be given, after settling the optional ones.
  const FieldSpec* settle_missing(uint64_t seen, void* out) const;

  std::string expecting_;
  std::string array_expecting_;
  std::vector<FieldSpec> fields_;
  std::vector<std::string_view> keys_;
  bool refuse_unknown_;
};

template <class T>
class Record final : public RecordCodec {
 public:
  Record(std::string_view name, std::initializer_list<Field<T>> fields,
         UnknownKeys unknown = UnknownKeys::kSkip)
      : RecordCodec(name, specs(fields), unknown) {}

 private:
  static std::vector<FieldSpec> specs(std::initializer_list<Field<T>> fields) {
    std::vector<FieldSpec> out;
    out.reserve(fields.size());
    for (const Field<T>& f : fields) out.push_back(f.spec);
    return out;
  }
  void reset(void* out) const override { *static_cast<T*>(out) = T{}; }
};

// ---------------------------------------------------------------------------
// Unit enums: a variant text as a JSON string, also accepted as an object
// whose only key is a variant text and whose value is null.

class EnumCodec : public Codec {
 public:
  EnumCodec(std::vector<std::string_view> texts, std::vector<int64_t> values)
      : texts_(std::move(texts)), values_(std::move(values)) {}

  bool read_text(TextReader& in, void* out) const override;
  Result<void> read_value(const Value& in, bool take, void* out) const override;
  void write_text(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;

  std::span<const std::string_view> texts() const { return texts_; }
  // The text of a variant value (empty for a value that is no variant).
  std::string_view text_of(int64_t value) const;

 protected:
  virtual void store(void* out, int64_t value) const = 0;
  virtual int64_t load(const void* in) const = 0;

 private:
  std::vector<std::string_view> texts_;
  std::vector<int64_t> values_;
};

template <class E>
class Enum final : public EnumCodec {
 public:
  Enum(std::initializer_list<std::pair<E, std::string_view>> variants)
      : EnumCodec(texts_of(variants), values_of(variants)) {}

  std::string_view text(E value) const { return text_of(static_cast<int64_t>(value)); }

 private:
  static std::vector<std::string_view> texts_of(
      std::initializer_list<std::pair<E, std::string_view>> variants) {
    std::vector<std::string_view> out;
    for (const auto& v : variants) out.push_back(v.second);
    return out;
  }
  static std::vector<int64_t> values_of(
      std::initializer_list<std::pair<E, std::string_view>> variants) {
    std::vector<int64_t> out;
    for (const auto& v : variants) out.push_back(static_cast<int64_t>(v.first));
    return out;
  }
  void store(void* out, int64_t value) const override {
    *static_cast<E*>(out) = static_cast<E>(value);
  }
  int64_t load(const void* in) const override {
    return static_cast<int64_t>(*static_cast<const E*>(in));
  }
};

// The variant text of an enum whose codec is a json::Enum.
template <class E>
std::string_view enum_text(E value) {
  return static_cast<const EnumCodec&>(codec_for<E>()).text_of(static_cast<int64_t>(value));
}

// Reads a unit variant from a value by the enum rules; gives its index in
// `texts`. Also serves tags that follow those rules.
Result<size_t> read_unit_variant(const Value& in, std::span<const std::string_view> texts);

// ---------------------------------------------------------------------------
// Custom fields.

// Fails the current read with `message`; the enclosing record, list or map
// adds the position, as for the framework's own type failures.
bool fail_in_text(TextReader& in, std::string message);

// A field of type M that is read as Base and then checked or converted by
// `read` (whose failure text becomes the reader's failure), and written by
// converting it back with `write`.
template <class M, class Base>
class Mapped final : public Codec {
 public:
  using ReadFn = Result<M> (*)(Base&&);
  using WriteFn = Base (*)(const M&);
  Mapped(ReadFn read, WriteFn write) : read_(read), write_(write) {}

  bool read_text(TextReader& in, void* out) const override {
    Base base{};
    if (!codec_for<Base>().read_text(in, &base)) return false;
    Result<M> r = read_(std::move(base));
    if (!r) return fail_in_text(in, std::move(r.error()));
    *static_cast<M*>(out) = std::move(*r);
    return true;
  }
  Result<void> read_value(const Value& in, bool take, void* out) const override {
    Base base{};
    if (auto r = codec_for<Base>().read_value(in, take, &base); !r) return r;
    Result<M> r = read_(std::move(base));
    if (!r) return fail(std::move(r.error()));
    *static_cast<M*>(out) = std::move(*r);
    return {};
  }
  void write_text(TextWriter& out, const void* in) const override {
    const Base base = write_(*static_cast<const M*>(in));
    codec_for<Base>().write_text(out, &base);
  }
  Value to_value(const void* in) const override {
    const Base base = write_(*static_cast<const M*>(in));
    return codec_for<Base>().to_value(&base);
  }

 private:
  ReadFn read_;
  WriteFn write_;
};

// ---------------------------------------------------------------------------
// Adjacently tagged enums: {"<tag>": variant text, "<content>": value} or
// [variant text, value], read from a parsed value. The tag follows the unit
// enum rules in the object form and must be a string in the array form;
// members other than the two are skipped. The content is read by the caller
// for the variant that the tag names.

class AdjacentTagging {
 public:
  // `name` gives the expectation "adjacently tagged enum <name>". The tag
  // key must sort before the content key (a parsed value then presents the
  // tag first).
  AdjacentTagging(std::string_view name, std::string_view tag_key, std::string_view content_key,
                  std::vector<std::string_view> variants);

  // Calls read_content(variant index, content value) once the tag is known.
  template <class F>
  Result<void> read(const Value& in, F&& read_content) const {
    return read_impl(
        in,
        [](void* ctx, size_t variant, const Value& content) -> Result<void> {
          return (*static_cast<std::remove_reference_t<F>*>(ctx))(variant, content);
        },
        &read_content);
  }

 private:
  using ContentFn = Result<void> (*)(void* ctx, size_t variant, const Value& content);
  Result<void> read_impl(const Value& in, ContentFn fn, void* ctx) const;

  std::string expecting_;
  std::string_view tag_key_;
  std::string_view content_key_;
  std::vector<std::string_view> variants_;
};

// ---------------------------------------------------------------------------
// Codecs of the generic kinds. Their templates only adapt the container; the
// logic lives in record.cpp.

namespace detail {

struct OptionalOps {
  void (*reset)(void* opt);
  void* (*emplace)(void* opt);
  const void* (*get)(const void* opt);
};

class OptionalCodec final : public Codec {
 public:
  OptionalCodec(const Codec& (*inner)(), OptionalOps ops) : inner_(inner), ops_(ops) {}
  bool read_text(TextReader& in, void* out) const override;
  Result<void> read_value(const Value& in, bool take, void* out) const override;
  void write_text(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;

 private:
  const Codec& (*inner_)();
  OptionalOps ops_;
};

struct ListOps {
  void (*clear)(void* list);
  void* (*append)(void* list);
  size_t (*size)(const void* list);
  const void* (*at)(const void* list, size_t i);
};

class ListCodec final : public Codec {
 public:
  ListCodec(const Codec& (*inner)(), ListOps ops) : inner_(inner), ops_(ops) {}
  bool read_text(TextReader& in, void* out) const override;
  Result<void> read_value(const Value& in, bool take, void* out) const override;
  void write_text(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;

 private:
  const Codec& (*inner_)();
  ListOps ops_;
};

struct MapOps {
  void (*clear)(void* map);
  void* (*slot)(void* map, std::string_view key);
  // Calls fn(ctx, key, value) for each entry in the map's order.
  void (*each)(const void* map, void (*fn)(void* ctx, std::string_view key, const void* value),
               void* ctx);
};

class MapCodec final : public Codec {
 public:
  MapCodec(const Codec& (*inner)(), MapOps ops) : inner_(inner), ops_(ops) {}
  bool read_text(TextReader& in, void* out) const override;
  Result<void> read_value(const Value& in, bool take, void* out) const override;
  void write_text(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;

 private:
  const Codec& (*inner_)();
  MapOps ops_;
};

}  // namespace detail

template <class X>
const Codec& json_codec(const std::optional<X>*) {
  static const detail::OptionalCodec codec(
      &codec_for<X>,
      detail::OptionalOps{
          [](void* o) { static_cast<std::optional<X>*>(o)->reset(); },
          [](void* o) -> void* { return &static_cast<std::optional<X>*>(o)->emplace(); },
          [](const void* o) -> const void* {
            const auto& opt = *static_cast<const std::optional<X>*>(o);
            return opt ? &*opt : nullptr;
          },
      });
  return codec;
}

template <class X>
const Codec& json_codec(const std::vector<X>*) {
  static const detail::ListCodec codec(
      &codec_for<X>,
      detail::ListOps{
          [](void* l) { static_cast<std::vector<X>*>(l)->clear(); },
          [](void* l) -> void* { return &static_cast<std::vector<X>*>(l)->emplace_back(); },
          [](const void* l) { return static_cast<const std::vector<X>*>(l)->size(); },
          [](const void* l, size_t i) -> const void* {
            return &(*static_cast<const std::vector<X>*>(l))[i];
          },
      });
  return codec;
}

template <class X, class Compare>
const Codec& json_codec(const std::map<std::string, X, Compare>*) {
  using M = std::map<std::string, X, Compare>;
  static const detail::MapCodec codec(
      &codec_for<X>,
      detail::MapOps{
          [](void* m) { static_cast<M*>(m)->clear(); },
          [](void* m, std::string_view key) -> void* {
            return &(*static_cast<M*>(m))[std::string(key)];
          },
          [](const void* m, void (*fn)(void*, std::string_view, const void*), void* ctx) {
            for (const auto& [k, v] : *static_cast<const M*>(m)) fn(ctx, k, &v);
          },
      });
  return codec;
}

}  // namespace velka::json
