#include "json/value.hpp"

namespace velka::json {

std::optional<int64_t> Number::as_i64() const {
  switch (kind_) {
    case Kind::kPosInt:
      if (u_ <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u_);
      return std::nullopt;
    case Kind::kNegInt:
      return i_;
    case Kind::kFloat:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> Number::as_u64() const {
  if (kind_ == Kind::kPosInt) return u_;
  return std::nullopt;
}

double Number::as_f64() const {
  switch (kind_) {
    case Kind::kPosInt:
      return static_cast<double>(u_);
    case Kind::kNegInt:
      return static_cast<double>(i_);
    case Kind::kFloat:
      return f_;
  }
  return f_;
}

bool Number::operator==(const Number& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::kPosInt:
      return u_ == other.u_;
    case Kind::kNegInt:
      return i_ == other.i_;
    case Kind::kFloat:
      return f_ == other.f_;
  }
  return false;
}

Value Value::object(std::initializer_list<std::pair<std::string, Value>> members) {
  Object o;
  for (const auto& [key, value] : members) o.insert_or_assign(key, value);
  return Value(std::move(o));
}

Value Value::array(std::initializer_list<Value> elements) {
  return Value(Array(elements));
}

std::optional<bool> Value::get_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> Value::get_i64() const {
  if (const Number* n = std::get_if<Number>(&data_)) return n->as_i64();
  return std::nullopt;
}

std::optional<uint64_t> Value::get_u64() const {
  if (const Number* n = std::get_if<Number>(&data_)) return n->as_u64();
  return std::nullopt;
}

std::optional<double> Value::get_f64() const {
  if (const Number* n = std::get_if<Number>(&data_)) return n->as_f64();
  return std::nullopt;
}

const std::string* Value::get_string() const {
  return std::get_if<std::string>(&data_);
}

const Value* Value::find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&data_);
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) data_ = Object{};
  Object& o = std::get<Object>(data_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

}  // namespace velka::json
