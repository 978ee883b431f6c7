// The artifact pages: the shell page, the injected pieces and the libraries
// carried for them.
#include <gtest/gtest.h>

#include "artifacts/artifact_store.hpp"
#include "common/ascii.hpp"
#include "shell/assets.hpp"
#include "support/temp_home.hpp"

namespace velka::artifacts {
namespace {

using records::ArtifactKind;

// Renders artifact pages and checks where the injected pieces land, how titles and contents are
// escaped, which security policy is set and which libraries are carried. The expected pieces are
// built from the files in the source tree, and outline() swaps them for short markers so that a
// whole page can be compared as readable text. The placement and shell-page tests both go through
// outline(), so a change in how a piece is wrapped must be made in toolbar() or dropdowns() as
// well.
std::string source_file(const std::string& relative) {
  return velka::testing::slurp(std::string(VELKA_SOURCE_DIR) + "/" + relative);
}

// Must equal the injected piece byte for byte, tags included, or outline() finds nothing to
// replace. The static keeps the text, so the file is read once on first use.
const std::string& toolbar() {
  static const std::string text =
      "<script>" + source_file("ui/artifact-comment-inject.js") + "</script>";
  return text;
}
const std::string& dropdowns() {
  static const std::string text =
      "<style id=\"velka-dropdown-theme\">" + source_file("ui/dropdowns.css") + "</style>";
  return text;
}

// The page with the three injected pieces written as markers.
std::string outline(std::string page) {
  auto swap = [&](const std::string& piece, const std::string& marker) {
    // Replaces each copy found, so a piece injected twice shows up as two markers. The search
    // resumes at the marker itself, which works because no marker contains its piece.
    for (auto at = page.find(piece); at != std::string::npos; at = page.find(piece, at)) {
      page.replace(at, piece.size(), marker);
    }
  };
  swap(toolbar(), "[bar]");
  swap(dropdowns(), "[dd]");
  auto api = page.find("<script>(()=>{const h=");
  // This piece is recognised by its opening alone and cut up to its first closing tag; 9 is the
  // length of "</script>". Just the first copy is replaced, so a second one would stay visible in
  // the outline.
  if (api != std::string::npos) page.replace(api, page.find("</script>", api) + 9 - api, "[api]");
  return page;
}

TEST(ArtifactPage, InjectedFilesAreSafeToEmbed) {
  for (const char* file : {"ui/artifact-comment-inject.js", "ui/dropdowns.css"}) {
    // Tag names in HTML ignore case, so the text is lowered before the search. A closing tag
    // inside either file would end the element it is wrapped in too early.
    std::string text = ascii_lower(source_file(file));
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find("<head>"), std::string::npos) << file;
    EXPECT_EQ(text.find("</script"), std::string::npos) << file;
    EXPECT_EQ(text.find("</style"), std::string::npos) << file;
  }
}

TEST(ArtifactPage, HtmlPlacement) {
  struct Row {
    // The script piece goes right after a bare "<head>" in any case; a head with attributes does
    // not count, and it then goes after the doctype or to the very start. The styles go before the
    // last "</head>", so the one inside a script string is passed over, or to the end if there is
    // none. The toolbar comes last.
    std::string page, outline;
  } rows[] = {
      {"<HTML><HEAD><title>x</title></HEAD><body>b</body></HTML>",
       "<HTML><HEAD>[api]<title>x</title>[dd]</HEAD><body>b</body></HTML>[bar]"},
      {"<!DOCTYPE html><html><head lang=\"de\"></head><p>a</p>",
       "<!DOCTYPE html>[api]<html><head lang=\"de\">[dd]</head><p>a</p>[bar]"},
      {"<head class=\"x\"></head>text", "[api]<head class=\"x\">[dd]</head>text[bar]"},
      {"<p>no head</p>", "[api]<p>no head</p>[dd][bar]"},
      {"<head><script>let s='</head>'</script></head><body></body>",
       "<head>[api]<script>let s='</head>'</script>[dd]</head><body></body>[bar]"},
      {"", "[api][dd][bar]"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outline(render_artifact_page(ArtifactKind::kHtml, "ignored", row.page, "K")),
              row.outline)
        << row.page;
  }
}

TEST(ArtifactPage, ShellPages) {
  const std::string head =
      "<!doctype html><html lang=\"de\"><head>[api]<meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>";
  struct Row {
    ArtifactKind kind;
    std::string title, content, libraries, encoded;
  } rows[] = {
      {ArtifactKind::kMarkdown, "a&<>\"", "x</script><b>\"\\\n\t\x01\x1f\b\f\ré",
       "<script src=\"/K/lib/marked.min.js\"></script><script "
       "src=\"/K/lib/mermaid.min.js\"></script>",
       "\"x\\u003c/script>\\u003cb>\\\"\\\\\\n\\t\\u0001\\u001f\\b\\f\\ré\""},
      {ArtifactKind::kMermaid, "M", "graph TD; A-->B",
       "<script src=\"/K/lib/mermaid.min.js\"></script>", "\"graph TD; A-->B\""},
      {ArtifactKind::kSvg, "S", "<svg/>", "", "\"\\u003csvg/>\""},
  };
  for (const auto& row : rows) {
    std::string page = outline(render_artifact_page(row.kind, row.title, row.content, "K"));
    // Just the Markdown row has a title with special characters; the other titles come through
    // unchanged.
    std::string title = row.kind == ArtifactKind::kMarkdown ? "a&amp;&lt;&gt;&quot;" : row.title;
    ASSERT_TRUE(page.starts_with(head + title + "</title><style>")) << page.substr(0, 300);
    // The style text between the title and this tail is not compared. The "K" passed to the
    // renderer reappears as the first path segment of the library addresses.
    std::string tail = "</style>" + row.libraries + "[dd]</head><body data-kind=\"" +
                       std::string(records::artifact_kind_text(row.kind)) +
                       "\"><main id=\"doc\"></main><script id=\"src\" type=\"application/json\">" +
                       row.encoded + "</script><script>";
    EXPECT_NE(page.find(tail), std::string::npos) << page;
    EXPECT_TRUE(page.ends_with("</script></body></html>[bar]"));
  }
}

TEST(ArtifactPage, Policy) {
  const std::string head =
      "default-src 'none'; script-src 'self' 'unsafe-inline' 'unsafe-eval' "
      "https://cdn.jsdelivr.net https://unpkg.com https://cdnjs.cloudflare.com; style-src "
      "'self' 'unsafe-inline' https://fonts.googleapis.com https://cdn.jsdelivr.net "
      "https://unpkg.com; font-src https://fonts.gstatic.com data:; img-src 'self' data: "
      "blob:; media-src data: blob:; connect-src 'self'; frame-src 'none'; form-action "
      "'none'; base-uri 'none'; frame-ancestors ";
  // No page may frame an artifact page, unless the web face's origin is set.
  EXPECT_EQ(artifact_page_policy(), head + "'none'");
  set_artifact_page_frame_ancestors("http://127.0.0.1:4321");
  EXPECT_EQ(artifact_page_policy(), head + "http://127.0.0.1:4321");
  // The setting lasts beyond this test, so the starting policy is put back for whatever runs later
  // in the same process.
  set_artifact_page_frame_ancestors("");
  EXPECT_EQ(artifact_page_policy(), head + "'none'");
}

TEST(PageLibraries, AreThePackageFilesAndNotServedByTheApp) {
  struct Row {
    std::string name, package_file;
  } rows[] = {
      {"marked.min.js", "node_modules/marked-18/lib/marked.umd.js"},
      {"mermaid.min.js", "node_modules/mermaid/dist/mermaid.min.js"},
  };
  for (const auto& row : rows) {
    auto bytes = shell::page_library(row.name);
    ASSERT_TRUE(bytes) << row.name;
    // Compared inside EXPECT_TRUE, so a mismatch does not print two whole libraries, as EXPECT_EQ
    // would.
    EXPECT_TRUE(*bytes == source_file(row.package_file)) << row.name;
    // Unpacked once: the second call gives the same bytes.
    EXPECT_EQ(shell::page_library(row.name)->data(), bytes->data());
    // The app's assets still answer such a request, but with a file of another name, so the check
    // looks at the path served and not at a missing result.
    EXPECT_FALSE(shell::Assets::embedded().serve("/" + row.name)->path.ends_with(row.name));
    EXPECT_FALSE(shell::Assets::embedded().serve("/lib/" + row.name)->path.ends_with(row.name));
  }
  EXPECT_FALSE(shell::page_library("three.js"));
}

}  // namespace
}  // namespace velka::artifacts
