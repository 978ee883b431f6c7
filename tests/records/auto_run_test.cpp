// The auto-run files, the switch reply and the provider argument.
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "records/auto_run.hpp"

namespace velka::records {
namespace {

// A file's text, then what it reads as: the file written back, or the failure.
struct Row {
  std::string_view text;
  std::string_view outcome;
};

// The written form indents by two blanks, sorts the paths and ends in a newline, so `/b` before
// `/a` in the input comes out the other way round. Repeating a path is allowed, but repeating a
// key within one entry is a failure. All three flags are required and must be booleans; null does
// not stand for false. An unknown key is reported at its end, column 54 for `x`, and a missing one
// at the closing brace of the entry, column 37 for `codex`.
const Row kAutoRunRows[] = {
    {"{}", "{}\n"},
    {" \n{}\n", "{}\n"},
    {R"({"/p":{"harness":true,"claude":false,"codex":false}})",
     "{\n  \"/p\": {\n    \"harness\": true,\n    \"claude\": false,\n    \"codex\": false\n  "
     "}\n}\n"},
    // keys in any order, array form of three booleans
    {R"({"/b":{"codex":true,"claude":false,"harness":false},"/a":[false,true,false]})",
     "{\n  \"/a\": {\n    \"harness\": false,\n    \"claude\": true,\n    \"codex\": false\n  },\n"
     "  \"/b\": {\n    \"harness\": false,\n    \"claude\": false,\n    \"codex\": true\n  }\n}\n"},
    // the same path twice: the later entry holds
    {R"({"/p":{"harness":true,"claude":true,"codex":true},"/p":{"harness":false,"claude":true,"codex":false}})",
     "{\n  \"/p\": {\n    \"harness\": false,\n    \"claude\": true,\n    \"codex\": false\n  "
     "}\n}\n"},
    // a fourth key fails the whole file
    {R"({"/p":{"harness":true,"claude":false,"codex":false,"x":1}})",
     "unknown field `x`, expected one of `harness`, `claude`, `codex` at line 1 column 54"},
    {R"({"/p":{"harness":true,"claude":false}})", "missing field `codex` at line 1 column 37"},
    {R"({"/p":{}})", "missing field `harness` at line 1 column 8"},
    {R"({"/p":{"harness":true,"claude":1,"codex":false}})",
     "invalid type: integer `1`, expected a boolean at line 1 column 32"},
    {R"({"/p":{"harness":true,"claude":null,"codex":false}})",
     "invalid type: null, expected a boolean at line 1 column 35"},
    {R"({"/p":{"harness":true,"harness":true,"claude":false,"codex":false}})",
     "duplicate field `harness` at line 1 column 31"},
    {R"({"/p":[true,false]})",
     "invalid length 2, expected struct ProviderFlags with 3 elements at line 1 column 18"},
    {R"({"/p":[true,false,true,true]})", "trailing characters at line 1 column 24"},
    {R"({"/p":true})",
     "invalid type: boolean `true`, expected struct ProviderFlags at line 1 column 10"},
    {R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
    {R"([{"harness":true,"claude":false,"codex":false}])",
     "invalid type: sequence, expected a map at line 1 column 0"},
    {"", "EOF while parsing a value at line 1 column 0"},
    {R"({"/p":{"harness":true,"claude":false,"codex":false}} x)",
     "trailing characters at line 1 column 54"},
};

// An entry here skips unknown keys, whereas one in the auto-run file fails on them. Its array form
// has a single element, so `["/a"]` reads as `cwd` "/a" and `[]` is too short. A bare string is
// not taken as the path.
const Row kPendingRows[] = {
    {"{}", "{}\n"},
    {R"({"t2":{"cwd":"/b"},"t1":["/a"]})",
     "{\n  \"t1\": {\n    \"cwd\": \"/a\"\n  },\n  \"t2\": {\n    \"cwd\": \"/b\"\n  }\n}\n"},
    // an extra key is skipped
    {R"({"t1":{"x":[1],"cwd":"/a"}})", "{\n  \"t1\": {\n    \"cwd\": \"/a\"\n  }\n}\n"},
    {R"({"t1":{}})", "missing field `cwd` at line 1 column 8"},
    {R"({"t1":{"cwd":"/a","cwd":"/b"}})", "duplicate field `cwd` at line 1 column 23"},
    {R"({"t1":[]})", "invalid length 0, expected struct Pending with 1 element at line 1 column 8"},
    {R"({"t1":"/a"})", R"(invalid type: string "/a", expected struct Pending at line 1 column 10)"},
    {R"(["t1"])", "invalid type: sequence, expected a map at line 1 column 0"},
};

TEST(AutoRunFile, ReadAndWrittenBack) {
  for (const Row& row : kAutoRunRows) {
    SCOPED_TRACE(row.text);
    auto map = auto_run_from_text(row.text);
    // One failing entry yields an error for the whole text, not a map of the remaining entries.
    EXPECT_EQ(map ? auto_run_to_text(*map) : map.error(), row.outcome);
  }
}

TEST(ResetJournalFile, ReadAndWrittenBack) {
  for (const Row& row : kPendingRows) {
    SCOPED_TRACE(row.text);
    auto map = pending_from_text(row.text);
    EXPECT_EQ(map ? pending_to_text(*map) : map.error(), row.outcome);
  }
}

TEST(AutoRunFile, KeysInByteOrderWithEscapes) {
  // The keys are inserted out of order to show that they are compared as unsigned bytes: `/`
  // (0x2F) comes before `c` (0x63), `z` (0x7A) before the first byte of `é` (0xC3), and `B` (0x42)
  // before `b` (0x62). Paths that differ only in case remain separate entries.
  AutoRunMap map;
  map["c:\\work\\b"] = ProviderFlags{false, false, false};
  map["c:\\work\\B"] = ProviderFlags{true, false, true};
  map["/é"] = ProviderFlags{};
  map["/z"] = ProviderFlags{};
  // Backslashes are doubled in the JSON text while `é` stays as UTF-8; reading the text back must
  // restore both.
  const std::string text = auto_run_to_text(map);
  EXPECT_EQ(
      text,
      "{\n"
      "  \"/z\": {\n    \"harness\": false,\n    \"claude\": false,\n    \"codex\": false\n  },\n"
      "  \"/é\": {\n    \"harness\": false,\n    \"claude\": false,\n    \"codex\": false\n  },\n"
      "  \"c:\\\\work\\\\B\": {\n    \"harness\": true,\n    \"claude\": false,\n"
      "    \"codex\": true\n  },\n"
      "  \"c:\\\\work\\\\b\": {\n    \"harness\": false,\n    \"claude\": false,\n"
      "    \"codex\": false\n  }\n"
      "}\n");
  auto back = auto_run_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, map);
}

TEST(AutoRunFile, EmptyJournalIsThreeBytes) {
  // An empty map has no line break between its braces: two braces and the final newline make three
  // bytes.
  EXPECT_EQ(pending_to_text({}), "{}\n");
  EXPECT_EQ(auto_run_to_text({}), "{}\n");
}

TEST(ProviderFlags, CompactReply) {
  // The reply has no indentation and no final newline, unlike the file. Default flags are all
  // false, and all three are still written.
  EXPECT_EQ(serialize_provider_flags({}), R"({"harness":false,"claude":false,"codex":false})");
  EXPECT_EQ(serialize_provider_flags({true, false, true}),
            R"({"harness":true,"claude":false,"codex":true})");
}

TEST(Provider, SelectsTheFlagOfItsName) {
  ProviderFlags flags;
  // flag_of gives access to the member itself, so the assignment changes `flags`. If it returned a
  // copy, the comparison on the next line would fail.
  flag_of(flags, Provider::kClaude) = true;
  EXPECT_EQ(flags, (ProviderFlags{false, true, false}));
  flag_of(flags, Provider::kCodex) = true;
  // std::as_const makes flag_of work on a const object, which has to select the same members as
  // the writable access above.
  EXPECT_TRUE(flag_of(std::as_const(flags), Provider::kCodex));
  EXPECT_FALSE(flag_of(std::as_const(flags), Provider::kHarness));
}

TEST(Provider, ReadFromTheArgument) {
  struct Case {
    std::string_view argument;
    std::string_view outcome;
  };
  // The argument takes the same two forms as a window action: a name, or a map with one name and
  // null. In the map form the name is checked as well, so `Claude` is an unknown variant even with
  // a null value.
  const Case cases[] = {
      {R"("harness")", "harness"},
      {R"("codex")", "codex"},
      {R"({"claude":null})", "claude"},
      {R"("Codex")", "unknown variant `Codex`, expected one of `harness`, `claude`, `codex`"},
      {R"({"claude":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"Claude":null})",
       "unknown variant `Claude`, expected one of `harness`, `claude`, `codex`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"claude":null,"codex":null})", "invalid value: map, expected map with a single key"},
      {R"(2)", "invalid type: integer `2`, expected variant identifier"},
      {R"(null)", "invalid type: null, expected variant identifier"},
      {R"(["codex"])", "invalid type: sequence, expected variant identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // Each argument in the table has to be valid JSON, because the parse result is dereferenced
    // without a check; the failures tested here are those of arg_provider alone.
    auto provider = arg_provider(*json::parse(c.argument));
    // The name is copied into a std::string so that both branches of the conditional have the same
    // type as the error text.
    EXPECT_EQ(provider ? std::string(json::enum_text(*provider)) : provider.error(), c.outcome);
  }
}

}  // namespace
}  // namespace velka::records
