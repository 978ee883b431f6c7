#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/assets.hpp"

namespace velka::shell {
namespace {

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
  for (const auto& row : rows) {
    auto asset = assets.serve(row.request);
    ASSERT_TRUE(asset) << row.request;
    EXPECT_EQ(asset->path, row.served) << row.request;
  }
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
  struct Row {
    const char* path;
    const char* prefix;
  } rows[] = {
      {"/index.html", "text/html"},       {"/a/b.css", "text/css"},
      {"/x.js", "text/javascript"},       {"/x.mjs", "text/javascript"},
      {"/LICENSE.txt", "text/plain"},     {"/blob", "application/octet-stream"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(content_type_for(row.path).rfind(row.prefix, 0), 0u) << row.path;
  }
}

TEST(EmbeddedAssets, FilesAreTheUiFolderByteForByte) {
  const Assets& assets = Assets::embedded();
  const std::string root = VELKA_SOURCE_DIR;
  EXPECT_EQ(assets.read("/vendor/three.module.js"),
            read_file(root + "/node_modules/three/build/three.module.js"));
  EXPECT_EQ(assets.read("/index.html"), read_file(root + "/ui/index.html"));
  EXPECT_EQ(assets.read("/vendor/LICENSE-three.txt"),
            read_file(root + "/node_modules/three/LICENSE"));
  EXPECT_FALSE(assets.read("/nope.html").has_value());
  EXPECT_NE(shell_page_script().find("__VELKA_SHELL__"), std::string_view::npos);
}

}  // namespace
}  // namespace velka::shell
