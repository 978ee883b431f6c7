// The tests' percent encoder gives what a page's encodeURIComponent gives,
// checked against node for a table of texts.
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/process.hpp"
#include "support/uri_component.hpp"

namespace velka {
namespace {

// Letters, digits and -_.!~*'() stay as they are; other characters become the percent-encoded
// bytes of their UTF-8 form, so a space gives %20, not +, and € gives %E2%82%AC.
TEST(EncodeUriComponent, MatchesJavaScript) {
  const std::vector<std::string> texts = {
      "",         "Projekt",   "/home/jürgen/Größe (2)/",
      "a b+c",    "-_.!~*'()", "#?&=$,;:@/[]{}|^`\"<>\\%",
      "\t\n\x7f", "€ 😀 Ω",     "AZaz09",
  };
  json::Array input;
  for (const auto& text : texts) input.emplace_back(text);

  platform::SpawnOptions options;
  // Input can reach the script in several pieces, so it collects them and parses at the end.
  options.argv = {
      platform::node_runtime_path().string(), "-e",
      "let s = '';"
      "process.stdin.on('data', (d) => (s += d)).on('end', () =>"
      "  process.stdout.write(JSON.stringify(JSON.parse(s).map(encodeURIComponent))));"};
  // The texts travel as one JSON array through standard input, which spares them any quoting on
  // the command line.
  auto run =
      platform::run_child(options, json::to_text(json::Value(input)), std::chrono::seconds(20));
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status.success()) << run->err;
  auto expected = json::parse(run->out);
  ASSERT_TRUE(expected) << expected.error();
  // The loop indexes both lists together, so a shorter answer has to stop the test here.
  ASSERT_EQ(expected->as_array().size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(testing::encode_uri_component(texts[i]), expected->as_array()[i].as_string())
        << ::testing::PrintToString(texts[i]);
  }
}

}  // namespace
}  // namespace velka
