#pragma once
// Reads one input with a record's text reader and with its value reader and
// gives each outcome as one line: "OK " and the record written compact, or
// "ERR " and the failure text ("PARSE " when the text is no JSON at all).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/parse.hpp"
#include "json/record.hpp"

namespace velka::records::testing {

struct ReadRow {
  std::string_view input;
  std::string_view from_text;
  std::string_view from_value;
};

template <class T>
std::string text_outcome(std::string_view input) {
  auto r = json::from_text<T>(input);
  return r ? "OK " + json::to_text(*r) : "ERR " + r.error();
}

template <class T>
std::string value_outcome(std::string_view input) {
  auto v = json::parse(input);
  if (!v) return "PARSE " + v.error();
  auto kept = json::from_value<T>(*v);
  auto handed_over = json::from_value<T>(json::Value(*v));
  const std::string a = kept ? "OK " + json::to_text(*kept) : "ERR " + kept.error();
  const std::string b =
      handed_over ? "OK " + json::to_text(*handed_over) : "ERR " + handed_over.error();
  EXPECT_EQ(a, b) << "a kept and a handed-over value read alike";
  return a;
}

template <class T, size_t N>
void check_both_readers(const ReadRow (&rows)[N]) {
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(text_outcome<T>(row.input), row.from_text);
    EXPECT_EQ(value_outcome<T>(row.input), row.from_value);
  }
}

}  // namespace velka::records::testing
