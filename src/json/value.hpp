#pragma once
// The parsed form of JSON. Objects hold each key once and keep their members
// ordered by key in byte order of the UTF-8 text, so text written from a value
// lists members in key order. Numbers keep integers apart from floats: a
// number written without fraction or exponent that fits i64 or u64 stays an
// integer; every other number is a float.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velka::json {

class Value;
using Array = std::vector<Value>;
// std::less<> on std::string compares bytes as unsigned char, which is UTF-8
// code-point order.
using Object = std::map<std::string, Value, std::less<>>;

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
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

}  // namespace velka::json
