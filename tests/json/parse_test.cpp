// The strict text reader into JSON values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace velka::json {
namespace {

// The text, then "OK " and the value written compact, or "ERR " and the
// failure text.
struct Row {
  std::string_view input;
  std::string_view outcome;
};

const Row kRows[] = {
    // empty
    {"", "ERR EOF while parsing a value at line 1 column 0"},
    // only whitespace
    {"  \n\t", "ERR EOF while parsing a value at line 2 column 1"},
    // cut-off literal
    {"nul", "ERR EOF while parsing a value at line 1 column 3"},
    // wrong literal
    {"nulx", "ERR expected ident at line 1 column 4"},
    // literal in another case
    {"True", "ERR expected value at line 1 column 1"},
    // single quotes
    {"'a'", "ERR expected value at line 1 column 1"},
    // comment
    {"/*c*/1", "ERR expected value at line 1 column 1"},
    // NaN
    {"NaN", "ERR expected value at line 1 column 1"},
    // plus sign
    {"+1", "ERR expected value at line 1 column 1"},
    // leading point
    {".5", "ERR expected value at line 1 column 1"},
    // leading zero
    {"01", "ERR invalid number at line 1 column 2"},
    // lone minus
    {"-", "ERR EOF while parsing a value at line 1 column 1"},
    // minus without digit
    {"-a", "ERR invalid number at line 1 column 2"},
    // point without digit
    {"1.", "ERR EOF while parsing a value at line 1 column 2"},
    // point before exponent
    {"1.e3", "ERR invalid number at line 1 column 3"},
    // exponent without digit
    {"1e", "ERR EOF while parsing a value at line 1 column 2"},
    // signed exponent without digit
    {"1e+", "ERR EOF while parsing a value at line 1 column 3"},
    // letter in exponent
    {"1ea", "ERR invalid number at line 1 column 3"},
    // float overflow
    {"1e400", "ERR number out of range at line 1 column 5"},
    // negative float overflow
    {"-1e400", "ERR number out of range at line 1 column 6"},
    // open array
    {"[", "ERR EOF while parsing a list at line 1 column 1"},
    // unfinished array
    {"[1", "ERR EOF while parsing a list at line 1 column 2"},
    // array ending after comma
    {"[1,", "ERR EOF while parsing a value at line 1 column 3"},
    // trailing comma in array
    {"[1,]", "ERR trailing comma at line 1 column 4"},
    // leading comma
    {"[,1]", "ERR expected value at line 1 column 2"},
    // missing comma
    {"[1 2]", "ERR expected `,` or `]` at line 1 column 4"},
    // double comma
    {"[1,,2]", "ERR expected value at line 1 column 4"},
    // open object
    {"{", "ERR EOF while parsing an object at line 1 column 1"},
    // key without colon at end
    {R"({"a")", "ERR EOF while parsing an object at line 1 column 4"},
    // key without value
    {R"({"a":)", "ERR EOF while parsing a value at line 1 column 5"},
    // unfinished object
    {R"({"a":1)", "ERR EOF while parsing an object at line 1 column 6"},
    // object ending after comma
    {R"({"a":1,)", "ERR EOF while parsing a value at line 1 column 7"},
    // trailing comma in object
    {R"({"a":1,})", "ERR trailing comma at line 1 column 8"},
    // number key
    {"{1:2}", "ERR key must be a string at line 1 column 2"},
    // missing colon
    {R"({"a" 1})", "ERR expected `:` at line 1 column 6"},
    // missing comma in object
    {R"({"a":1 "b":2})", "ERR expected `,` or `}` at line 1 column 8"},
    // second value
    {R"({"a":1}{)", "ERR trailing characters at line 1 column 8"},
    // trailing letter
    {"[1]x", "ERR trailing characters at line 1 column 4"},
    // trailing letter on a later line
    {"[1]\n\n  x", "ERR trailing characters at line 3 column 3"},
    // unterminated string
    {R"("abc)", "ERR EOF while parsing a string at line 1 column 4"},
    // string ending in backslash
    {R"("a\)", "ERR EOF while parsing a string at line 1 column 3"},
    // short unicode escape
    {R"("\u12")", "ERR EOF while parsing a string at line 1 column 6"},
    // bad hex digit
    {R"("\u12x4")", "ERR invalid escape at line 1 column 6"},
    // unknown escape
    {R"("\x")", "ERR invalid escape at line 1 column 3"},
    // lone high surrogate
    {R"("\ud800")", "ERR unexpected end of hex escape at line 1 column 8"},
    // high surrogate followed by text
    {R"("\ud800x")", "ERR unexpected end of hex escape at line 1 column 8"},
    // high surrogate followed by another escape
    {R"("\ud800\n")", "ERR unexpected end of hex escape at line 1 column 9"},
    // high surrogate followed by a non-surrogate
    {R"("\ud800\u0041")", "ERR lone leading surrogate in hex escape at line 1 column 13"},
    // lone low surrogate
    {R"("\udc00")", "ERR lone leading surrogate in hex escape at line 1 column 7"},
    // raw tab in string
    {"\"a\tb\"",
     R"(ERR control character (\u0000-\u001F) found while parsing a string at line 1 column 3)"},
    // raw control character
    {"\"a\x01"
     "b\"",
     R"(ERR control character (\u0000-\u001F) found while parsing a string at line 1 column 3)"},
    // missing nested value
    {R"({"a":[1,{"b":}]})", "ERR expected value at line 1 column 14"},
    // position counts lines
    {"\n\n{\n\"a\":\n\n1,\n}", "ERR trailing comma at line 7 column 1"},
    // trailing whitespace is fine
    {"{\"a\":1}   \n", R"(OK {"a":1})"},
    // escapes and surrogate pairs
    {R"(["\ud83d\ude00","\u00e9","\/"])", R"(OK ["😀","é","/"])"},
    // keys in byte order, last repeated key wins
    {R"({"b":1,"é":0,"a":2,"a":3})", R"(OK {"a":3,"b":1,"é":0})"},
    // float layouts
    {"[1.5,2.0,-0.0,1e16,1.5e-7,0.00001,1e15,123456789012345680000]",
     "OK [1.5,2.0,-0.0,1e16,1.5e-7,0.00001,1000000000000000.0,1.2345678901234568e20]"},
    // integer ranges
    {"[18446744073709551615,-9223372036854775808,-9223372036854775809,18446744073709551616,-0,0]",
     "OK "
     "[18446744073709551615,-9223372036854775808,-9.223372036854776e18,1.8446744073709552e19,-0.0,"
     "0]"},
    // underflow reads as zero
    {"[1e-400,0e999999]", "OK [0.0,0.0]"},
    // empty containers
    {R"({"":[],"a":{},"b":[{}]})", R"(OK {"":[],"a":{},"b":[{}]})"},
    // whitespace everywhere
    {" \t\r\n[ true , false , null ] ", "OK [true,false,null]"},
};

std::string outcome(std::string_view input) {
  auto v = parse(input);
  return v ? "OK " + to_text(*v) : "ERR " + v.error();
}

TEST(Parse, SyntaxFailuresAndRoundTrips) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(outcome(row.input), row.outcome);
  }
}

TEST(Parse, NestingLimit) {
  for (const char* open_close : {"[]", "{}"}) {
    SCOPED_TRACE(open_close);
    auto nested = [&](size_t depth) {
      std::string text;
      for (size_t i = 0; i < depth; ++i) text += open_close[0] == '[' ? "[" : R"({"k":)";
      text += open_close[0] == '[' ? "" : "1";
      text += std::string(depth, open_close[1]);
      return text;
    };
    EXPECT_TRUE(parse(nested(127)).has_value());
    auto too_deep = parse(nested(128));
    ASSERT_FALSE(too_deep.has_value());
    const size_t column = open_close[0] == '[' ? 128 : 127 * 5 + 1;
    EXPECT_EQ(too_deep.error(),
              "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
}

TEST(Parse, IntegersStayApartFromFloats) {
  struct Case {
    std::string_view text;
    Number::Kind kind;
  } cases[] = {
      {"18446744073709551615", Number::Kind::kPosInt},
      {"0", Number::Kind::kPosInt},
      {"-9223372036854775808", Number::Kind::kNegInt},
      {"-1", Number::Kind::kNegInt},
      {"1.0", Number::Kind::kFloat},
      {"1e3", Number::Kind::kFloat},
      {"18446744073709551616", Number::Kind::kFloat},
      {"-9223372036854775809", Number::Kind::kFloat},
      {"-0", Number::Kind::kFloat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->as_number().kind(), c.kind);
  }
  EXPECT_EQ(parse("18446744073709551615")->get_u64(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->get_i64(), INT64_MIN);
  EXPECT_TRUE(std::signbit(*parse("-0")->get_f64()));
}

TEST(Parse, FloatsAreCorrectlyRounded) {
  for (std::string_view text :
       {"0.1", "2.2250738585072014e-308", "5e-324", "1.7976931348623157e308", "9007199254740993",
        "0.30000000000000004", "123456789012345678901.5"}) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v->get_f64(), std::strtod(std::string(text).c_str(), nullptr));
  }
  EXPECT_EQ(parse("1.7976931348623159e308").error(), "number out of range at line 1 column 22");
  EXPECT_EQ(parse("1e99999999999").error(), "number out of range at line 1 column 12");
  EXPECT_EQ(*parse("-0e99999999999")->get_f64(), 0.0);
}

TEST(Parse, StringsAreCheckedUtf8) {
  auto v = parse("\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_string(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // Invalid UTF-8 fails once the string is complete.
  EXPECT_EQ(parse("[\"a\xFF\"]").error(), "invalid unicode code point at line 1 column 5");
  EXPECT_EQ(parse("\"\xED\xA0\x80\"").error(), "invalid unicode code point at line 1 column 5");
  EXPECT_EQ(parse("\"\xC3\"").error(), "invalid unicode code point at line 1 column 3");
}

TEST(Parse, EscapedKeysAreResolved) {
  auto v = parse(R"({"\u0061":1,"a\"b":2})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->find("a")->get_u64(), 1u);
  EXPECT_EQ(v->find("a\"b")->get_u64(), 2u);
}

TEST(Parse, LongStringsAcrossEscapes) {
  // Long runs exercise the word-at-a-time scan next to escapes and the end.
  std::string body;
  for (int i = 0; i < 50; ++i) body += "abcdefghij\\n\xC3\xA9";
  auto v = parse("\"" + body + "\"");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_string().size(), 50u * 13);
  EXPECT_EQ(v->as_string().substr(0, 13), "abcdefghij\n\xC3\xA9");
  EXPECT_EQ(parse("\"abcdefghijklmnopqrstuvwxyz\x1f\"").error(),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 28");
}

// Objects: which of a repeated key's values stays, the order members are
// written in, and failures (text and position) inside objects and arrays.
const Row kObjectRows[] = {
    // a repeated key: the last value wins
    {R"({"a":1,"a":2})", R"(OK {"a":2})"},
    // a repeated key apart from its first
    {R"({"b":1,"a":1,"b":3})", R"(OK {"a":1,"b":3})"},
    // a repeated key replaces an object by an array
    {R"({"a":{"x":1,"y":2},"a":[3]})", R"(OK {"a":[3]})"},
    // repeated keys at two depths
    {R"({"a":[1],"b":0,"a":{"z":1,"z":2}})", R"(OK {"a":{"z":2},"b":0})"},
    // keys repeated once escaped
    {R"({"\u0061":1,"a":2,"b":3,"\u0062":4})", R"(OK {"a":2,"b":4})"},
    // many repeats of one key among others
    {R"({"k":1,"k":2,"k":3,"j":0,"k":4})", R"(OK {"j":0,"k":4})"},
    // keys in byte order: empty, upper case, prefixes, NUL, two to four UTF-8 bytes
    {R"({"ab":1,"a":2,"":3,"B":4,"a\u0000":5,"\u00e9":6,"\u20ac":7,"\ud83d\ude00":8,"z":9})",
     R"(OK {"":3,"B":4,"a":2,"a\u0000":5,"ab":1,"z":9,"é":6,"€":7,"😀":8})"},
    // nested objects out of order
    {R"({"z":{"y":{"x":1,"w":2},"v":3},"c":[{"b":1,"a":2}]})",
     R"(OK {"c":[{"a":2,"b":1}],"z":{"v":3,"y":{"w":2,"x":1}}})"},
    // a bad literal deep inside
    {R"({"b":1,"a":[1,2,{"c":tru}]})", R"(ERR expected ident at line 1 column 25)"},
    // a missing value after a repeated key
    {R"({"z":1,"a":{"x":1,"x":}})", R"(ERR expected value at line 1 column 23)"},
    // a trailing comma in a nested object
    {R"({"z":1,"a":{"x":1,"y":2,}})", R"(ERR trailing comma at line 1 column 25)"},
    // a missing comma after members out of order
    {R"({"z":1,"y":2,"x":3 "w":4})", R"(ERR expected `,` or `}` at line 1 column 20)"},
    // a missing colon in the third object
    {R"([{"a":1},{"b":2},{"c" 3}])", R"(ERR expected `:` at line 1 column 23)"},
    // a trailing comma in a member's array
    {R"({"b":[1,2,3],"a":[4,5,]})", R"(ERR trailing comma at line 1 column 23)"},
    // a lone surrogate in a member
    {R"({"b":"x","a":"\ud800"})", R"(ERR unexpected end of hex escape at line 1 column 21)"},
    // a short escape in a key
    {R"({"b":"x","a\u12":1})", R"(ERR invalid escape at line 1 column 16)"},
    // a leading zero in a member
    {R"({"b":1,"a":01})", R"(ERR invalid number at line 1 column 13)"},
    // a float overflow in a member
    {R"({"b":1,"a":1e400})", R"(ERR number out of range at line 1 column 16)"},
    // a missing comma on a later line
    {"{\"b\":1,\n\"a\":[\n1,\n2 3]}", R"(ERR expected `,` or `]` at line 4 column 3)"},
    // a wrong closing bracket
    {R"({"b":{},"a":[]])", R"(ERR expected `,` or `}` at line 1 column 15)"},
    // an unclosed array after empty containers
    {R"([[],{},[{}],{"a":[]})", R"(ERR EOF while parsing a list at line 1 column 20)"},
    // escapes and surrogate pairs in keys and values
    {R"({"\ud83d\ude00":"\ud83d\ude00","\"":"\\","\/":"\b\f\n\r\t"})",
     R"(OK {"\"":"\\","/":"\b\f\n\r\t","😀":"😀"})"},
    // the highest and lowest surrogate pairs
    {R"({"\udbff\udfff":"\ud800\udc00"})", R"(OK {"􏿿":"𐀀"})"},
    // numbers at the edges as members
    {R"({"max":18446744073709551615,"min":-9223372036854775808,"over":18446744073709551616,"under":-9223372036854775809,"nz":-0,"tiny":5e-324,"big":1.7976931348623157e308,"sub":1e-400})",
     R"(OK {"big":1.7976931348623157e308,"max":18446744073709551615,"min":-9223372036854775808,"nz":-0.0,"over":1.8446744073709552e19,"sub":0.0,"tiny":5e-324,"under":-9.223372036854776e18})"},
    // number forms as elements
    {R"([0,-1,1.5,-2.5e-7,1E2,1e+2,1e-2,123456789012345678901234567890])",
     R"(OK [0,-1,1.5,-2.5e-7,100.0,100.0,0.01,1.2345678901234568e29])"},
};

TEST(Parse, ObjectsRepeatedKeysOrderAndFailuresInside) {
  for (const Row& row : kObjectRows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(outcome(row.input), row.outcome);
  }
}

TEST(Parse, NestingLimitAcrossArraysAndObjects) {
  // Arrays and objects alternate; each level's opening text is one or five bytes.
  auto nested = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : R"({"k":)";
    text += "0";
    for (size_t i = depth; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
    return text;
  };
  auto deepest = parse(nested(127));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(to_text(*deepest), nested(127));
  auto too_deep = parse(nested(128));
  ASSERT_FALSE(too_deep);
  const size_t column = 64 * 1 + 63 * 5 + 1;
  EXPECT_EQ(too_deep.error(),
            "recursion limit exceeded at line 1 column " + std::to_string(column));
}

// A large object with keys in shuffled order and some keys repeated, against
// std::map as the model: every key is found with its last value, absent keys
// are not, and the text lists members in byte order.
TEST(Parse, LargeObjectsLookUpEveryKey) {
  std::mt19937 rng(11);
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i)
    keys.push_back("k" + std::to_string(i) + (i % 3 ? "" : "\\u00e9"));
  std::shuffle(keys.begin(), keys.end(), rng);
  for (int i = 0; i < 500; ++i) keys.push_back(keys[rng() % keys.size()]);
  std::map<std::string, int64_t> model;
  std::string text = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ",";
    text += "\"" + keys[i] + "\":" + std::to_string(i);
    std::string key = keys[i];
    if (auto at = key.find("\\u00e9"); at != std::string::npos) key.replace(at, 6, "\xC3\xA9");
    model[key] = static_cast<int64_t>(i);
  }
  text += "}";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->as_object().size(), model.size());
  std::string written = "{";
  for (const auto& [key, index] : model) {
    const Value* member = v->find(key);
    ASSERT_NE(member, nullptr) << key;
    EXPECT_EQ(member->get_i64(), index) << key;
    if (written.size() > 1) written += ",";
    written += quote(key) + ":" + std::to_string(index);
  }
  written += "}";
  EXPECT_EQ(to_text(*v), written);
  for (std::string_view absent : {"", "k", "k-1", "k20000", "k1\xC3", "l0", "j19999"}) {
    EXPECT_EQ(v->find(absent), nullptr) << absent;
  }
}

// Documents in which the same place (the same member names and array levels
// above it) holds arrays and objects of sizes that go up and down: empty,
// shorter, as long as and longer than before, nested, members out of order.
// They are written by hand with spaces and line breaks between the tokens.
struct ShapedDocument {
  std::mt19937 rng;
  std::string text;

  void space() {
    static const char* const kSpaces[] = {"", "", " ", "\n", "\t ", "\r\n  "};
    text += kSpaces[rng() % std::size(kSpaces)];
  }

  Value scalar() {
    switch (rng() % 4) {
      case 0:
        return Value(static_cast<int64_t>(rng() % 2000) - 1000);
      case 1:
        return Value("s" + std::to_string(rng() % 100) + std::string(rng() % 40, 'x'));
      case 2:
        return Value(rng() % 2 == 0);
      default:
        return Value(nullptr);
    }
  }

  Value value(int depth) {
    static const size_t kSizes[] = {0, 1, 2, 3, 7, 8, 9, 16, 40};
    const size_t kinds = depth == 0 ? 2 : 5;
    const unsigned kind = static_cast<unsigned>(rng() % kinds);
    if (depth >= 4 || kind >= 2) {
      Value v = scalar();
      text += to_text(v);
      return v;
    }
    const size_t size = kSizes[rng() % (depth >= 2 ? 5 : std::size(kSizes))];
    if (kind == 0) {
      Array elements;
      text += '[';
      for (size_t i = 0; i < size; ++i) {
        space();
        if (i > 0) {
          text += ',';
          space();
        }
        elements.push_back(value(depth + 1));
      }
      space();
      text += ']';
      return Value(std::move(elements));
    }
    std::vector<std::string> keys;
    for (int k = 0; k < 48; ++k)
      keys.push_back(k < 26 ? std::string(1, 'a' + k) : "k" + std::to_string(k));
    std::shuffle(keys.begin(), keys.end(), rng);
    Object members;
    text += '{';
    for (size_t i = 0; i < size; ++i) {
      space();
      if (i > 0) {
        text += ',';
        space();
      }
      text += quote(keys[i]);
      space();
      text += ':';
      space();
      members.insert_or_assign(keys[i], value(depth + 1));
    }
    space();
    text += '}';
    return Value(std::move(members));
  }
};

// No array keeps much more space than its elements need, whatever the
// arrays before it at its place held.
void expect_arrays_fitted(const Value& v) {
  if (v.is_array()) {
    const Array& a = v.as_array();
    EXPECT_LE(a.capacity(), 2 * a.size() + 8) << "array of " << a.size();
    for (const Value& e : a) expect_arrays_fitted(e);
  } else if (v.is_object()) {
    for (const auto& [key, member] : v.as_object()) expect_arrays_fitted(member);
  }
}

TEST(Parse, PlacesWhoseSizesVaryReadBackAsWritten) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    ShapedDocument doc{std::mt19937(seed), "["};
    Array top;
    for (int i = 0; i < 150; ++i) {
      if (i > 0) doc.text += ',';
      doc.space();
      top.push_back(doc.value(0));
    }
    doc.text += "]";
    const Value expected(std::move(top));
    auto v = parse(doc.text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(*v == expected);
    EXPECT_EQ(to_text(*v), to_text(expected));
    expect_arrays_fitted(*v);
  }
  // A long array, then short ones at its place.
  std::string text = "[[";
  for (int i = 0; i < 5000; ++i) text += i > 0 ? ",0" : "0";
  text += "],[],[1],[1,2],[[3]]]";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(to_text(*v), text);
  expect_arrays_fitted(*v);
}

// A failure inside an array or object reads the same (text, and position
// moved by what stands before it) whatever the arrays and objects before it
// at its place held.
TEST(Parse, FailuresAfterSiblingsOfOtherSizes) {
  struct Failing {
    std::string_view text;
    // The failure when the text is read alone, and whether the text is cut
    // off (so the enclosing array stays open too).
    std::string_view message;
    size_t line;
    size_t column;
    bool cut;
  } rows[] = {
      {"[1,2,x]", "expected value", 1, 6, false},
      {"[1,2,]", "trailing comma", 1, 6, false},
      {"[1,2 3]", "expected `,` or `]`", 1, 6, false},
      {"[1,2,[3,]]", "trailing comma", 1, 9, false},
      {"[1,2,3", "EOF while parsing a list", 1, 6, true},
      {"[[],[0],[0,0", "EOF while parsing a list", 1, 12, true},
      {R"([1,2,{"a":}])", "expected value", 1, 11, false},
      {"[1,2,3,4,5,6,7,8,9,10,tru]", "expected ident", 1, 26, false},
      {"[1,2,\n3,\n\"\\x\"]", "invalid escape", 3, 3, false},
      {R"({"a":1,"b":})", "expected value", 1, 12, false},
      {R"({"a":1,"b":2,})", "trailing comma", 1, 14, false},
      {R"({"a":[1,2,]})", "trailing comma", 1, 11, false},
      {R"({"b":1,"a":2,"c" 3})", "expected `:`", 1, 18, false},
  };
  const std::string_view siblings[] = {
      "",
      "[],",
      "{},",
      "[0],",
      "[0,0,0],",
      "[0,0,0,0,0,0,0,0,0,0,0,0],",
      R"([[0,0,0,0],{"a":[0,0]}],)",
      R"({"a":[0,0,0],"b":0},)",
      R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0},)",
      "[0],[0,0,0,0,0,0],[0,0],",
  };
  for (const Failing& row : rows) {
    SCOPED_TRACE(row.text);
    auto alone = parse(row.text);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), std::string(row.message) + " at line " + std::to_string(row.line) +
                                 " column " + std::to_string(row.column));
    for (std::string_view before : siblings) {
      SCOPED_TRACE(before);
      const std::string text =
          "[" + std::string(before) + std::string(row.text) + (row.cut ? "" : "]");
      const size_t column = row.line == 1 ? row.column + 1 + before.size() : row.column;
      auto v = parse(text);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), std::string(row.message) + " at line " + std::to_string(row.line) +
                               " column " + std::to_string(column));
    }
  }
}

// parse_taking_bytes agrees with parse on every text: the same failure, or
// the same value once the byte arrays it took are put back.
TEST(ParseTakingBytes, AgreesWithParseAndTakesOnlyPlainByteArrays) {
  std::string long_array = "[";
  std::string long_bytes;
  for (int i = 0; i < 100'000; ++i) {
    long_array += (i ? "," : "") + std::to_string(i % 256);
    long_bytes.push_back(static_cast<char>(i % 256));
  }
  long_array += "]";
  struct Row {
    std::string text;
    std::string_view within;
    TakenBytes taken;
  };
  const Row rows[] = {
      {R"({"audio":[0,1,255],"mime":"a"})", "", {{"audio", std::string("\x00\x01\xff", 3)}}},
      {"{\"audio\": [ 1 ,\n\t2\r ] }", "", {{"audio", "\x01\x02"}}},
      {R"({"audio":[]})", "", {{"audio", ""}}},
      {R"({"audio":)" + long_array + "}", "", {{"audio", long_bytes}}},
      {R"({"audio":[256]})", "", {}},
      {R"({"audio":[1000]})", "", {}},
      {R"({"audio":[1.0]})", "", {}},
      {R"({"audio":[1e2]})", "", {}},
      {R"({"audio":[-0]})", "", {}},
      {R"({"audio":[1,"2"]})", "", {}},
      {R"({"audio":[[1]]})", "", {}},
      {R"({"audio":"x"})", "", {}},
      {R"({"other":[1,2]})", "", {}},
      // A repeated member keeps its last value.
      {R"({"audio":[1,2],"audio":"x"})", "", {}},
      {R"({"audio":"x","audio":[3]})", "", {{"audio", "\x03"}}},
      {R"({"id":1,"cmd":"c","args":{"audio":[7,8]}})", "args", {{"audio", "\x07\x08"}}},
      {R"({"audio":[1],"args":{}})", "args", {}},
      {R"({"args":{"audio":[1]},"args":{"x":1}})", "args", {}},
      {R"({"args":{"n":{"audio":[1]}}})", "args", {}},
      {R"({"args":[1]})", "args", {}},
      {"[1,2]", "", {}},
      // Failures, placed where parse places them.
      {R"({"audio":[01]})", "", {}},
      {R"({"audio":[1,]})", "", {}},
      {R"({"audio":[1,2)", "", {}},
      {R"({"audio":[1,2]} x)", "", {}},
      {R"({"audio":[1,2],})", "", {}},
      {R"({"args":{"audio":[1,2]},"args":)", "args", {}},
      {"", "", {}},
  };
  const auto wanted = [](std::string_view name) { return name == "audio"; };
  for (const Row& row : rows) {
    TakenBytes taken{{"stale", "x"}};
    auto got = parse_taking_bytes(row.text, row.within, wanted, taken);
    auto expected = parse(row.text);
    const std::string shown = row.text.substr(0, 60);
    EXPECT_EQ(taken, row.taken) << shown;
    if (!expected) {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error(), expected.error()) << shown;
      continue;
    }
    ASSERT_TRUE(got) << shown << ": " << got.error();
    Value restored = *got;
    Value* arguments = row.within.empty() ? &restored : nullptr;
    if (arguments == nullptr) {
      auto& members = restored.as_object();
      arguments = &members.find(row.within)->second;
    }
    for (const auto& [name, bytes] : taken) {
      Value& member = arguments->as_object().find(name)->second;
      EXPECT_EQ(member, Value(Array{})) << shown;
      Array values;
      for (unsigned char byte : bytes) values.emplace_back(static_cast<unsigned>(byte));
      member = Value(std::move(values));
    }
    EXPECT_EQ(restored, *expected) << shown;
  }
}

TEST(ParseTakingBytes, RawMemberIsTheLastOneAsWritten) {
  EXPECT_EQ(raw_member(R"({"id": 1.50 ,"cmd":"a","id":"x\u0041"})", "id"), R"("x\u0041")");
  EXPECT_EQ(raw_member(R"({"id":[1, 2]})", "id"), "[1, 2]");
  EXPECT_EQ(raw_member(R"({"cmd":"a"})", "id"), std::nullopt);
  EXPECT_EQ(raw_member("[1]", "id"), std::nullopt);
}

}  // namespace
}  // namespace velka::json
