// Test helper: prints what the artifact server sends, so the browser tests
// can serve it. usage:
//   render_artifact_page page <kind> <title> <key>   (the version's text on stdin)
//   render_artifact_page policy
//   render_artifact_page lib <name>
#include <iostream>
#include <iterator>
#include <string>

#include "artifacts/artifact_store.hpp"
#include "shell/assets.hpp"

int main(int argc, char** argv) {
  using namespace velka;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "policy") {
    std::cout << artifacts::artifact_page_policy();
    return 0;
  }
  if (mode == "lib" && argc == 3) {
    auto bytes = shell::page_library(argv[2]);
    if (!bytes) return 1;
    std::cout << *bytes;
    return 0;
  }
  if (mode == "page" && argc == 5) {
    const std::string kind = argv[2];
    records::ArtifactKind parsed = records::ArtifactKind::kHtml;
    for (auto candidate : {records::ArtifactKind::kHtml, records::ArtifactKind::kMarkdown,
                           records::ArtifactKind::kSvg, records::ArtifactKind::kMermaid}) {
      if (records::artifact_kind_text(candidate) == kind) parsed = candidate;
    }
    std::string content(std::istreambuf_iterator<char>(std::cin), {});
    std::cout << artifacts::render_artifact_page(parsed, argv[3], content, argv[4]);
    return 0;
  }
  std::cerr << "usage: render_artifact_page page <kind> <title> <key> | policy | lib <name>\n";
  return 2;
}
