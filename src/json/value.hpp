#pragma once
// The parsed form of JSON. Objects hold each key once and keep their members
// ordered by key in byte order of the UTF-8 text, so text written from a value
// lists members in key order. Numbers keep integers apart from floats: a
// number written without fraction or exponent that fits i64 or u64 stays an
// integer; every other number is a float.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace velka::json {

class Value;
using Array = std::vector<Value>;

// The members of a JSON object in one vector, sorted by key (bytes compared as
// unsigned char, which is UTF-8 code-point order) and each key once. Lookups
// search by halves; adding a key in order appends, any other key moves the
// members after it. Its interface is the part of std::map the code uses, but
// an insertion invalidates iterators and references to members, and a member's
// key must not be changed through an iterator.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using Members = std::vector<value_type>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;
  using size_type = size_t;

  Object() = default;
  // A repeated key keeps its first value, as std::map's list constructor does.
  Object(std::initializer_list<value_type> members);
  // Members in any order; a repeated key keeps its last value.
  static Object from_members(Members members);

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const_iterator cbegin() const { return members_.begin(); }
  const_iterator cend() const { return members_.end(); }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  void clear() { members_.clear(); }
  void reserve(size_t n) { members_.reserve(n); }

  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The member's value; std::out_of_range when it is missing.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // The member's value, added as null when missing.
  Value& operator[](std::string_view key);

  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string key, V&& value);
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string key, Args&&... args);
  template <class V>
  std::pair<iterator, bool> emplace(std::string key, V&& value) {
    return try_emplace(std::move(key), std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type member);

  size_t erase(std::string_view key);
  iterator erase(const_iterator at) { return members_.erase(at); }

  bool operator==(const Object& other) const;

 private:
  // Where `key` stands or would stand, and whether it is there.
  std::pair<iterator, bool> place(std::string_view key);
  // Sorts the members by key and keeps the last of each repeated key.
  void settle();

  Members members_;
};

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// A JSON number: a non-negative integer (u64), a negative integer (i64) or a
// float (f64), like the reader produced it.
class Number {
 public:
  enum class Kind { kPosInt, kNegInt, kFloat };

  Number() = default;
  static Number from_u64(uint64_t v) { return Number(Kind::kPosInt, v, 0, 0); }
  static Number from_i64(int64_t v) {
    return v < 0 ? Number(Kind::kNegInt, 0, v, 0)
                 : Number(Kind::kPosInt, static_cast<uint64_t>(v), 0, 0);
  }
  static Number from_f64(double v) { return Number(Kind::kFloat, 0, 0, v); }

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ != Kind::kFloat; }
  bool is_float() const { return kind_ == Kind::kFloat; }
  // The value when it is an integer within the type's range.
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  // Every number as a double (integers converted).
  double as_f64() const;

  bool operator==(const Number& other) const;

 private:
  Number(Kind k, uint64_t u, int64_t i, double f) : kind_(k), u_(u), i_(i), f_(f) {}
  Kind kind_ = Kind::kPosInt;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double f_ = 0;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : data_(Number::from_i64(v)) {}
  Value(long v) : data_(Number::from_i64(v)) {}
  Value(long long v) : data_(Number::from_i64(v)) {}
  Value(unsigned v) : data_(Number::from_u64(v)) {}
  Value(unsigned long v) : data_(Number::from_u64(v)) {}
  Value(unsigned long long v) : data_(Number::from_u64(v)) {}
  Value(double v) : data_(Number::from_f64(v)) {}
  Value(Number n) : data_(n) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // An object from key/value pairs (a repeated key: the last wins).
  static Value object(std::initializer_list<std::pair<std::string, Value>> members);
  static Value array(std::initializer_list<Value> elements);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Accessors of the held alternative; calling the wrong one is a programming
  // error (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Checked conversions: nullopt when the value is not of that kind or range.
  std::optional<bool> get_bool() const;
  std::optional<int64_t> get_i64() const;
  std::optional<uint64_t> get_u64() const;
  std::optional<double> get_f64() const;
  const std::string* get_string() const;

  // The member of an object, or nullptr (also when this is no object).
  const Value* find(std::string_view key) const;
  // The member of an object, made null first when missing; a null value
  // becomes an empty object first.
  Value& operator[](std::string_view key);

  bool operator==(const Value& other) const = default;

 private:
  friend class TextReader;
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

inline std::pair<Object::iterator, bool> Object::place(std::string_view key) {
  // Keys set in order, as readers and writers of records and maps set them,
  // go to the end without a search.
  if (members_.empty() || std::string_view(members_.back().first) < key) {
    return {members_.end(), false};
  }
  auto it = lower_bound(key);
  return {it, it != members_.end() && it->first == key};
}

template <class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, V&& value) {
  auto [it, found] = place(key);
  if (found) {
    it->second = std::forward<V>(value);
    return {it, false};
  }
  return {members_.emplace(it, std::move(key), std::forward<V>(value)), true};
}

inline bool Object::contains(std::string_view key) const {
  return find(key) != end();
}

inline std::pair<Object::iterator, bool> Object::insert(value_type member) {
  return try_emplace(std::move(member.first), std::move(member.second));
}

template <class... Args>
std::pair<Object::iterator, bool> Object::try_emplace(std::string key, Args&&... args) {
  auto [it, found] = place(key);
  if (found) return {it, false};
  return {members_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                           std::forward_as_tuple(std::forward<Args>(args)...)),
          true};
}

}  // namespace velka::json
