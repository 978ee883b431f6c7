// Registered artifacts, artifact windows and the browser view: the registry
// file, the command arguments, the window list reply and the host test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/parse.hpp"
#include "records/artifact_windows.hpp"
#include "shell/shell.hpp"

namespace velka::records {
namespace {

// Checks how registered artifacts, window geometry, window actions and browser bounds are read and
// written, and which hosts the browser view refuses. Registry rows go through the text reader,
// whose failures end in a line and column. The other rows go through value_outcome, which parses
// to a JSON value first, so failures of the record reader carry no position. In both cases a
// successful read is written back as compact JSON and compared as a string. The host tests build
// their names from the shell's own constants.
template <class T>
std::string value_outcome(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "unparsable test input: " + value.error();
  auto read = json::from_value<T>(*value);
  return read ? json::to_text(*read) : read.error();
}

struct Row {
  std::string_view input, outcome;
};

TEST(ArtifactRegistry, FileCases) {
  // A wrong outer type is reported at column 0, a wrong element at the end of that element: `["i"`
  // gives column 4. Objects skip unknown keys such as `x`, while the array form must have exactly
  // four elements.
  const Row rows[] = {
      {"[]", "[]"},
      {" [ ] \n", "[]"},
      {R"([{"id":"1b4e28ba-2fa1-4d2e-9a1c-5c7e3f2a1b00","project":"/home/u/p","relativePath":"docs/a.md","name":"a.md","x":{}}])",
       R"([{"id":"1b4e28ba-2fa1-4d2e-9a1c-5c7e3f2a1b00","project":"/home/u/p","relativePath":"docs/a.md","name":"a.md"}])"},
      {R"([["i","/p","r",""]])", R"([{"id":"i","project":"/p","relativePath":"r","name":""}])"},
      {R"([{"id":"i","project":"/p","relativePath":"r"}])",
       "missing field `name` at line 1 column 45"},
      {R"([{"id":"i","relativePath":"r"}])", "missing field `project` at line 1 column 30"},
      {R"([{"id":"i","project":null,"relativePath":"r","name":"n"}])",
       "invalid type: null, expected a string at line 1 column 25"},
      {R"([{"id":"i","id":"j","project":"/p","relativePath":"r","name":"n"}])",
       "duplicate field `id` at line 1 column 15"},
      {R"([["i","/p","r"]])",
       "invalid length 3, expected struct Artifact with 4 elements at line 1 column 15"},
      {R"([["i","/p","r","n","x"]])", "trailing characters at line 1 column 20"},
      {R"(["i"])", R"(invalid type: string "i", expected struct Artifact at line 1 column 4)"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([] [])", "trailing characters at line 1 column 4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto read = artifacts_from_text(row.input);
    EXPECT_EQ(read ? json::to_text(*read) : read.error(), row.outcome);
  }
}

TEST(ArtifactRegistry, WritesTheFileIndentedAndRepliesCompact) {
  // The umlauts must come out as plain UTF-8, both in the indented file and in the compact reply.
  const std::vector<Artifact> one = {{"1b4e28ba-2fa1-4d2e-9a1c-5c7e3f2a1b00", "/home/u/Projekt",
                                      "docs/Übersicht.md", "Übersicht.md"}};
  // The file form indents by two blanks and ends at the closing bracket without a newline.
  const std::string text = artifacts_to_text(one);
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"id\": \"1b4e28ba-2fa1-4d2e-9a1c-5c7e3f2a1b00\",\n"
            "    \"project\": \"/home/u/Projekt\",\n"
            "    \"relativePath\": \"docs/Übersicht.md\",\n"
            "    \"name\": \"Übersicht.md\"\n"
            "  }\n"
            "]");
  auto back = artifacts_from_text(text);
  // Stops the test here on a failed read, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, one);
  EXPECT_EQ(artifacts_to_text({}), "[]");
  EXPECT_EQ(json::to_text(one[0]),
            R"({"id":"1b4e28ba-2fa1-4d2e-9a1c-5c7e3f2a1b00","project":"/home/u/Projekt",)"
            R"("relativePath":"docs/Übersicht.md","name":"Übersicht.md"})");
}

TEST(Geometry, ReadFromValue) {
  // `x` and `y` may be missing or null, and both cases end as null. `width` and `height` are
  // required and refuse null. A missing `pinned` means false, but an explicit null fails. The
  // array form takes four or five elements, so `[10,20,800,600]` leaves `pinned` false. Integers
  // become doubles: 800 is written as 800.0, and 18446744073709551615 is rounded to
  // 1.8446744073709552e19. With both sizes missing, `width` is the one named.
  const Row rows[] = {
      {R"({"width":800,"height":600})",
       R"({"x":null,"y":null,"width":800.0,"height":600.0,"pinned":false})"},
      {R"({"x":null,"y":20,"width":800.5,"height":600,"pinned":true,"z":[1]})",
       R"({"x":null,"y":20.0,"width":800.5,"height":600.0,"pinned":true})"},
      {R"({"x":-1e3,"y":-7,"width":1,"height":18446744073709551615})",
       R"({"x":-1000.0,"y":-7.0,"width":1.0,"height":1.8446744073709552e19,"pinned":false})"},
      {R"([10,20,800,600])", R"({"x":10.0,"y":20.0,"width":800.0,"height":600.0,"pinned":false})"},
      {R"([null,null,800,600,true])",
       R"({"x":null,"y":null,"width":800.0,"height":600.0,"pinned":true})"},
      {R"({"width":800,"height":600,"pinned":null})", "invalid type: null, expected a boolean"},
      {R"({"width":800,"height":600,"pinned":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"width":800})", "missing field `height`"},
      {R"({"x":1,"y":2})", "missing field `width`"},
      {R"({"width":null,"height":600})", "invalid type: null, expected f64"},
      {R"({"width":"800","height":600})", R"(invalid type: string "800", expected f64)"},
      {R"({"x":true,"width":1,"height":1})", "invalid type: boolean `true`, expected f64"},
      {R"([10,20,800])", "invalid length 3, expected struct Geometry with 5 elements"},
      {R"([10,20,800,600,false,1])", "invalid length 6, expected fewer elements in array"},
      {R"("big")", R"(invalid type: string "big", expected struct Geometry)"},
      {R"(5)", "invalid type: integer `5`, expected struct Geometry"},
      {R"(true)", "invalid type: boolean `true`, expected struct Geometry"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(value_outcome<Geometry>(row.input), row.outcome);
  }
}

TEST(ArtifactWindowState, WritesCompactWithTheGeometry) {
  // A window without geometry writes the key with null instead of leaving it out.
  ArtifactWindowState state{"/home/u/p", "plan-x1y2z3", 2, std::nullopt};
  EXPECT_EQ(json::to_text(state),
            R"({"project":"/home/u/p","id":"plan-x1y2z3","version":2,"geometry":null})");
  state.geometry = Geometry{std::nullopt, 12.5, 810, 600, true};
  EXPECT_EQ(json::to_text(state),
            R"({"project":"/home/u/p","id":"plan-x1y2z3","version":2,)"
            R"("geometry":{"x":null,"y":12.5,"width":810.0,"height":600.0,"pinned":true}})");
  // JSON has no notation for NaN or infinity, so each non-finite number is written as null. For
  // `x` and `y` that is the same output as an unset position; a null `width`, however, is refused
  // by the Geometry reader, as the rows of ReadFromValue show.
  state.geometry =
      Geometry{std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(),
               std::numeric_limits<double>::infinity(), 0.1, false};
  EXPECT_EQ(json::to_text(state),
            R"({"project":"/home/u/p","id":"plan-x1y2z3","version":2,)"
            R"("geometry":{"x":null,"y":null,"width":null,"height":0.1,"pinned":false}})");
  const std::vector<ArtifactWindowState> list = {{"/a", "b", 4294967295, std::nullopt}};
  EXPECT_EQ(json::to_text(list),
            R"([{"project":"/a","id":"b","version":4294967295,"geometry":null}])");
}

TEST(WindowAction, ReadFromValue) {
  constexpr std::string_view kList =
      "expected one of `drag`, `minimize`, `toggle_maximize`, `close`, `status`";
  // The three messages are named strings because Row holds only string views. A string
  // concatenated inside the table would be destroyed at the end of the declaration, leaving the
  // view dangling when the loop reads it.
  const std::string unknown_toggle = "unknown variant `togglemaximize`, " + std::string(kList);
  const std::string unknown_close = "unknown variant `Close`, " + std::string(kList);
  const std::string unknown_empty = "unknown variant ``, " + std::string(kList);
  // An action is either its name as a string or a map with that name as its single key and null as
  // the value. An empty map and one with two keys give the same failure. Names are matched
  // exactly, so `Close` and the empty string are unknown variants.
  const Row rows[] = {
      {R"("drag")", R"("drag")"},
      {R"("minimize")", R"("minimize")"},
      {R"("toggle_maximize")", R"("toggle_maximize")"},
      {R"("close")", R"("close")"},
      {R"("status")", R"("status")"},
      {R"({"close":null})", R"("close")"},
      {R"({"toggle_maximize":null})", R"("toggle_maximize")"},
      {R"("togglemaximize")", unknown_toggle},
      {R"("Close")", unknown_close},
      {R"("")", unknown_empty},
      {R"(3)", "invalid type: integer `3`, expected variant identifier"},
      {R"(null)", "invalid type: null, expected variant identifier"},
      {R"(false)", "invalid type: boolean `false`, expected variant identifier"},
      {R"(["close"])", "invalid type: sequence, expected variant identifier"},
      {R"({"close":1})", "invalid type: integer `1`, expected unit"},
      {R"({"close":null,"drag":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(value_outcome<WindowAction>(row.input), row.outcome);
  }
  // The rows above go from name to enumerator and back to name, so two names swapped in both
  // directions would go unnoticed there. These checks compare the enumerators themselves.
  EXPECT_EQ(json::from_value<WindowAction>(json::Value("toggle_maximize")).value(),
            WindowAction::kToggleMaximize);
  EXPECT_EQ(json::from_value<WindowAction>(json::Value("status")).value(), WindowAction::kStatus);
}

TEST(Bounds, ReadFromValue) {
  // Unlike Geometry, all four members are required and none accepts null. The array form therefore
  // needs exactly four elements: three are too few, five too many. With several members missing,
  // the first in the order x, y, width, height is named: `{"y":1}` reports `x`.
  const Row rows[] = {
      {R"({"x":10.5,"y":20.25,"width":300,"height":200.75})",
       R"({"x":10.5,"y":20.25,"width":300.0,"height":200.75})"},
      {R"({"height":1,"width":1,"y":-3,"x":0,"extra":"x"})",
       R"({"x":0.0,"y":-3.0,"width":1.0,"height":1.0})"},
      {R"([1,2,3,4])", R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0})"},
      {R"({"x":1,"width":3,"height":4})", "missing field `y`"},
      {R"({"y":1})", "missing field `x`"},
      {R"({"x":1,"y":2,"width":"3","height":4})", R"(invalid type: string "3", expected f64)"},
      {R"({"x":null,"y":2,"width":3,"height":4})", "invalid type: null, expected f64"},
      {R"([1,2,3])", "invalid length 3, expected struct Bounds with 4 elements"},
      {R"([1,2,3,4,5])", "invalid length 5, expected fewer elements in array"},
      {R"("b")", R"(invalid type: string "b", expected struct Bounds)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(value_outcome<Bounds>(row.input), row.outcome);
  }
}

TEST(RefusedHost, ShellHostsAndTheirSubdomains) {
  // Fixes the number of reserved hosts, so adding or removing one fails here and the cases after
  // the loop, which rely on how the hosts are nested, get looked at again.
  ASSERT_EQ(std::size(shell::kReservedHosts), 3u);
  for (std::string_view reserved : shell::kReservedHosts) {
    SCOPED_TRACE(reserved);
    const std::string name(reserved);
    std::string upper = name;
    // std::toupper is undefined for negative values, which a plain char may hold, hence the cast
    // to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(is_refused_host(name));
    EXPECT_TRUE(is_refused_host(upper));
    EXPECT_TRUE(is_refused_host("a." + name));
    EXPECT_TRUE(is_refused_host("deep.sub." + upper));
    // A trailing dot is the fully qualified form of the same DNS name, so it must not get a
    // reserved host past the test.
    EXPECT_TRUE(is_refused_host(name + "."));
    EXPECT_TRUE(is_refused_host("a." + upper + "."));
    // A reserved name counts only at the end of the host. Followed by further labels or letters it
    // is a different host.
    EXPECT_FALSE(is_refused_host(name + ".example.com"));
    EXPECT_FALSE(is_refused_host(name + "x"));
  }
  // Only a dot makes a subdomain: a letter in front gives another host. The
  // command and asset hosts lie under the pages host, so a letter in front of
  // them still names a subdomain of the pages host.
  const std::string pages(shell::kPagesHost);
  // These hosts end in the same bytes as the pages host, so a bare suffix comparison would refuse
  // them; the character before the suffix has to be a dot.
  EXPECT_FALSE(is_refused_host("x" + pages));
  EXPECT_FALSE(is_refused_host("X" + pages));
  EXPECT_FALSE(is_refused_host("x-" + pages));
  EXPECT_TRUE(is_refused_host("x" + std::string(shell::kIpcHost)));
  EXPECT_TRUE(is_refused_host("x" + std::string(shell::kAssetHost)));
}

TEST(RefusedHost, LocalPreviewsAndOrdinaryHostsPass) {
  // Loopback names and addresses pass, with or without brackets around the IPv6 form, as does a
  // subdomain of localhost. The empty name and a single dot have no label to compare and are not
  // refused either.
  for (std::string_view host : {"localhost", "LOCALHOST", "127.0.0.1", "::1", "[::1]", "0.0.0.0",
                                "example.com", "app.localhost", "", "."}) {
    EXPECT_FALSE(is_refused_host(host)) << host;
  }
}

}  // namespace
}  // namespace velka::records
