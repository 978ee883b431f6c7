// The JSON value: key order, number kinds and the checked accessors.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "json/messages.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace velka::json {
namespace {

// Keys sort by unsigned byte: B is 0x42, a 0x61, b 0x62, and é starts with 0xC3, so it comes last.
// Compared as signed chars, é would come first. The second "a" replaces the 2 of the first.
TEST(Value, ObjectsKeepKeysInByteOrderAndTheLastRepeatedKey) {
  const Value v = Value::object({{"b", 1}, {"\xC3\xA9", 0}, {"a", 2}, {"a", 3}, {"B", 4}});
  EXPECT_EQ(to_text(v), R"({"B":4,"a":3,"b":1,"é":0})");
}

// The reverse of Value::object above: the list constructor of Object drops later repeats, so b
// stays 1 and the 3 is lost.
TEST(Value, ObjectListsKeepTheFirstRepeatedKeyLikeStdMap) {
  const Object o{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(to_text(Value(o)), R"({"a":2,"b":1})");
  // Both sides hold their members in key order, so the order in which a list names them doesn't
  // matter to equality.
  EXPECT_EQ(o, (Object{{"a", 2}, {"b", 1}}));
  EXPECT_NE(o, (Object{{"a", 2}, {"b", 3}}));
}

// Random edits of an object against std::map as the model: after every edit
// both hold the same members in the same order, and each edit answers alike.
TEST(Value, ObjectEditsAgreeWithStdMap) {
  // Only twelve keys for 4000 steps, so edits keep hitting members that exist as well as absent
  // ones. The empty key, shared prefixes such as a, aa and ab, and bytes above 0x7F try the
  // ordering.
  const std::vector<std::string> keys = {
      "", "a", "ab", "b", "B", "a\xC3\xA9", "z", "zz", "0", "\xF0\x9F\x98\x80", "aa", "m"};
  // The standard fixes the output of mt19937 for a seed, and plain remainders are used instead of
  // library distributions, so a failing step comes back on every run.
  std::mt19937 rng(5);
  Object object;
  std::map<std::string, Value, std::less<>> model;
  for (int step = 0; step < 4000; ++step) {
    const std::string& key = keys[rng() % keys.size()];
    const int value = static_cast<int>(rng() % 100);
    SCOPED_TRACE("step " + std::to_string(step) + " key " + key);
    switch (rng() % 6) {
      case 0:
        object[key] = value;
        model[key] = value;
        break;
      case 1:
        EXPECT_EQ(object.insert_or_assign(key, value).second,
                  model.insert_or_assign(key, value).second);
        break;
      // An existing member keeps its old value here, so the stored values are compared with each
      // other and not with the new number.
      case 2: {
        auto [at, added] = object.try_emplace(key, value);
        auto [model_at, model_added] = model.try_emplace(key, value);
        EXPECT_EQ(added, model_added);
        EXPECT_EQ(at->second, model_at->second);
        break;
      }
      case 3:
        EXPECT_EQ(object.emplace(key, value).second, model.emplace(key, value).second);
        break;
      case 4:
        EXPECT_EQ(object.erase(key), model.erase(key));
        break;
      default:
        EXPECT_EQ(object.contains(key), model.contains(key));
        EXPECT_EQ(object.count(key), model.count(key));
        if (auto it = model.find(key); it != model.end()) {
          // This has to be an ASSERT, since the next line dereferences the iterator.
          ASSERT_NE(object.find(key), object.end());
          EXPECT_EQ(object.find(key)->second, it->second);
          EXPECT_EQ(object.at(key), it->second);
        } else {
          EXPECT_EQ(object.find(key), object.end());
          EXPECT_THROW(object.at(key), std::out_of_range);
        }
        break;
    }
    // The loop below ends with the model alone and never tests the object's end. Equal sizes,
    // checked first, keep its iterator in range.
    ASSERT_EQ(object.size(), model.size());
    auto it = object.begin();
    for (const auto& [model_key, model_value] : model) {
      ASSERT_EQ(it->first, model_key);
      ASSERT_EQ(it->second, model_value);
      ++it;
    }
  }
}

// Integer and float never compare equal, even at the same amount. Signedness of the C++ type
// doesn't count: a non-negative i64 is stored as kPosInt, so 1 and 1u match.
TEST(Value, NumbersCompareByKind) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(1), Value(1u));
  EXPECT_EQ(Value(-1), Value(Number::from_i64(-1)));
  EXPECT_EQ(Number::from_i64(5).kind(), Number::Kind::kPosInt);
}

TEST(Value, CheckedAccessors) {
  const Value big(Number::from_u64(UINT64_MAX));
  EXPECT_EQ(big.get_u64(), UINT64_MAX);
  EXPECT_FALSE(big.get_i64().has_value());
  // A double has 53 significant bits, so 2^64 - 1 rounds up to 2^64. get_f64 accepts that loss,
  // while get_i64 above refuses a value it can't hold.
  EXPECT_EQ(big.get_f64(), 18446744073709551616.0);
  const Value neg(-7);
  EXPECT_FALSE(neg.get_u64().has_value());
  EXPECT_EQ(neg.get_i64(), -7);
  const Value f(2.5);
  EXPECT_FALSE(f.get_i64().has_value());
  EXPECT_FALSE(f.get_u64().has_value());
  EXPECT_EQ(f.get_f64(), 2.5);
  EXPECT_FALSE(Value("x").get_bool().has_value());
  EXPECT_EQ(*Value("x").get_string(), "x");
  // get_string answers with a pointer, null for another kind, where the number and bool accessors
  // answer with an empty optional.
  EXPECT_EQ(Value(5).get_string(), nullptr);
}

TEST(Value, MemberAccess) {
  Value v;
  v["b"] = 1;
  // Indexing turns a null into an object: v["a"] adds a null member, and ["x"] then makes that an
  // object in turn.
  v["a"]["x"] = true;
  EXPECT_EQ(to_text(v), R"({"a":{"x":true},"b":1})");
  EXPECT_EQ(v.find("b")->get_u64(), 1u);
  EXPECT_EQ(v.find("c"), nullptr);
  // A lookup in something other than an object gives null, the same answer as a missing key.
  EXPECT_EQ(Value(Array{}).find("a"), nullptr);
}

TEST(Value, DescribedAsFailureTextsDo) {
  struct Case {
    Value value;
    std::string_view text;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(70000), "integer `70000`"},
      {Value(-3), "integer `-3`"},
      {Value(8.0), "floating point `8.0`"},
      {Value(18446744073709551616.0), "floating point `18446744073709552000.0`"},
      {Value(1e-7), "floating point `0.0000001`"},
      {Value("8"), R"(string "8")"},
      {Value("a\"b\\c\n\t\r\x01\x7f\xC3\xA9\xC2\xAD\xCC\x81'"),
       R"(string "a\"b\\c\n\t\r\u{1}\u{7f}é\u{ad}\u{301}'")"},
      {Value(std::string("\0", 1)), R"(string "\0")"},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(c.value), c.text);
  }
}

TEST(Messages, NameListsAndFrames) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"state", "theme"};
  const std::string_view three[] = {"velka", "opus", "orx"};
  // The wording follows the number of names: one stands alone, two are joined by "or", three get
  // "one of" and commas. An empty list has its own sentence, checked below for fields.
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("look", two), "unknown variant `look`, expected `state` or `theme`");
  EXPECT_EQ(unknown_variant("Opus", three),
            "unknown variant `Opus`, expected one of `velka`, `opus`, `orx`");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `state` or `theme`");
  EXPECT_EQ(invalid_length(1, "struct Release with 1 element"),
            "invalid length 1, expected struct Release with 1 element");
}

}  // namespace
}  // namespace velka::json
