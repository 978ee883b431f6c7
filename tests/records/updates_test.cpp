// The release feed's reply as the update check reads it, and the status the
// check answers the UI with.
#include <gtest/gtest.h>

#include "records/updates.hpp"

namespace velka::records {
namespace {

// What a body reads as: the assets as "name -> address" lines, or the
// failure text.
std::string outcome(std::string_view body) {
  // The body goes in as text, so a failure includes the line and column at which reading stopped.
  auto release = release_from_text(body);
  if (!release) return release.error();
  std::string out;
  // Assets are joined in the order the reader returns them, so a reader that reordered them would
  // fail the tests.
  for (const ReleaseAsset& a : release->assets)
    out += a.name + " -> " + a.browser_download_url + ";";
  // An asset adds at least its arrow and semicolon, even with empty strings. An empty `out`
  // therefore means an empty list, which gets a visible text of its own.
  return out.empty() ? "(no assets)" : out;
}

// A feed reply trimmed from a real one: many members besides the assets.
constexpr std::string_view kFeedReply = R"({
  "id": 41, "tag_name": "v0.4.33", "target_commitish": "main", "name": "Velka 0.4.33",
  "body": "Fehlerbehebungen\n- schneller", "url": "https://git.example/api/v1/repos/v/v/releases/41",
  "html_url": "https://git.example/v/v/releases/tag/v0.4.33", "tarball_url": null,
  "draft": false, "prerelease": false, "created_at": "2024-05-01T10:00:00Z",
  "published_at": "2024-05-01T10:00:00Z",
  "author": {"id": 1, "login": "ci", "full_name": "", "avatar_url": "", "is_admin": false},
  "assets": [
    {"id": 7, "name": "velka_0.4.33_amd64.AppImage", "size": 91234567, "download_count": 12,
     "created_at": "2024-05-01T10:00:00Z", "uuid": "5e1c", "type": "attachment",
     "browser_download_url": "https://git.example/attachments/5e1c"},
    {"browser_download_url": "https://git.example/attachments/9a0f", "size": 412,
     "name": "latest.json", "download_count": 300, "uuid": "9a0f", "extra": [1, {"a": null}]}
  ],
  "upload_url": "https://git.example/upload"
}
)";

// The reply has a `name` at the top level and in its author other members besides; neither may
// leak into the assets. The second asset lists its address before its name and has a nested
// `extra`, so members are matched by key and unknown ones skipped at whatever depth.
TEST(Release, ReadsOnlyTheAssets) {
  EXPECT_EQ(outcome(kFeedReply),
            "velka_0.4.33_amd64.AppImage -> https://git.example/attachments/5e1c;"
            "latest.json -> https://git.example/attachments/9a0f;");
}

// A missing asset field is reported at the asset's closing brace: column 33 in the row with just a
// name. If both are missing, `name` is reported. A wrong scalar is reported at its last character,
// so null ends at column 14, but a wrong object is reported before its brace is consumed, at
// column 10.
TEST(Release, BodyCases) {
  // Skipped members must still be valid JSON: `[1,}` under the unknown key `x` fails at column 21.
  // In `[[["a","b"]]]` the outer array is the release, the next one its assets and the innermost
  // one asset.
  struct Row {
    std::string_view body, outcome;
  } rows[] = {
      {R"({"assets":[]})", "(no assets)"},
      {R"( {"x":{"assets":1},"assets":[]} )", "(no assets)"},
      {R"({"assets":[["latest.json","x"]]})", "latest.json -> x;"},
      {R"([[["a","b"]]])", "a -> b;"},
      {R"({"assets":[{"name":"latest.json"}]})",
       "missing field `browser_download_url` at line 1 column 33"},
      {R"({"assets":[{"browser_download_url":"u"}]})", "missing field `name` at line 1 column 39"},
      {R"({"assets":[{}]})", "missing field `name` at line 1 column 13"},
      {R"({"assets":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"assets":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"name":"x"})", "missing field `assets` at line 1 column 12"},
      {R"({"assets":[],"assets":[]})", "duplicate field `assets` at line 1 column 21"},
      {R"({"assets":[{"name":5,"browser_download_url":"u"}]})",
       "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"assets":[["latest.json"]]})",
       "invalid length 1, expected struct ReleaseAsset with 2 elements at line 1 column 26"},
      {R"({"assets":["latest.json"]})",
       R"(invalid type: string "latest.json", expected struct ReleaseAsset at line 1 column 24)"},
      {R"([])", "invalid length 0, expected struct Release with 1 element at line 1 column 2"},
      {R"("assets")",
       R"(invalid type: string "assets", expected struct Release at line 1 column 8)"},
      {R"({"assets":[]} {"assets":[]})", "trailing characters at line 1 column 15"},
      {R"({"assets":[]},)", "trailing characters at line 1 column 14"},
      {R"({"assets":[],"x":[1,}]})", "expected value at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(outcome(row.body), row.outcome);
  }
}

// The braces fill the status in order: current version, available version, notes, ready flag.
// Unset optionals are written as null and their keys stay, so the UI finds the same four members
// in every row here.
TEST(UpdateStatus, WritesFourMembersCompact) {
  EXPECT_EQ(
      update_status_to_text({"0.4.32", std::nullopt, std::nullopt, true}),
      R"({"currentVersion":"0.4.32","availableVersion":null,"notes":null,"releaseReady":true})");
  // Only the flag differs from the case above, which shows that it is written independently of the
  // two optional members.
  EXPECT_EQ(
      update_status_to_text({"0.4.32", std::nullopt, std::nullopt, false}),
      R"({"currentVersion":"0.4.32","availableVersion":null,"notes":null,"releaseReady":false})");
  // The notes hold a newline and quotes, which must leave as escapes for the text to remain valid
  // JSON.
  EXPECT_EQ(update_status_to_text({"0.4.32", "0.4.33", "Neu:\n- \"Schnell\"", true}),
            R"({"currentVersion":"0.4.32","availableVersion":"0.4.33",)"
            R"("notes":"Neu:\n- \"Schnell\"","releaseReady":true})");
}

}  // namespace
}  // namespace velka::records
