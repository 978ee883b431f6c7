// The URL parser agrees with node's URL object, the WHATWG reference at hand,
// on a table of absolute, relative and broken addresses.
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"

namespace velka::platform {
namespace {

// Entries need no expected values, since node supplies them at run time. Answers are matched to
// entries by position, so the order is free and a new address is just one more string.
const std::vector<std::string> kInputs = {
    // Schemes, default ports and case.
    "http://h/", "HTTP://EXAMPLE.com:80/a/./b/../c?#", "https://h:443/", "https://h:444/x",
    "ws://h:80/", "wss://h:443/x", "ftp://h", "ftp://h:21/", "HTTP://H", "http://h:/",
    "http://h:0/", "http://h:65535/", "http://h:65536/", "http://h:8a/", "http:", "http://",
    "http:h", "http:/h", "http:///h", "http:\\\\h\\a\\b",
    // Credentials, queries and fragments, also empty ones.
    "http://u@h/", "http://u:p@h/", "http://:@h/", "http://u:@h/", "http://@h/",
    "http://user:pa:ss@h/", "http://a@b@c/", "http://h/?", "http://h/#", "http://h/?#",
    "http://h/?a=b#c", "http://h/?'x' \"y\"", "foo://h/?'x'", "http://h/#a b`<>",
    // White space around and inside.
    "  http://h/  ", "\thttp://h\n/a\tb/\r", "\x01http://h/\x1f",
    // Paths with dot segments and characters to encode.
    "http://h/%2e%2E/x", "http://h/a/%2e/b", "http://h/a/..", "http://h/a/.", "http://h/..//x",
    "http://h/a b/ü?ä=ö#ü", "http://h/{}`", "http://h/a^b|c", "http://h/a\\b/../c",
    // Hosts: names, numbers and IPv6.
    "https://ex%41mple.COM/", "http://a%25b/", "http://a^b/", "http://a<b/", "http://h./",
    "http://-h-.x/", "http://0x7f.1/", "http://127.1/", "http://1.2.3.4.5/", "http://999999999/",
    "http://4294967295/", "http://4294967296/", "http://1.2.3.08/", "http://1.2.3.0x10/",
    "http://0300.0250.0.1/", "http://1.2.3.4./", "http://[::1]:8080/", "http://[1:0:0:2::3:0]/",
    "http://[::ffff:192.168.0.1]/", "http://[1:2:3:4:5:6:7:8]/", "http://[0:0:1:0:0:0:0:0]/",
    "http://[1::2::3]/", "http://[::1/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1.2.3]/",
    // Other schemes: opaque paths, opaque hosts, files.
    "foo:bar baz?q#f", "foo://host/p", "foo://HOST:99/p", "foo:/p", "foo:///p", "foo://",
    "foo://a%20b/", "foo://a b/", "mailto:a@b.c", "javascript:alert(1)", "file:///C:/x/../y",
    "file://localhost/x", "file://host/p", "file:/a/b", "file:c:\\x",
    // Not absolute.
    "", "/relativ", "relativ", "//h/x", "1http://h/", "ht tp://h/", "?x", "#x"};

// Query and fragment have no member of their own here, so the comparison with node sees them only
// through href.
struct Parts {
  std::string protocol, username, password, hostname, port, pathname, href;
};

// Brings our result into the form of node's attributes: the scheme gains its colon, and an absent
// host or port becomes an empty string. The port is tested for presence, not for its value, so a
// stored port 0 gives "0" and not "". A missing host and an empty one look alike in hostname.
std::optional<Parts> ours(const std::string& input) {
  auto url = parse_url(input);
  if (!url) return std::nullopt;
  return Parts{url->scheme + ":",
               url->username,
               url->password,
               url->host.value_or(""),
               url->port ? std::to_string(*url->port) : "",
               url->pathname(),
               url->href()};
}

TEST(ParseUrl, AgreesWithNode) {
  std::string lines;
  for (const auto& input : kInputs) lines += json::to_text(json::Value(input)) + "\n";
  SpawnOptions options;
  options.argv = {"node", VELKA_SOURCE_DIR "/tests/platform/url_oracle.mjs"};
  auto run = run_child(options, lines, std::chrono::seconds(30));
  // The message is built only on failure: the child's error output if it ran, otherwise the reason
  // there is no result.
  ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error());
  std::vector<json::Value> answers;
  size_t start = 0;
  // Only text closed by a newline counts as an answer. For "x\ny\n" the slices start at 0 and 2,
  // and the search from 4 finds nothing and ends the loop.
  for (size_t end; (end = run->out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto answer = json::parse(std::string_view(run->out).substr(start, end - start));
    ASSERT_TRUE(answer) << answer.error();
    answers.push_back(std::move(*answer));
  }
  // Must hold before the loop below, which indexes both lists with the same i.
  ASSERT_EQ(answers.size(), kInputs.size());
  for (size_t i = 0; i < kInputs.size(); ++i) {
    const json::Value& node = answers[i];
    auto mine = ours(kInputs[i]);
    // When node refuses an address, our parser has to refuse it too. The streamed href is read
    // only if the expectation fails, which is when mine holds a value.
    if (node.find("failure") != nullptr) {
      EXPECT_FALSE(mine) << "node refuses " << json::to_text(json::Value(kInputs[i]))
                         << ", we read " << mine->href;
      continue;
    }
    // Ends the whole test rather than this row, because the comparisons below dereference mine.
    ASSERT_TRUE(mine) << "node reads " << json::to_text(json::Value(kInputs[i]));
    // Relies on every answer without "failure" carrying the key as a string.
    auto field = [&](const char* key) { return node.find(key)->as_string(); };
    std::string label = json::to_text(json::Value(kInputs[i]));
    EXPECT_EQ(mine->href, field("href")) << label;
    EXPECT_EQ(mine->protocol, field("protocol")) << label;
    EXPECT_EQ(mine->username, field("username")) << label;
    EXPECT_EQ(mine->password, field("password")) << label;
    EXPECT_EQ(mine->hostname, field("hostname")) << label;
    EXPECT_EQ(mine->port, field("port")) << label;
    EXPECT_EQ(mine->pathname, field("pathname")) << label;
  }
}

TEST(ParseUrl, EmptyQueryAndFragmentAreKeptApartFromNone) {
  struct Row {
    const char* input;
    std::optional<std::string> query, fragment;
  } rows[] = {{"http://h/", std::nullopt, std::nullopt},
              {"http://h/?", "", std::nullopt},
              {"http://h/#", std::nullopt, ""},
              {"http://h/?a#b", "a", "b"}};
  for (const Row& row : rows) {
    auto url = parse_url(row.input);
    ASSERT_TRUE(url) << row.input;
    EXPECT_EQ(url->query, row.query) << row.input;
    EXPECT_EQ(url->fragment, row.fragment) << row.input;
  }
}

}  // namespace
}  // namespace velka::platform
