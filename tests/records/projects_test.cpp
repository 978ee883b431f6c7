// Projects of the registry file and replies, and the template kind argument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.hpp"
#include "records/projects.hpp"

namespace velka::records {
namespace {

// Covers how a project is read, how the registry file is written and how the template kind
// argument is understood. Both tables use this row shape: an input in JSON and either the result
// as text or the failure message. Projects are read straight from text, so their messages end in a
// position; kinds are read from a parsed value, so theirs do not.
struct Row {
  std::string_view input;
  std::string_view outcome;
};

// One project as JSON text, then the compact project or the failure.
const Row kProjectRows[] = {
    {R"({"path":"/p","name":"p"})", R"({"path":"/p","name":"p"})"},
    {R"({"name":"p","path":"/p"})", R"({"path":"/p","name":"p"})"},
    // an extra member is dropped
    {R"({"path":"/p","extra":{"a":[1,{}]},"name":"p"})", R"({"path":"/p","name":"p"})"},
    {R"({"path":"","name":""})", R"({"path":"","name":""})"},
    {R"({"path":"/p"})", "missing field `name` at line 1 column 13"},
    {R"({})", "missing field `path` at line 1 column 2"},
    {R"({"path":"/p","name":null})", "invalid type: null, expected a string at line 1 column 24"},
    {R"({"path":"/p","path":"/q","name":"p"})", "duplicate field `path` at line 1 column 19"},
    {R"(["/p","p"])", R"({"path":"/p","name":"p"})"},
    {R"(["/p"])", "invalid length 1, expected struct Project with 2 elements at line 1 column 6"},
    {R"(["/p","p","x"])", "trailing characters at line 1 column 11"},
    {R"("/p")", R"(invalid type: string "/p", expected struct Project at line 1 column 4)"},
};

// Empty strings are accepted for both members, whereas a missing or null one is refused. The
// output order is fixed as path, then name, whatever order the input had.
TEST(Project, ReadFromText) {
  for (const Row& row : kProjectRows) {
    SCOPED_TRACE(row.input);
    auto project = json::from_text<Project>(row.input);
    EXPECT_EQ(project ? json::to_text(*project) : project.error(), row.outcome);
  }
}

// Writes the registry indented, reads it back, and then tries the empty list and two malformed
// files.
TEST(Project, RegistryFile) {
  const std::vector<Project> one = {{"/p", "p"}};
  const std::string file = json::to_text(one, json::Layout::kIndented);
  EXPECT_EQ(file, "[\n  {\n    \"path\": \"/p\",\n    \"name\": \"p\"\n  }\n]");
  auto back = projects_from_text(file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, one);

  // An empty registry is written as `[]`, and the read below accepts it as an empty list, not as a
  // failure.
  EXPECT_EQ(json::to_text(std::vector<Project>{}, json::Layout::kIndented), "[]");
  auto empty = projects_from_text("[]");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // The reader wants the list itself and turns down a lone project before consuming its first
  // character, hence column 0.
  EXPECT_EQ(projects_from_text(R"({"path":"/p","name":"p"})").error(),
            "invalid type: map, expected a sequence at line 1 column 0");
  // The second project lacks its name, and that fails the whole list. The first object ends in
  // column 25, a comma follows, and the second closes in column 39.
  EXPECT_EQ(projects_from_text(R"([{"path":"/p","name":"p"},{"path":"/q"}])").error(),
            "missing field `name` at line 1 column 39");
}

TEST(Project, RepliesAndValue) {
  const std::vector<Project> list = {{"/a", "a"}, {"", ""}};
  EXPECT_EQ(json::to_text(list), R"([{"path":"/a","name":"a"},{"path":"","name":""}])");
  // The value form orders members by key, so `name` precedes `path`, the reverse of the text form.
  EXPECT_EQ(json::to_text(json::to_value(Project{"/p", "p"})), R"({"name":"p","path":"/p"})");
}

// A kind is either its bare name or an object with that name as its single key and null as the
// content. Names match exactly, so a different case or a dash makes an unknown variant.
TEST(ProjectKind, ReadFromTheArgument) {
  const Row rows[] = {
      {R"("empty")", "empty"},
      {R"("rust_cli")", "rust_cli"},
      {R"({"web":null})", "web"},
      {R"("Rust_cli")", "unknown variant `Rust_cli`, expected one of `empty`, `rust_cli`, `web`"},
      {R"("rust-cli")", "unknown variant `rust-cli`, expected one of `empty`, `rust_cli`, `web`"},
      {R"("rustCli")", "unknown variant `rustCli`, expected one of `empty`, `rust_cli`, `web`"},
      {R"({"web":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"web":null,"empty":null})", "invalid value: map, expected map with a single key"},
      {R"(null)", "invalid type: null, expected variant identifier"},
      {R"(3)", "invalid type: integer `3`, expected variant identifier"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto kind = project_kind_from_value(*json::parse(row.input));
    // Success is compared by the kind's written name, which also checks that reading and writing
    // use the same spelling.
    EXPECT_EQ(kind ? std::string(json::enum_text(*kind)) : kind.error(), row.outcome);
  }
}

}  // namespace
}  // namespace velka::records
