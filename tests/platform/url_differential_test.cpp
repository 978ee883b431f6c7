// Our URL parser, driven through the shell's `url` test entry, against node's
// URL object on a hand-written list and on 100,000 seeded random texts. Where
// node departs from the URL Standard the case sits in a table with the
// standard's answer; any other difference fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "support/headless_velka.hpp"

namespace velka::platform {
namespace {

using testing::HeadlessVelka;

const std::vector<std::string> kHandWritten = {
    // IPv4 in decimal, octal and hex parts.
    "http://0300.0250.1.1/", "http://4294967295/", "http://4294967296/", "http://1.2.3.4.5/",
    "http://0x7f.1/", "http://0x/", "http://0xffffffff/", "http://1.0x100/", "http://08/",
    "http://1.2.3.4./", "http://1.2.3.4../", "http://%31.%32.3.4/", "http://１２７.0.0.1/",
    "http://a.1/", "http://1.a/", "http://1.0x/",
    // IPv6 and its compressed form.
    "http://[1:0:0:2::3:0]/", "http://[0:0:0:0:0:0:0:1]/", "http://[1:0:0:0:1:0:0:0]/",
    "http://[0:0:1:0:0:1:0:0]/", "http://[::ffff:1.2.3.4]/", "http://[2001:DB8::]/", "http://[::]/",
    "http://[1::2::3]/", "http://[::1.2.3.256]/", "http://[1:2:3:4:5:6:7::]/",
    // Domains to ASCII.
    "http://faß.de/", "http://ex\u00ADample.com/", "http://xn--a/", "http://exa mple/",
    "http://BÜCHER.example/", "http://xn--bcher-kva.example/", "http://XN--BCHER-KVA.example/",
    "http://ＥＸＡＭＰＬＥ.com/", "http://a\u3002b/", "http://xn--/", "http://xn--ascii-/",
    "http://\u0301a/", "http://a\u200Db/", "http://\u0915\u094D\u200C\u200C\u0937/",
    "http://\u0915\u094D\u200D\u0937/", "http://\u05D0\u05D1.example/", "http://a.\u05D0/",
    "http://1\u05D0/", "http://\u0627\u0661\u0031/", "http://\u0661/", "http://a\u05D0/",
    "http://\u3071\u0641/", "http://\u05D0\u0301/", "http://\u05D0\u05B7/", "http://\u0627\u0031/",
    "http://xn--zca.xn--zca/", "http://xn--tešla/", "http://\u00AD/", "http://ⓐ.com/",
    "http://ǅ.com/", "http://\uFFFD/", "http://a..b/", "http://.../",
    // Percent-encoded hosts.
    "http://%65xample.com/", "http://ex%2Eample/", "http://%C3%BC.de/", "http://%ff/",
    "http://a%00b/", "http://%zz/", "http://a%2Fb/", "foo://%C3%BC/", "foo://a%zzb/",
    // Opaque paths and other schemes.
    "mailto:Max@Example.com", "javascript:alert(1)", "data:text/plain,ä ö", "foo:bar?q#f",
    "foo:/.//p", "foo:/..", "mailto:///..", "foo:/a/..", "foo://h/..", "foo:/../x",
    "foo://h/./../p", "sc:\\../", "nonspecial:/..//p",
    // Origins.
    "blob:https://a.example:8443/uuid", "blob:http://x/y", "blob:ftp://x/y", "blob:file:///x",
    "blob:foo", "blob:blob:https://a/", "blob:https://ü.de/", "blob:https://\u00DF\u05E6/",
    "ws://h:81/", "wss://h/", "ftp://h:21/", "file:///etc", "foo://h/",
    // Credentials, ports, queries and fragments.
    "http://u:p@h:8080/p?q#f", "http://:@h/", "http://@h/", "https://h:443/", "http://h:0080/",
    "http://h/?a b'c", "foo://h/?a b'c", "http://h/#a b`c", "http://h/p%zz"};

// Where node departs from the standard: the input, and the attribute and
// value the standard gives ("failure" as the attribute when the standard
// refuses the text). Node's URL does not apply the bidi rule of UTS #46.
struct Known {
  std::string attribute;
  std::string standard;
};
const std::map<std::string, Known> kKnownDifferences = {
    // A Punycode label that decodes to ASCII only is an error.
    {"http://xn--ascii-/", {"failure", ""}},
    {"foo:/..", {"pathname", "/"}},
    {"mailto:///..", {"href", "mailto:///"}},
    // In a domain with right-to-left text each label starts with a letter of
    // strong direction (not a digit), keeps to characters of its direction
    // and does not mix European and Arabic digits.
    {"http://1\u05D0/", {"failure", ""}},
    {"http://\u0661/", {"failure", ""}},
    {"http://a\u05D0/", {"failure", ""}},
    {"http://\u3071\u0641/", {"failure", ""}},
    // A zero-width non-joiner follows a virama or stands between joining
    // letters; a second one after the first does neither.
    {"http://\u0915\u094D\u200C\u200C\u0937/", {"failure", ""}},
    {"HTTP:///\u00D4B\u094D\u200C\u200Cf", {"failure", ""}},
    // So the inner URL of this blob: URL fails, and its origin is opaque.
    {"blob:https://\u00DF\u05E6/", {"origin", "null"}},
};

std::vector<std::string> corpus(int count, int seed) {
  SpawnOptions options;
  options.argv = {"node", VELKA_SOURCE_DIR "/tests/platform/url_corpus.mjs", std::to_string(count),
                  std::to_string(seed)};
  auto run = run_child(options, "", std::chrono::seconds(30), 64 << 20);
  if (!run || !run->status.success()) return {};
  std::vector<std::string> inputs;
  size_t start = 0;
  for (size_t end; (end = run->out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto value = json::parse(std::string_view(run->out).substr(start, end - start));
    if (value && value->is_string()) inputs.push_back(value->as_string());
  }
  return inputs;
}

std::vector<json::Value> node_answers(const std::vector<std::string>& inputs) {
  std::string lines;
  for (const auto& input : inputs) lines += json::to_text(json::Value(input)) + "\n";
  SpawnOptions options;
  options.argv = {"node", VELKA_SOURCE_DIR "/tests/platform/url_oracle.mjs"};
  auto run = run_child(options, lines, std::chrono::seconds(60), 256 << 20);
  std::vector<json::Value> answers;
  if (!run || !run->status.success()) return answers;
  size_t start = 0;
  for (size_t end; (end = run->out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto value = json::parse(std::string_view(run->out).substr(start, end - start));
    answers.push_back(value ? std::move(*value) : json::Value());
  }
  return answers;
}

// One headless run answers the whole list through the `url` entry.
std::vector<json::Value> our_answers(const std::vector<std::string>& inputs) {
  HeadlessVelka velka;
  std::thread writer([&] {
    for (const auto& input : inputs) {
      velka.send_line(json::to_text(json::Value::object({{"test", "url"}, {"input", input}})));
    }
  });
  std::vector<json::Value> answers;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto line = velka.wait_for([](const json::Value& v) { return v.find("test") != nullptr; });
    if (!line) break;
    answers.push_back(std::move(line->value));
  }
  writer.join();
  return answers;
}

const char* const kAttributes[] = {"href",     "origin", "protocol", "username", "password", "host",
                                   "hostname", "port",   "pathname", "search",   "hash"};

// The differences between node's answer and ours, as text; empty when equal.
std::string difference(const json::Value& node, const json::Value& ours) {
  bool node_fails = node.find("failure") != nullptr;
  bool we_fail = ours.find("failure") != nullptr;
  if (node_fails || we_fail) {
    if (node_fails == we_fail) return "";
    return node_fails ? "node fails, we give " + json::to_text(ours)
                      : "we fail, node gives " + json::to_text(node);
  }
  std::string out;
  for (const char* key : kAttributes) {
    const json::Value* a = node.find(key);
    const json::Value* b = ours.find(key);
    if (a == nullptr || b == nullptr || *a != *b) {
      out += std::string(key) + ": node " + (a ? json::to_text(*a) : "-") + ", ours " +
             (b ? json::to_text(*b) : "-") + "; ";
    }
  }
  return out;
}

std::string text_of(const json::Value& answer, const char* key) {
  const json::Value* value = answer.find(key);
  return value && value->is_string() ? value->as_string() : std::string();
}

bool has_ascii_only_punycode_label(std::string_view host) {
  for (size_t start = 0; start <= host.size();) {
    size_t dot = std::min(host.find('.', start), host.size());
    std::string_view label = host.substr(start, dot - start);
    if (label.size() > 4 && label.starts_with("xn--") && label.ends_with('-')) return true;
    start = dot + 1;
  }
  return false;
}

// Two ways node departs from the standard that random texts meet often, each
// recognised from the answers alone, and our answer checked to be the
// standard's:
// - A Punycode label whose last '-' ends it ("xn--abc-", "xn--xn--") decodes
//   to ASCII only, which is an error: the standard refuses the host (and a
//   blob: URL around such an address has the opaque origin "null").
// - A ".." as the first segment of a non-special path (or one that empties
//   it) leaves the empty segment, so the path is "/" where node has "".
std::optional<std::string> known_departure(const json::Value& node, const json::Value& ours) {
  if (node.find("failure") != nullptr) return std::nullopt;
  if (ours.find("failure") != nullptr) {
    if (has_ascii_only_punycode_label(text_of(node, "hostname"))) return "Punycode of ASCII";
    return std::nullopt;
  }
  std::vector<std::string> differing;
  for (const char* key : kAttributes) {
    if (text_of(node, key) != text_of(ours, key)) differing.emplace_back(key);
  }
  std::string origin = text_of(node, "origin");
  size_t host_start = origin.find("://");
  std::string origin_host = host_start == std::string::npos ? "" : origin.substr(host_start + 3);
  if (differing == std::vector<std::string>{"origin"} && text_of(ours, "origin") == "null" &&
      has_ascii_only_punycode_label(origin_host.substr(0, origin_host.rfind(':')))) {
    return "Punycode of ASCII in a blob: URL";
  }
  std::string href = text_of(node, "href");
  size_t path_end = href.size() - text_of(node, "search").size() - text_of(node, "hash").size();
  if (differing == std::vector<std::string>{"href", "pathname"} &&
      text_of(node, "pathname").empty() && text_of(ours, "pathname") == "/" &&
      text_of(ours, "href") == href.substr(0, path_end) + "/" + href.substr(path_end)) {
    return "dot-dot in a non-special path";
  }
  return std::nullopt;
}

void expect_agreement(const std::vector<std::string>& inputs) {
  ASSERT_FALSE(inputs.empty());
  auto node = node_answers(inputs);
  auto ours = our_answers(inputs);
  ASSERT_EQ(node.size(), inputs.size());
  ASSERT_EQ(ours.size(), inputs.size());
  int reported = 0;
  for (size_t i = 0; i < inputs.size() && reported < 20; ++i) {
    std::string diff = difference(node[i], ours[i]);
    auto known = kKnownDifferences.find(inputs[i]);
    std::string label = json::to_text(json::Value(inputs[i]));
    if (known != kKnownDifferences.end()) {
      EXPECT_FALSE(diff.empty()) << label << " is listed as a difference but node agrees";
      const Known& standard = known->second;
      if (standard.attribute == "failure") {
        EXPECT_TRUE(ours[i].find("failure")) << label << ": " << json::to_text(ours[i]);
      } else {
        const json::Value* value = ours[i].find(standard.attribute);
        EXPECT_TRUE(value && *value == json::Value(standard.standard)) << label;
      }
      continue;
    }
    if (!diff.empty() && !known_departure(node[i], ours[i])) {
      ++reported;
      ADD_FAILURE() << label << ": " << diff;
    }
  }
}

TEST(UrlDifferential, HandWrittenListAgreesWithNode) {
  expect_agreement(kHandWritten);
}

TEST(UrlDifferential, SeededRandomTextsAgreeWithNode) {
  expect_agreement(corpus(100000, 20261216));
}

}  // namespace
}  // namespace velka::platform
