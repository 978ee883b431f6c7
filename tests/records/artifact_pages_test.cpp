// Artifact pages: `meta.json` with its versions, and the summary and change
// records of the list replies.
#include <gtest/gtest.h>

#include "json/write.hpp"
#include "records/artifact_pages.hpp"

namespace velka::records {
namespace {

// What a meta.json text reads as. Meta has no writer of its own; the test
// shows the read record in the framework's compact form.
std::string outcome(std::string_view text) {
  // The reader's failure text is returned unchanged, so one string field in a row can hold either
  // the rewritten record or the error with its position.
  auto meta = meta_from_text(text);
  return meta ? json::to_text(*meta) : meta.error();
}

TEST(Meta, FileCases) {
  // A missing `scope` reads as "" and a missing `originProject` as null, but an explicit null for
  // `scope` fails. In the array form the first four elements are required: three give "invalid
  // length 3", four to six are read, and a seventh gives "trailing characters". Unknown keys such
  // as `extra` are skipped. `kind` is a name or a map from one name to null. For `n`, 4294967295
  // still fits, 4294967296 is an invalid value, and 18446744073709551616 no longer fits 64 bits,
  // so it is reported as a floating point number.
  struct Row {
    std::string_view text, outcome;
  } rows[] = {
      {R"({"id":"notiz-ab12cd","title":"Notiz","kind":"markdown","versions":[{"n":1,"created":1700000000000,"note":"Erste Fassung"}]})",
       R"({"id":"notiz-ab12cd","title":"Notiz","kind":"markdown","versions":[{"n":1,"created":1700000000000,"note":"Erste Fassung"}],"scope":"","originProject":null})"},
      {R"({"id":"a","title":"T","kind":"svg","versions":[],"originProject":null})",
       R"({"id":"a","title":"T","kind":"svg","versions":[],"scope":"","originProject":null})"},
      {R"({"originProject":"/home/u/p","scope":"global","versions":[[2,5],[1,3,"x"]],"kind":"mermaid","title":"","id":"a","extra":{"k":[1,{}]},"more":[null]})",
       R"({"id":"a","title":"","kind":"mermaid","versions":[{"n":2,"created":5,"note":""},{"n":1,"created":3,"note":"x"}],"scope":"global","originProject":"/home/u/p"})"},
      {R"({"id":"a","title":"T","kind":{"svg":null},"versions":[]})",
       R"({"id":"a","title":"T","kind":"svg","versions":[],"scope":"","originProject":null})"},
      {R"(["a","T","html",[]])",
       R"({"id":"a","title":"T","kind":"html","versions":[],"scope":"","originProject":null})"},
      {R"(["a","T","html",[],"once"])",
       R"({"id":"a","title":"T","kind":"html","versions":[],"scope":"once","originProject":null})"},
      {R"(["a","T","html",[],"global","/p"])",
       R"({"id":"a","title":"T","kind":"html","versions":[],"scope":"global","originProject":"/p"})"},
      {R"({"id":"a","title":"T","kind":"html","versions":[{"n":4294967295,"created":18446744073709551615}]})",
       R"({"id":"a","title":"T","kind":"html","versions":[{"n":4294967295,"created":18446744073709551615,"note":""}],"scope":"","originProject":null})"},
      // Failures.
      {R"({"id":"a","title":"T","kind":"html","versions":[],"scope":null})",
       "invalid type: null, expected a string at line 1 column 62"},
      {R"({"id":"a","title":"T"})", "missing field `kind` at line 1 column 22"},
      {R"({"id":"a","title":"T","kind":"html"})", "missing field `versions` at line 1 column 36"},
      {R"({"title":"T","kind":"html","versions":[]})", "missing field `id` at line 1 column 41"},
      {R"({"id":"a","title":"T","kind":"html","versions":[{"n":1}]})",
       "missing field `created` at line 1 column 55"},
      {R"({"id":"a","title":"T","kind":"html","versions":[{"n":1,"created":2,"note":null}]})",
       "invalid type: null, expected a string at line 1 column 78"},
      {R"({"id":"a","title":"T","kind":"html","versions":[[1]]})",
       "invalid length 1, expected struct Version with 3 elements at line 1 column 51"},
      {R"({"id":"a","title":"T","kind":"html","versions":[[1,2,"n",4]]})",
       "trailing characters at line 1 column 58"},
      {R"({"id":"a","title":"T","kind":"html","versions":[1]})",
       "invalid type: integer `1`, expected struct Version at line 1 column 49"},
      {R"({"id":"a","title":"T","kind":"html","versions":[{"n":4294967296,"created":1}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 63"},
      {R"({"id":"a","title":"T","kind":"html","versions":[{"n":-1,"created":1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 55"},
      {R"({"id":"a","title":"T","kind":"html","versions":[{"n":3.0,"created":1}]})",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 56"},
      {R"({"id":"a","title":"T","kind":"html","versions":[{"n":18446744073709551616,"created":1}]})",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 73"},
      {R"({"id":"a","title":"T","kind":"html","versions":[{"n":1,"created":1e3}]})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 68"},
      {R"({"id":"a","title":"T","kind":"html","versions":[{"n":1,"created":2.0}]})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 68"},
      {R"({"id":"a","title":"T","kind":"HTML","versions":[]})",
       "unknown variant `HTML`, expected one of `html`, `markdown`, `svg`, `mermaid` at line 1 "
       "column 35"},
      {R"({"id":"a","title":"T","kind":5,"versions":[]})", "expected value at line 1 column 30"},
      {R"({"id":"a","title":"T","kind":null,"versions":[]})", "expected value at line 1 column 30"},
      {R"({"id":"a","title":"T","kind":["svg"],"versions":[]})",
       "expected value at line 1 column 30"},
      {R"({"id":"a","title":"T","kind":{"svg":null,"html":null},"versions":[]})",
       "expected value at line 1 column 40"},
      {R"({"id":"a","title":"T","kind":"svg","versions":{}})",
       "invalid type: map, expected a sequence at line 1 column 46"},
      {R"({"id":"a","id":"b","title":"T","kind":"svg","versions":[]})",
       "duplicate field `id` at line 1 column 14"},
      {R"(["a","T","html"])",
       "invalid length 3, expected struct Meta with 6 elements at line 1 column 16"},
      {R"(["a","T","html",[],"",null,1])", "trailing characters at line 1 column 28"},
      {R"("a")", R"(invalid type: string "a", expected struct Meta at line 1 column 3)"},
  };
  // Columns are part of the expected text. A missing field is reported at the closing brace of its
  // object: `{"id":"a","title":"T"}` is 22 characters long, hence column 22. A duplicate is
  // reported at the end of the second key, here column 14 for `id`.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(outcome(row.text), row.outcome);
  }
}

// Builds the record in memory, without going through the reader, so the summary tests depend only
// on the versions and the scope they pass in. The title holds quotation marks on purpose for the
// expected JSON, which must show them escaped. `originProject` keeps its default.
Meta meta_with_versions(std::vector<Version> versions, std::string scope) {
  Meta meta;
  meta.id = "plan-x1y2z3";
  meta.title = "Plan \"A\"";
  meta.kind = ArtifactKind::kSvg;
  meta.versions = std::move(versions);
  meta.scope = std::move(scope);
  return meta;
}

TEST(ArtifactSummary, ReducesScopeAndCountsVersions) {
  // The highest number, 3, stands in the middle, so taking the first or the last entry would give
  // a wrong result. The latest creation, 300, belongs to the same entry; the gappy list further
  // down separates the two.
  const Meta meta = meta_with_versions({{1, 100, ""}, {3, 300, ""}, {2, 250, ""}}, "global");
  EXPECT_EQ(json::to_text(artifact_summary(meta)),
            R"({"scope":"global","id":"plan-x1y2z3","title":"Plan \"A\"","kind":"svg",)"
            R"("versions":3,"updated":300})");
  // `created` is the time passed as the second argument, not the 300 stored with version 3.
  EXPECT_EQ(json::to_text(artifact_change(meta, 1700000000123)),
            R"({"id":"plan-x1y2z3","title":"Plan \"A\"","kind":"svg","version":3,)"
            R"("created":1700000000123})");

  // Only the exact text "global" keeps its scope. Everything else is reduced to "once", including
  // the empty scope that a meta.json without the field reads as; neither case nor a trailing blank
  // is forgiven.
  struct Row {
    std::string scope, written;
  } scopes[] = {{"global", "global"},
                {"", "once"},
                {"once", "once"},
                {"Global", "once"},
                {"global ", "once"}};
  for (const Row& row : scopes) {
    EXPECT_EQ(artifact_summary(meta_with_versions({}, row.scope)).scope, row.written) << row.scope;
  }
}

TEST(ArtifactSummary, WithoutVersions) {
  const Meta empty = meta_with_versions({}, "");
  const ArtifactSummary summary = artifact_summary(empty);
  EXPECT_EQ(summary.versions, 0u);
  EXPECT_EQ(summary.updated, 0u);
  // With no versions the change record still names version 1, although the summary counts 0 and
  // gives 0 as the update time.
  EXPECT_EQ(artifact_change(empty, 5).version, 1u);
  // The count is of versions, not the highest number; `updated` is the latest
  // creation, wherever it stands.
  const Meta gappy = meta_with_versions({{7, 900, ""}, {9, 100, ""}}, "");
  EXPECT_EQ(artifact_summary(gappy).versions, 2u);
  EXPECT_EQ(artifact_summary(gappy).updated, 900u);
  // Version 9 is reported although version 7 was created later (900 against 100). Together with
  // the list 1, 3, 2 above, this settles that the highest number counts, not the last entry or the
  // newest one.
  EXPECT_EQ(artifact_change(gappy, 0).version, 9u);
}

TEST(Version, WritesEveryMember) {
  EXPECT_EQ(json::to_text(Version{1, 1700000000000, ""}),
            R"({"n":1,"created":1700000000000,"note":""})");
  EXPECT_EQ(json::to_text(Version{4294967295, 0, "Vom Sync-Server übernommen"}),
            R"({"n":4294967295,"created":0,"note":"Vom Sync-Server übernommen"})");
}

// The extension equals the text for html and svg but not for the other two, so a file name must
// not be built from the text: markdown gives md, mermaid gives mmd. The JSON string and the JSON
// value both carry the text, never the extension.
TEST(ArtifactKind, TextsAndExtensions) {
  struct Row {
    ArtifactKind kind;
    std::string_view text, extension;
  } rows[] = {
      {ArtifactKind::kHtml, "html", "html"},
      {ArtifactKind::kMarkdown, "markdown", "md"},
      {ArtifactKind::kSvg, "svg", "svg"},
      {ArtifactKind::kMermaid, "mermaid", "mmd"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(artifact_kind_text(row.kind), row.text);
    EXPECT_EQ(artifact_kind_extension(row.kind), row.extension);
    EXPECT_EQ(json::to_text(row.kind), json::quote(row.text));
    EXPECT_EQ(json::to_value(row.kind), json::Value(row.text));
  }
}

}  // namespace
}  // namespace velka::records
