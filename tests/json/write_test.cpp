// Compact and indented writers, string escapes and the float layouts.
#include <gtest/gtest.h>

#include <limits>

#include "json/float_text.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velka::json {
namespace {

// A parse failure is recorded without ending the test, and null is returned so that the caller
// never dereferences an error.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : Value();
}

TEST(Write, IndentedLayout) {
  const Value v = parsed(R"({"a":[1,{}],"b":[]})");
  // Each level indents by two spaces, an empty container stays on its line, and no newline follows
  // the last bracket.
  EXPECT_EQ(to_text(v, Layout::kIndented), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
  EXPECT_EQ(to_text(v), R"({"a":[1,{}],"b":[]})");
}

TEST(Write, EmptyContainersAndScalarsInBothLayouts) {
  for (Layout layout : {Layout::kCompact, Layout::kIndented}) {
    EXPECT_EQ(to_text(Value(Array{}), layout), "[]");
    EXPECT_EQ(to_text(Value(Object{}), layout), "{}");
    EXPECT_EQ(to_text(Value(), layout), "null");
    EXPECT_EQ(to_text(Value(-3), layout), "-3");
  }
  EXPECT_EQ(to_text(parsed(R"([[],[[]],{"a":{}}])"), Layout::kIndented),
            "[\n  [],\n  [\n    []\n  ],\n  {\n    \"a\": {}\n  }\n]");
}

TEST(Write, StringEscapes) {
  // JSON demands escapes for the quote, the backslash and everything below 0x20. The slash, 0x7F
  // and é need none and pass through as they are.
  const std::string text = "\"\\\n\x01\x1f/\xC3\xA9\b\t\f\r\x7f";
  EXPECT_EQ(quote(text), R"("\"\\\n\u0001\u001f/é\b\t\f\r)"
                         "\x7f\"");
  // What is written reads back unchanged.
  auto back = parse(quote(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->as_string(), text);
  std::string out = "x";
  // The writer appends: the x already in the buffer must survive, and an empty string still gets
  // its two quotes.
  append_string(out, "");
  EXPECT_EQ(out, "x\"\"");
}

TEST(Write, FloatLayouts) {
  // json switches to an exponent from 1e16 upward and below 1e-5, message never does. Some
  // literals can't be held exactly: above 2^52 doubles are whole numbers, so 4503599627370496.5
  // becomes 4503599627370496, and above 2^53 they are 2 apart, so 12345678901234567 becomes
  // ...568. The smallest value, 5e-324, needs 323 zeros before its digit.
  struct Case {
    double value;
    std::string_view json;
    std::string message;
  } cases[] = {
      {2.0, "2.0", "2.0"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5"},
      {100, "100.0", "100.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {4503599627370496.5, "4503599627370496.0", "4503599627370496.0"},
      {1e16, "1e16", "10000000000000000.0"},
      {1.5e16, "1.5e16", "15000000000000000.0"},
      {12345678901234567.0, "1.2345678901234568e16", "12345678901234568.0"},
      {18446744073709551616.0, "1.8446744073709552e19", "18446744073709552000.0"},
      {1e22, "1e22", "10000000000000000000000.0"},
      {1e-5, "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {9.99e-6, "9.99e-6", "0.00000999"},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "1.7976931348623157e308",
       "179769313486231570" + std::string(291, '0') + ".0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string json;
    append_f64(json, c.value);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(float_message_text(c.value), c.message);
    // Reading the text back must give the same double. Since -0.0 equals 0.0 in this comparison,
    // the sign of zero is proven by the text check above.
    EXPECT_EQ(*parse(json)->get_f64(), c.value);
  }
}

TEST(Write, NonFiniteFloatsAreNull) {
  // JSON has no spelling for NaN or infinity, so null takes their place, alone and inside a
  // container.
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string out;
    append_f64(out, d);
    EXPECT_EQ(out, "null");
    EXPECT_EQ(to_text(Value(Array{Value(d)})), "[null]");
  }
}

TEST(Write, IntegersKeepTheirKind) {
  // The two ends of the integer ranges would lose digits if they passed through a double, and 1.0
  // must not shrink to 1.
  EXPECT_EQ(to_text(parsed("[18446744073709551615,-9223372036854775808,1.0,1]")),
            "[18446744073709551615,-9223372036854775808,1.0,1]");
}

TEST(TextWriter, MembersAndElementsInBothLayouts) {
  // Inside an object each value follows its key call, inside an array values come bare. The writer
  // places commas and line breaks itself, so the same calls serve both layouts.
  auto build = [](Layout layout) {
    TextWriter w(layout);
    w.begin_object();
    w.key("state");
    w.string("listening");
    w.key("list");
    w.begin_array();
    w.u64(1);
    w.i64(-2);
    w.f64(3.0);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("nested");
    // A finished Value is set in at the current depth. Its members come out sorted, a before b,
    // while keys written by calls keep the order of the calls.
    w.value(parsed(R"({"b":[true],"a":null})"));
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("flag");
    w.boolean(false);
    w.key("none");
    w.null();
    w.end_object();
    return w.take();
  };
  EXPECT_EQ(
      build(Layout::kCompact),
      R"({"state":"listening","list":[1,-2,3.0,{}],"nested":{"a":null,"b":[true]},"empty":[],"flag":false,"none":null})");
  EXPECT_EQ(
      build(Layout::kIndented),
      "{\n  \"state\": \"listening\",\n  \"list\": [\n    1,\n    -2,\n    3.0,\n    {}\n  ],\n"
      "  \"nested\": {\n    \"a\": null,\n    \"b\": [\n      true\n    ]\n  },\n  \"empty\": [],\n"
      "  \"flag\": false,\n  \"none\": null\n}");
}

}  // namespace
}  // namespace velka::json
