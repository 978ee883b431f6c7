/*
 * Keeps an object's members as a sorted vector and answers lookups by binary search, so all
 * lookups rest on keys being strictly ascending. Single insertions keep that order through
 * try_emplace, while from_members takes a whole vector and repairs it with settle() if needed.
 * Number conversions depend on the stored kind, and the checked getters of Value pass them on,
 * turning a wrong kind into nullopt or a null pointer instead of an exception.
 */
#include "json/value.hpp"

#include <stdexcept>

namespace velka::json {

namespace {

// Compares through views, so a lookup needs no temporary std::string; the byte order is the same
// one settle() sorts by.
bool key_less(const Object::value_type& member, std::string_view key) {
  return std::string_view(member.first) < key;
}

}  // namespace

Object::Object(std::initializer_list<value_type> members) {
  members_.reserve(members.size());
  // try_emplace leaves an existing member alone, so {"a", 1}, {"a", 2} keeps 1.
  for (const value_type& m : members) try_emplace(m.first, m.second);
}

Object Object::from_members(Members members) {
  Object o;
  o.members_ = std::move(members);
  // One pass over neighbours proves strict order, so sorted input is never sorted again. An equal
  // pair fails the test too, which sends repeated keys to settle(). Empty and single-member
  // vectors skip the loop.
  for (size_t i = 1; i < o.members_.size(); ++i) {
    if (!(o.members_[i - 1].first < o.members_[i].first)) {
      o.settle();
      break;
    }
  }
  return o;
}

void Object::settle() {
  // The sort must be stable: equal keys stay in input order, which is what makes the end of a run
  // the last one given.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  // Of each run of one key, the last member stays.
  auto out = members_.begin();
  for (auto it = members_.begin(); it != members_.end();) {
    auto next = it + 1;
    while (next != members_.end() && next->first == it->first) ++next;
    // With b=1, a=2, b=3 the sorted run is a=2, b=1, b=3; b=3 moves over b=1 and the tail is
    // erased. The test avoids moving a member onto itself, which could lose its content.
    if (out != next - 1) *out = std::move(*(next - 1));
    ++out;
    it = next;
  }
  members_.erase(out, members_.end());
}

Object::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

Object::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

Object::iterator Object::find(std::string_view key) {
  auto it = lower_bound(key);
  // lower_bound gives the first key not less than the one sought, which may be a different key or
  // the end; the end test must come first.
  return it != members_.end() && it->first == key ? it : members_.end();
}

Object::const_iterator Object::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) throw std::out_of_range("no such member");
  return it->second;
}

const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == members_.end()) throw std::out_of_range("no such member");
  return it->second;
}

Value& Object::operator[](std::string_view key) {
  return try_emplace(std::string(key)).first->second;
}

size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) return 0;
  members_.erase(it);
  return 1;
}

bool Object::operator==(const Object& other) const {
  return members_ == other.members_;
}

std::optional<int64_t> Number::as_i64() const {
  switch (kind_) {
    case Kind::kPosInt:
      // 9223372036854775808 is one past INT64_MAX and gives nullopt here, though as_u64() returns
      // it.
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
  // No conversion between kinds: a float such as 2.0 gives nullopt as well.
  if (kind_ == Kind::kPosInt) return u_;
  return std::nullopt;
}

double Number::as_f64() const {
  switch (kind_) {
    case Kind::kPosInt:
      // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(u_);
    case Kind::kNegInt:
      return static_cast<double>(i_);
    case Kind::kFloat:
      return f_;
  }
  return f_;
}

bool Number::operator==(const Number& other) const {
  // The integer 1 and the float 1.0 are unequal. Signed and unsigned sources of 1 do match,
  // because from_i64 stores non-negative values as kPosInt.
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
  return Value(Object::from_members(Object::Members(members)));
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
  // Only null is turned into an object; on any other kind std::get below throws
  // std::bad_variant_access.
  if (is_null()) data_ = Object{};
  return std::get<Object>(data_)[key];
}

}  // namespace velka::json
