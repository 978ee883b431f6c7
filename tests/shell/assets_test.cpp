/*
 * Tests the files built into the program: which file a request path gets, the content type for a
 * name, and the content security policy of a page. File contents are compared with the source
 * tree, and the number of script hashes with the script tags found in the served page. Edits to a
 * page therefore need no new numbers here, but the program must be rebuilt from the same tree the
 * tests read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/assets.hpp"

namespace velka::shell {
namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string and
// no error, so a wrong path shows up as a failed comparison in the caller.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedAssets, RequestPathsFollowTheLookupRule) {
  const Assets& assets = Assets::embedded();
  struct Row {
    const char* request;
    const char* served;
  } rows[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/missing.js", "/index.html"},
      {"/artifact-window", "/artifact-window.html"},
      {"/artifact%2Dwindow", "/artifact-window.html"},
      {"/vendor/three.module.js", "/vendor/three.module.js"},
      {"/vendor/controls/OrbitControls.js", "/vendor/controls/OrbitControls.js"},
      {"/vendor/marked.js", "/vendor/marked.js"},
      {"/vendor/LICENSES.txt", "/vendor/LICENSES.txt"},
  };
  // An unknown path is answered with the index page, so getting an asset proves little and the
  // served path is compared too. For "/artifact%2Dwindow" the %2D is decoded to "-" first, and
  // only then does the name with ".html" added match.
  for (const auto& row : rows) {
    auto asset = assets.serve(row.request);
    // The assertion ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(asset) << row.request;
    EXPECT_EQ(asset->path, row.served) << row.request;
  }
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
  struct Row {
    const char* path;
    const char* prefix;
  } rows[] = {
      {"/index.html", "text/html"},   {"/a/b.css", "text/css"},
      {"/x.js", "text/javascript"},   {"/x.mjs", "text/javascript"},
      {"/LICENSE.txt", "text/plain"}, {"/blob", "application/octet-stream"},
  };
  for (const auto& row : rows) {
    // rfind with position 0 can match only at the start, so the type may be followed by parameters
    // such as a charset.
    EXPECT_EQ(content_type_for(row.path).rfind(row.prefix, 0), 0u) << row.path;
  }
}

TEST(EmbeddedAssets, FilesAreTheUiFolderByteForByte) {
  const Assets& assets = Assets::embedded();
  const std::string root = VELKA_SOURCE_DIR;
  // read takes the exact path and has no fallback: "/nope.html" below gives no value, where serve
  // would give the index page.
  EXPECT_EQ(assets.read("/vendor/three.module.js"),
            read_file(root + "/node_modules/three/build/three.module.js"));
  EXPECT_EQ(assets.read("/index.html"), read_file(root + "/ui/index.html"));
  EXPECT_EQ(assets.read("/vendor/LICENSE-three.txt"),
            read_file(root + "/node_modules/three/LICENSE"));
  EXPECT_FALSE(assets.read("/nope.html").has_value());
  EXPECT_NE(shell_page_script().find("__VELKA_SHELL__"), std::string_view::npos);
}

TEST(EmbeddedAssets, EveryPageHasAPolicyWithOneHashPerInlineScript) {
  const Assets& assets = Assets::embedded();
  for (std::string_view path : assets.paths()) {
    if (!path.ends_with(".html")) continue;
    std::string html = *assets.read(path);
    size_t inline_scripts = 0;
    // The search moves on by one character after each hit, so each opening tag is counted once.
    // The closing "</script" does not match because of its slash.
    for (size_t at = html.find("<script"); at != std::string::npos;
         at = html.find("<script", at + 1)) {
      // Only the text up to the first ">" is searched, so " src=" inside the body of a script does
      // not make it look like an external one.
      std::string tag = html.substr(at, html.find('>', at) - at);
      if (tag.find(" src=") == std::string::npos) ++inline_scripts;
    }
    std::string policy = content_security_policy(path, "'nonce-abc'");
    size_t hashes = 0;
    for (size_t at = policy.find("'sha256-"); at != std::string::npos;
         at = policy.find("'sha256-", at + 1))
      ++hashes;
    // A browser refuses an inline script whose hash is not in the policy. One hash too few means a
    // dead script, one too many a stale entry.
    EXPECT_EQ(hashes, inline_scripts) << path;
    EXPECT_NE(policy.find("script-src 'self' "), std::string::npos) << policy;
    // The semicolon right after the nonce shows that the extra source was put at the end of its
    // directive.
    EXPECT_NE(policy.find(" 'nonce-abc'; "), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("script-src 'self' 'unsafe-inline'"), std::string::npos) << policy;
  }
  // Frames come only from the sources a face names; by default none but the app's.
  EXPECT_EQ(content_security_policy("/index.html").find("frame-src"), std::string::npos);
  // The third argument adds a directive of its own between two others, so the separators on both
  // sides are part of the expected text.
  EXPECT_NE(content_security_policy("/index.html", "", "http://127.0.0.1:*")
                .find("; frame-src http://127.0.0.1:*; object-src 'none'"),
            std::string::npos);
  // Only the main page loads web images, and only over https.
  EXPECT_NE(content_security_policy("/index.html").find("img-src 'self' data: blob: https:; "),
            std::string::npos);
  EXPECT_NE(content_security_policy("/artifact-window.html").find("img-src 'self' data: blob:; "),
            std::string::npos);
  // Pages play audio they made themselves (blob addresses), nothing from outside.
  EXPECT_NE(content_security_policy("/index.html").find("; media-src 'self' blob:; "),
            std::string::npos);
  // A page of no table gets the policy without any inline script.
  EXPECT_NE(content_security_policy("/nope.html").find("script-src 'self'; "), std::string::npos);
}

}  // namespace
}  // namespace velka::shell
