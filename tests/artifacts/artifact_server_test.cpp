// The artifact server started for real on a loopback port, driven with raw
// requests whose bytes matter.
#include "artifacts/artifact_server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "artifacts/artifact_store.hpp"
#include "artifacts/artifact_store_support.hpp"
#include "common/ids.hpp"
#include "json/parse.hpp"
#include "platform/process.hpp"
#include "shell/assets.hpp"
#include "support/raw_http.hpp"

namespace velka::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::raw_exchange;
using testing::RawReply;

// The one artifact that the fixture creates; its title in the replies below is "T " followed by
// this id.
constexpr const char* kId = "plan-abc123";

// The number of this process's threads with the name.
int threads_named(const std::string& name) {
  int count = 0;
  // Linux shows each thread of the process as a folder here, so the count needs no help from the
  // server.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = testing::slurp(task.path() / "comm");
    // The comm file ends with a newline, hence the added one. Linux keeps at most 15 bytes of a
    // thread name, and "velka-artifacts" is exactly 15.
    if (comm == name + "\n") ++count;
  }
  return count;
}

// The local addresses (as /proc/net/tcp writes them) of listeners on the port.
std::vector<std::string> listeners_on(uint16_t port) {
  std::vector<std::string> found;
  char wanted[8];
  // The tables show ports as four capital hex digits, so port 8080 is looked for as ":1F90". That
  // is 5 characters and the final NUL, which fit in the 8 bytes.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  // Both tables are read so that an IPv6 listener on the same port would be found too.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // 0A is the kernel's code for a listening socket. Connections on the port have other states,
      // and the table's heading line has no such value in this column, so neither is counted.
      if (state == "0A" && local.ends_with(wanted)) found.push_back(local);
    }
  }
  return found;
}

class ArtifactServerTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    // The base class must be set up first, since put_artifact and project_ come from it.
    StoreTest::SetUp();
    // The versions stand in the order 1, 3, 2 on purpose: the newest must be found by its number,
    // and taking the last entry would give 2.
    folder_ = put_artifact(
        kId, meta_text(kId, R"([{"n":1,"created":5},{"n":3,"created":7},{"n":2,"created":6}])"));
    for (int n : {1, 2, 3}) {
      // Each version has a text of its own, so a page's body shows which version was served.
      testing::put(folder_ / ("v" + std::to_string(n) + ".md"), "# Version " + std::to_string(n));
    }
  }

  ArtifactPage open(std::optional<uint32_t> version = std::nullopt) {
    auto page = open_artifact_page(server_, project_, kId, version);
    // The message part runs only when the check fails, so page.error() is not touched on success.
    // After a failure the caller gets an empty page and goes on.
    EXPECT_TRUE(page.has_value()) << page.error();
    return page.value_or(ArtifactPage{});
  }
  static uint16_t port_of(const ArtifactPage& page) {
    return static_cast<uint16_t>(std::stoi(page.origin.substr(page.origin.rfind(':') + 1)));
  }
  // The path of the page URL ("/{key}/a/{token}/").
  static std::string path_of(const ArtifactPage& page) {
    return page.url.substr(page.origin.size());
  }
  // Skips the leading slash and takes the 36 characters of the key's UUID text.
  static std::string key_of(const ArtifactPage& page) { return path_of(page).substr(1, 36); }
  // A request whose Host header send() fills in with the server's own.
  static std::string request(const std::string& method, const std::string& target,
                             const std::string& headers = "", const std::string& body = "") {
    // The empty line after the headers ends the head, so each entry in headers must bring its own
    // line end.
    return method + " " + target + " HTTP/1.1\r\nHost: {host}\r\n" + headers + "\r\n" + body;
  }
  static std::string post_headers(std::size_t length,
                                  const std::string& type = "application/json") {
    // The length is given by the caller and not measured, so that a test can announce a length
    // that differs from the body it sends.
    return "X-Velka-Artifact: 1\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  }
  static std::string with_host(const ArtifactPage& page, std::string bytes) {
    if (auto at = bytes.find("{host}"); at != std::string::npos) {
      bytes.replace(at, 6, page.origin.substr(std::string_view("http://").size()));
    }
    return bytes;
  }
  RawReply send(const ArtifactPage& page, const std::string& bytes) {
    RawReply reply = raw_exchange(port_of(page), with_host(page, bytes));
    // The common form is checked here, so each test that uses send() covers it without further
    // lines. Replies fetched with raw_exchange() directly must call the check themselves.
    check_common_form(reply);
    return reply;
  }
  // What every reply has: the fixed headers, the policy only on pages, the
  // reason "Error" for the statuses without a phrase of their own, and an
  // empty text body when there is no content.
  static void check_common_form(const RawReply& reply) {
    const std::string head = reply.head();
    // The four headers are searched as one block, so their order and their being adjacent are
    // fixed as well.
    EXPECT_NE(head.find("\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                        "Referrer-Policy: no-referrer\r\nConnection: close\r\n"),
              std::string::npos)
        << head;
    const bool page = head.find("text/html") != std::string::npos;
    // The policy has to be there exactly when the reply is HTML with status 200; both a lost
    // policy and one on another reply fail.
    EXPECT_EQ(head.find("Content-Security-Policy") != std::string::npos,
              page && reply.status() == 200)
        << head;
    int status = reply.status();
    if (status == 409 || status == 413 || status == 429 || status == 500) {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(status) + " Error\r\n")) << head;
    }
    // Successful replies are left out because a HEAD reply with status 200 has no body either but
    // announces the page's type and length.
    if (reply.body().empty() && !head.starts_with("HTTP/1.1 200")) {
      EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"),
                std::string::npos)
          << head;
    }
  }
  std::string comment_body(const std::string& comment, const std::string& text = "",
                           const std::string& selector = "") {
    // text and selector are sent as empty strings by default, not left out; the server treats
    // these two cases differently.
    return json::to_text(
        json::Value::object({{"comment", comment}, {"text", text}, {"selector", selector}}));
  }
  RawReply post_comment(const ArtifactPage& page, const std::string& body,
                        const std::string& type = "application/json") {
    // The announced length is that of the body in bytes, so these requests differ from a valid one
    // only by content or type.
    return send(page,
                request("POST", path_of(page) + "comment", post_headers(body.size(), type), body));
  }

  ArtifactServer server_;
  fs::path folder_;
};

TEST_F(ArtifactServerTest, NothingRunsBeforeTheFirstPage) {
  // These three calls must work without a running server: the list is empty, and removing or
  // revoking something unknown is no error.
  EXPECT_EQ(artifact_comments(server_).value(), std::vector<json::Value>());
  EXPECT_TRUE(remove_artifact_comment(server_, "x").has_value());
  revoke_page_token(server_, "x");
  // The slot is still empty, so none of the calls started a server as a side effect.
  EXPECT_FALSE(*server_.slot.lock().value());
}

TEST_F(ArtifactServerTest, StartsOnLoopbackWithOneAcceptThreadAndNoInheritedSocket) {
  // The threads are counted relative to the start of the test, so any others of this name in the
  // process do not disturb it.
  const int before = threads_named("velka-artifacts");
  // Makes the next bind fail with a chosen error, which gives an address in use without having to
  // occupy a port.
  fail_next_artifact_server_bind(EADDRINUSE);
  auto failed = open_artifact_page(server_, project_, kId, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "Artifact-Server konnte nicht starten: Address already in use (os error 98)");
  // The failed start must leave no accept thread behind. The open() that follows uses the same
  // server object, so a failure does not block a later start.
  EXPECT_EQ(threads_named("velka-artifacts"), before);

  ArtifactPage page = open();
  EXPECT_EQ(threads_named("velka-artifacts"), before + 1);
  EXPECT_EQ(listeners_on(port_of(page)), std::vector<std::string>{"0100007F:" + [&] {
              char hex[5];
              std::snprintf(hex, sizeof hex, "%04X", port_of(page));
              return std::string(hex);
            }()});

  // A child started now holds none of the server's sockets.
  platform::SpawnOptions options;
  // $$ is the shell's own process id, so the listing shows what the shell inherited. An open
  // socket would appear there as a link to "socket:[...]".
  options.argv = {"sh", "-c", "ls -l /proc/$$/fd"};
  auto run = platform::run_child(options, "", std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out.find("socket:"), std::string::npos) << run->out;
}

TEST_F(ArtifactServerTest, PageAddressesAndTheirTokens) {
  ArtifactPage first = open();
  // No version was asked for, and 3 is chosen although it is in the middle of the metadata's list.
  EXPECT_EQ(first.version, 3u);
  EXPECT_TRUE(std::regex_match(
      first.url, std::regex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f-]{36}/a/[0-9a-f-]{36}/")))
      << first.url;
  EXPECT_TRUE(is_uuid_text(key_of(first)));
  // The URL is made of the origin, the server's key and the page's token; path_of() and key_of()
  // cut it along these parts.
  EXPECT_EQ(first.url, first.origin + "/" + key_of(first) + "/a/" + first.token + "/");
  // The versions keep the metadata's order 1, 3, 2, and a version without a note gets an empty
  // one.
  EXPECT_EQ(to_json_artifact_url(first),
            R"({"url":")" + first.url + R"(","origin":")" + first.origin +
                R"(","title":"T plan-abc123","kind":"markdown","version":3,"versions":[)"
                R"({"n":1,"created":5,"note":""},{"n":3,"created":7,"note":""},)"
                R"({"n":2,"created":6,"note":""}]})");

  ArtifactPage second = open();
  // Opening the same artifact again gives a new token, so the two pages can be revoked separately.
  // The origin stays, as one server serves both.
  EXPECT_NE(second.url, first.url);
  EXPECT_EQ(second.origin, first.origin);
  // An older version can be asked for by its number.
  EXPECT_EQ(open(1).version, 1u);

  revoke_page_token(server_, first.token);
  // A token that the server does not know is ignored and must not disturb the others.
  revoke_page_token(server_, "not-a-token");
  // Revoking cuts off the page and its data endpoint together, although the key in the path is
  // still right.
  EXPECT_EQ(send(first, request("GET", path_of(first))).status(), 404);
  EXPECT_EQ(send(first, request("GET", path_of(first) + "state")).status(), 404);
  RawReply kept = send(second, request("GET", path_of(second)));
  EXPECT_EQ(kept.status(), 200);
  EXPECT_NE(kept.body().find("# Version 3"), std::string::npos);
}

TEST_F(ArtifactServerTest, PageReplyHeadIsExact) {
  ArtifactPage page = open();
  RawReply reply = send(page, request("GET", path_of(page)));
  // The expected body is rendered here with the same function and the page's key, so the
  // comparison shows that the server sends it unaltered and with the right length.
  const std::string body = render_artifact_page(records::ArtifactKind::kMarkdown, "T plan-abc123",
                                                "# Version 3", key_of(page));
  // Compared as a whole, so an extra header, a changed order or a different line end fails. The
  // policy comes last, after the block that replies share.
  EXPECT_EQ(reply.head(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Security-Policy: " +
                std::string(artifact_page_policy()) + "\r\n\r\n");
  EXPECT_EQ(reply.body(), body);
}

TEST_F(ArtifactServerTest, RawRequests) {
  ArtifactPage page = open();
  // This page is opened and revoked at once, which gives a path with the right key and a token
  // that is no longer registered.
  ArtifactPage other = open();
  revoke_page_token(server_, other.token);
  const std::string path = path_of(page);
  const std::string key = key_of(page);
  // The reverse case: the token is valid, but the key is a random UUID.
  const std::string wrong_key = "/" + uuid_v4() + "/a/" + page.token + "/";
  const std::string page_body = send(page, request("GET", path)).body();
  std::string long_head = with_host(page, request("GET", path, "X-Pad: \r\n"));
  // The request ends with the header's line end and the empty line, 4 bytes together, so the
  // padding goes in front of them, into the value of X-Pad. The host must be filled in first
  // because it changes the length.
  long_head.insert(long_head.size() - 4, std::string(8193 - long_head.size(), 'p'));
  std::string unterminated = "GET " + path + " HTTP/1.1\r\nX-Pad: ";
  // Cut to the same 8,193 bytes but without the empty line. The complete head of this size gets
  // its page, while this one is answered with 400.
  unterminated.resize(8193, 'p');
  const std::string state_body = R"({"data":1,"expectedRevision":0})";
  // Each row is one request on a new connection; the name appears in the failure message.
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::string body;  // "*" for any
  };
  // The rows run in order on one page and share its saved data: the row with the lower-case header
  // is the one that saves, which takes the revision from 0 to 1. On the data endpoint the token is
  // checked before the method, so HEAD gives 405 on a registered page and 404 on a revoked one. On
  // the comment endpoint a wrong method gives 405 even with a wrong key.
  const Row rows[] = {
      {"page without its closing slash", request("GET", path.substr(0, path.size() - 1)), 404, ""},
      {"page with a query", request("GET", path + "?x=1"), 200, page_body},
      {"HEAD on a page", request("HEAD", path), 200, ""},
      {"HEAD on the data endpoint", request("HEAD", path + "state"), 405, ""},
      {"HEAD on an unregistered data endpoint", request("HEAD", path_of(other) + "state"), 404, ""},
      {"POST on a page", request("POST", path, "Content-Length: 0\r\n"), 405, ""},
      {"POST on a page with a body it does not read",
       request("POST", path, "Content-Length: 300000\r\n", std::string(300000, 'b')), 405, ""},
      {"GET on the comment endpoint with a wrong key", request("GET", wrong_key + "comment"), 405,
       ""},
      {"PUT on the data endpoint with a wrong key", request("PUT", wrong_key + "state"), 404, ""},
      {"PUT on the data endpoint", request("PUT", path + "state"), 405, ""},
      {"marked", request("GET", "/" + key + "/lib/marked.min.js"), 200,
       std::string(*shell::page_library("marked.min.js"))},
      {"mermaid", request("GET", "/" + key + "/lib/mermaid.min.js"), 200,
       std::string(*shell::page_library("mermaid.min.js"))},
      {"another library", request("GET", "/" + key + "/lib/three.min.js"), 404, ""},
      {"a library with a wrong key", request("GET", "/" + uuid_v4() + "/lib/marked.min.js"), 404,
       ""},
      {"content-length in lower case",
       request("POST", path + "state",
               "X-Velka-Artifact: 1\r\nContent-Type: application/json\r\ncontent-length: " +
                   std::to_string(state_body.size()) + "\r\n",
               state_body),
       200, R"({"data":1,"revision":1})"},
      {"a space before the colon",
       request("POST", path + "state",
               "X-Velka-Artifact: 1\r\nContent-Type: application/json\r\nContent-Length : " +
                   std::to_string(state_body.size()) + "\r\n",
               state_body),
       413, R"({"error":"Daten zu groß."})"},
      {"a head of 8,193 bytes", long_head, 200, page_body},
      {"8,193 bytes without the end of the head", unterminated, 400, ""},
      {"a head that is not UTF-8", request("GET", path, "X-Bad: \xC3\x28\r\n"), 400, ""},
      {"no request line", "\r\n\r\n", 405, ""},
  };
  // Guards the padding arithmetic above; at another length the row would no longer test what its
  // name says.
  ASSERT_EQ(long_head.size(), 8193u);
  for (const Row& row : rows) {
    // For the row with 300,000 unread bytes it also matters that the reply arrives: closing a
    // connection with unread input can make TCP reset it and lose the answer.
    RawReply reply = send(page, row.request);
    EXPECT_EQ(reply.status(), row.status) << row.name;
    if (row.body != "*") EXPECT_EQ(reply.body(), row.body) << row.name;
  }

  // HEAD must announce the length and the policy of the page that GET would send, although its own
  // body is empty.
  RawReply head = send(page, request("HEAD", path));
  EXPECT_NE(head.head().find("Content-Length: " + std::to_string(page_body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(head.head().find("Content-Security-Policy: "), std::string::npos);

  // The libraries are the package files, byte for byte.
  for (auto [name, file] : {std::pair{"marked.min.js", "marked-18/lib/marked.umd.js"},
                            std::pair{"mermaid.min.js", "mermaid/dist/mermaid.min.js"}}) {
    // The short name in the URL stands for a file deeper in the package folder, so each pair ties
    // the served name to its source.
    RawReply library = send(page, request("GET", "/" + key + "/lib/" + name));
    EXPECT_NE(library.head().find("Content-Type: text/javascript; charset=utf-8\r\n"),
              std::string::npos);
    // EXPECT_TRUE with == keeps a failure from printing two whole libraries, as EXPECT_EQ would.
    EXPECT_TRUE(library.body() ==
                testing::slurp(fs::path(VELKA_SOURCE_DIR) / "node_modules" / file))
        << name;
  }
}

TEST_F(ArtifactServerTest, PageData) {
  ArtifactPage page = open();
  const std::string state = path_of(page) + "state";
  // Headers and body are separate arguments so that the rows below can make them disagree.
  const auto save = [&](const std::string& headers, const std::string& body) {
    return send(page, request("POST", state, headers, body));
  };
  const std::string at_zero = R"({"data":{"a":1},"expectedRevision":0})";

  // A page without saved data reports null at revision 0, so a first save has to expect 0.
  EXPECT_EQ(send(page, request("GET", state)).body(), R"({"data":null,"revision":0})");
  RawReply saved = save(post_headers(at_zero.size()), at_zero);
  EXPECT_EQ(saved.status(), 200);
  EXPECT_EQ(saved.body(), R"({"data":{"a":1},"revision":1})");
  // The same request again still expects revision 0, but the data is now at 1, so it is refused.
  // The row with 263,168 bytes later saves from revision 1, which shows that the refusal left the
  // revision as it was.
  RawReply conflict = save(post_headers(at_zero.size()), at_zero);
  EXPECT_EQ(conflict.status(), 409);
  EXPECT_EQ(conflict.body(),
            R"({"error":"Daten inzwischen geändert. Neu laden und zusammenführen."})");

  // Holds the other two headers without a length, so each row can add its own.
  const std::string typed = "X-Velka-Artifact: 1\r\nContent-Type: application/json\r\n";
  struct Row {
    const char* name;
    std::string headers;
    std::string body;
    int status;
    std::string reply;  // "*" for any
  };
  // One byte over the limit. The whole body is really sent, so the client must get its 413 even
  // though it wrote all of it.
  const std::string big(263'169, ' ');
  std::string padded = R"({"data":2,"expectedRevision":1})";
  // Spaces after the object are allowed in JSON, so the body has exactly 263,168 bytes and still
  // parses.
  padded.resize(263'168, ' ');
  // An absent or unreadable length is answered like one that is too large. "+12" is read as 12,
  // the length of {"data":1} with two spaces, so the body gets parsed and the complaint is about
  // its revision. By the time the at_zero rows run the data is at revision 2; had their headers or
  // length not been checked first, they would get 409 and not 400.
  const Row rows[] = {
      {"no length", typed, "", 413, R"({"error":"Daten zu groß."})"},
      {"abc", typed + "Content-Length: abc\r\n", "", 413, R"({"error":"Daten zu groß."})"},
      {"-5", typed + "Content-Length: -5\r\n", "", 413, R"({"error":"Daten zu groß."})"},
      {"263,169 with the whole body sent", typed + "Content-Length: 263169\r\n", big, 413,
       R"({"error":"Daten zu groß."})"},
      {"+12 passes the length check", typed + "Content-Length: +12\r\n", "{\"data\":1}  ", 400,
       R"({"error":"Versionsstand fehlt."})"},
      {"263,168 passes the length check", typed + "Content-Length: 263168\r\n", padded, 200,
       R"({"data":2,"revision":2})"},
      {"a charset in the type",
       "X-Velka-Artifact: 1\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(at_zero.size()) + "\r\n",
       at_zero, 400, R"({"error":"Ungültige Anfrage."})"},
      {"no X-Velka-Artifact",
       "Content-Type: application/json\r\nContent-Length: " + std::to_string(at_zero.size()) +
           "\r\n",
       at_zero, 400, R"({"error":"Ungültige Anfrage."})"},
      {"text after the JSON", post_headers(at_zero.size() + 1), at_zero + "x", 400, ""},
      {"a body that ends early", post_headers(at_zero.size() + 10), at_zero, 400, ""},
  };
  for (const Row& row : rows) {
    RawReply reply = save(row.headers, row.body);
    EXPECT_EQ(reply.status(), row.status) << row.name;
    if (row.reply != "*") EXPECT_EQ(reply.body(), row.reply) << row.name;
  }
}

TEST_F(ArtifactServerTest, Comments) {
  ArtifactPage page = open();
  std::string smileys;
  // U+1F600 takes four bytes in UTF-8 and two units in UTF-16. 4,000 of them are 16,000 bytes or
  // 8,000 units, so accepting them shows that the limit counts characters.
  for (int i = 0; i < 4000; ++i) smileys += "\xF0\x9F\x98\x80";
  struct Row {
    const char* name;
    std::string body;
    std::string type;
    int status;
  };
  // The first row is the one that gets queued, which the count of the queue below relies on.
  // U+3000 is a wide space and counts as blank. Leaving out the text is refused, although an empty
  // one is accepted.
  const Row rows[] = {
      {"4,000 four-byte characters", comment_body(smileys, smileys), "application/json", 200},
      {"4,001 characters", comment_body(smileys + "a"), "application/json", 400},
      {"a text of 4,001 characters", comment_body("c", smileys + "a"), "application/json", 400},
      {"a selector of 1,001 characters", comment_body("c", "", std::string(1001, 's')),
       "application/json", 400},
      {"only spaces", comment_body("   \u3000 "), "application/json", 400},
      {"no text", R"({"comment":"c","selector":""})", "application/json", 400},
      {"a number as text", R"({"comment":"c","text":1,"selector":""})", "application/json", 400},
      {"not an object", R"(["c"])", "application/json", 400},
      {"a charset in the type", comment_body("c"), "application/json; charset=utf-8", 400},
  };
  for (const Row& row : rows) {
    RawReply reply = post_comment(page, row.body, row.type);
    EXPECT_EQ(reply.status(), row.status) << row.name;
    // Unlike the data endpoint, this one refuses with an empty body and no JSON error text.
    EXPECT_EQ(reply.body(), row.status == 200 ? R"({"ok":true})" : "") << row.name;
  }
  RawReply too_long =
      send(page, request("POST", path_of(page) + "comment",
                         "X-Velka-Artifact: 1\r\nContent-Type: application/json\r\nContent-Length: "
                         "32769\r\n",
                         std::string(32769, ' ')));
  // The length alone decides here: 32,769 bytes are too many for this endpoint, while the first
  // row's 32,000 bytes of text passed.
  EXPECT_EQ(too_long.status(), 413);

  // Empty text and selector pass; the record carries the page's target.
  ASSERT_EQ(post_comment(page, comment_body(" Bitte kürzer ")).status(), 200);
  auto queued = artifact_comments(server_).value();
  // One comment from the rows above and the one just posted; none of the refused ones was queued.
  ASSERT_EQ(queued.size(), 2u);
  // New comments go to the end of the queue, so the second entry is the latest.
  const json::Value& record = queued[1];
  std::vector<std::string> keys;
  for (const auto& [name, value] : record.as_object()) keys.push_back(name);
  // The keys come in alphabetical order, whatever order the request had. Artifact, project, title
  // and version are added by the server, since the request does not contain them.
  EXPECT_EQ(keys, (std::vector<std::string>{"artifactId", "comment", "id", "project", "selector",
                                            "text", "title", "version"}));
  // The blanks around the comment are kept: they count when it is checked for being empty but are
  // not cut off. The version is written as a number.
  EXPECT_EQ(json::to_text(record),
            R"({"artifactId":"plan-abc123","comment":" Bitte kürzer ","id":")" +
                record.find("id")->as_string() + R"(","project":)" + json::quote(project_) +
                R"(,"selector":"","text":"","title":"T plan-abc123","version":3})");
  EXPECT_TRUE(is_uuid_text(record.find("id")->as_string()));
  // Each comment gets its own id, which is what makes it possible to remove a single one.
  EXPECT_NE(record.find("id")->as_string(), queued[0].find("id")->as_string());

  // The queue holds 20; one removal makes room again.
  for (int i = 2; i < 20; ++i) ASSERT_EQ(post_comment(page, comment_body("c")).status(), 200);
  // The loop filled the queue from 2 to 20 entries, so this is the twenty-first and is refused
  // with a text meant for the user.
  RawReply full = post_comment(page, comment_body("c"));
  EXPECT_EQ(full.status(), 429);
  EXPECT_EQ(full.body(),
            R"({"error":"Bitte zuerst offene Kommentare in Velka übernehmen oder verwerfen."})");
  ASSERT_TRUE(remove_artifact_comment(server_, record.find("id")->as_string()).has_value());
  // Exactly one entry is gone, so the post that follows fits again as the twentieth.
  EXPECT_EQ(artifact_comments(server_).value().size(), 19u);
  EXPECT_EQ(post_comment(page, comment_body("c")).status(), 200);
}

TEST(ArtifactComments, RemoveByIdTakesEveryEntryOfTheId) {
  // The list mixes entries that a careless lookup would stumble over: an object without an id, an
  // id that is a number, and a bare string equal to the id.
  auto entries = json::parse(R"([{"id":"a","n":1},{"id":"b"},{"n":3},{"id":1},"a",{"id":"a"}])")
                     .value()
                     .as_array();
  remove_by_id(entries, "a");
  // Both objects with the id "a" are gone, the first and the last; the others stay in their order,
  // including the bare "a".
  EXPECT_EQ(json::to_text(json::Value(entries)), R"([{"id":"b"},{"n":3},{"id":1},"a"])");
}

TEST_F(ArtifactServerTest, VersionFilesThatCannotBeServed) {
  // The page is opened while v3.md is still a normal file. The cases then change the file, which
  // works because it is read again for each request.
  ArtifactPage page = open();
  const fs::path file = folder_ / "v3.md";
  const auto replace = [&](const std::function<void()>& make) {
    // Each case needs a free path. remove_all also clears the folder, and for a symbolic link it
    // removes the link and leaves v1.md alone.
    fs::remove_all(file);
    make();
  };
  // The link leads to a readable version of the same artifact and is still refused, so links are
  // not followed at all. The last case is one byte over the size limit.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"folder", [&] { fs::create_directory(file); }},
      {"symbolic link", [&] { fs::create_symlink(folder_ / "v1.md", file); }},
      {"2,097,153 bytes", [&] { testing::put(file, std::string(2'097'153, 'x')); }},
  };
  for (const auto& [name, make] : cases) {
    replace(make);
    EXPECT_EQ(send(page, request("GET", path_of(page))).status(), 404) << name;
    // The page's data does not depend on the version file, so it stays reachable while the page
    // itself gives 404.
    EXPECT_EQ(send(page, request("GET", path_of(page) + "state")).status(), 200) << name;
  }
  // Exactly 2,097,152 bytes are still served, which puts the limit right between this and the case
  // above.
  replace([&] { testing::put(file, std::string(2'097'152, 'x')); });
  EXPECT_EQ(send(page, request("GET", path_of(page))).status(), 200);

  // Ill-formed UTF-8 becomes U+FFFD per maximal subpart, as browsers decode.
  replace([&] { testing::put(file, "a\xF0\x9F\x98 b\xC0\xAF c\xED\xA0\x80"); });
  // F0 9F 98 is the beginning of one character that was cut off and becomes a single mark. C0
  // cannot begin a character, so C0 AF becomes two. ED A0 80 would be a surrogate, which UTF-8
  // excludes, and becomes three.
  std::string body = send(page, request("GET", path_of(page))).body();
  EXPECT_NE(body.find("\"a\uFFFD b\uFFFD\uFFFD c\uFFFD\uFFFD\uFFFD\""), std::string::npos)
      << body.substr(0, 2000);
}

TEST_F(ArtifactServerTest, AnotherRunsKeyIsUnknown) {
  ArtifactPage page = open();
  // A second server object plays the part of the program's next run. Both listen at the same time,
  // so their ports must differ.
  ArtifactServer next_run;
  auto later = open_artifact_page(next_run, project_, kId, std::nullopt);
  ASSERT_TRUE(later.has_value());
  EXPECT_NE(later->origin, page.origin);
  // The old page's path is sent to the new server, where neither its key nor its token is known.
  EXPECT_EQ(send(*later, request("GET", path_of(page))).status(), 404);
  EXPECT_EQ(send(*later, request("GET", path_of(*later))).status(), 200);
}

TEST_F(ArtifactServerTest, AnUnfinishedHeadGets400AfterTheReadLimitASilentConnectionNothing) {
  // Pins the default, since the tests that wait replace it with a shorter one.
  EXPECT_EQ(ArtifactServer{}.read_limit, std::chrono::seconds(5));
  // The test's limit is shorter than the program's.
  server_.read_limit = std::chrono::milliseconds(300);
  ArtifactPage page = open();
  // The head has a request line and a Host header but not the empty line that ends it, and the
  // client keeps its side open, so the time limit has to end the wait.
  RawReply begun = raw_exchange(port_of(page), "GET / HTTP/1.1\r\nHost: a\r\n",
                                testing::AfterSending::kStayOpen);
  // raw_exchange() does not check the common form as send() does, so it is done here.
  check_common_form(begun);
  EXPECT_EQ(begun.status(), 400);
  EXPECT_EQ(begun.body(), "");
  // A browser may send its next request on a connection it opened early;
  // a reply there would be taken for that request's answer.
  for (auto after : {testing::AfterSending::kStayOpen, testing::AfterSending::kEndStream}) {
    // Nothing at all may be written on a connection that sent no byte, whether the client waits or
    // ends its side.
    EXPECT_EQ(raw_exchange(port_of(page), "", after).bytes, "");
  }
}

// However slowly its bytes come, a head must be whole within the read limit
// of the connection's start, and a body within the limit of the head's end:
// a client that sends a byte now and then holds a connection no longer.
TEST_F(ArtifactServerTest, TricklingClientsGet400WhenTheirRequestRunsOutOfTime) {
  // Far more than the 50 ms between two bytes, so a limit that started anew with each byte would
  // never run out in this test.
  server_.read_limit = std::chrono::milliseconds(400);
  ArtifactPage page = open();
  const std::string head = with_host(page, request("GET", path_of(page)));
  const std::string body = R"({"data":1,"expectedRevision":0})";
  // Built whole and split in the rows, so that the head is complete and valid and only the body
  // comes slowly.
  const std::string post =
      with_host(page, request("POST", path_of(page) + "state", post_headers(body.size()), body));
  // The first row leaves out the final line end and goes on with a header that never finishes. In
  // the second, the 31 bytes of the real body alone take about 1.5 seconds; were the time counted
  // anew with each byte, they would arrive whole and be saved with status 200.
  struct Row {
    const char* name;
    std::string sent_at_once;
    std::string trickled;  // a byte every 50 ms, 30 s for the whole text at most
  } rows[] = {
      {"a head", "", head.substr(0, head.size() - 2) + std::string(600, 'x')},
      {"a body", post.substr(0, post.size() - body.size()), body + std::string(600, ' ')},
  };
  for (const Row& row : rows) {
    testing::RawClient client(port_of(page));
    // For the row that trickles its head this sends nothing, so the time runs from the start of
    // the connection.
    client.send(row.sent_at_once);
    std::size_t sent = 0;
    // Stops at the first sign of an answer, so that sent tells how far the client had come by
    // then.
    while (sent < row.trickled.size() && !client.answered_now()) {
      client.send(row.trickled.substr(sent++, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    RawReply reply{client.read_to_close()};
    // The server has to close the connection as well, not just answer, or the client would go on
    // holding it.
    EXPECT_TRUE(client.closed()) << row.name;
    EXPECT_EQ(reply.status(), 400) << row.name;
    // Answered while the client still had most of its bytes to send.
    EXPECT_LT(sent, row.trickled.size() / 2) << row.name;
  }
}

// A page of another host name that resolves to 127.0.0.1 (a rebound DNS
// name) reaches nothing: a Host header must name this server.
TEST_F(ArtifactServerTest, ARequestForAnotherHostGets400BeforeItsBody) {
  ArtifactPage page = open();
  const std::string port = std::to_string(port_of(page));
  // Any port other than the server's own will do; 65535 has no successor, so 1 is used there.
  const std::string other_port = std::to_string(port_of(page) == 65535 ? 1 : port_of(page) + 1);
  const std::string target = path_of(page);
  struct Row {
    // The complete header line with its line end; an empty one leaves the header out.
    std::string host_line;
    // The name is compared without regard to letter case, and a request without a Host header
    // passes. The port must be there and be the right one, and nothing may follow it. "[::1]" is
    // refused although it is a loopback address too, as the server listens on 127.0.0.1.
    int status;
  } rows[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"host: LocalHost:" + port + "\r\n", 200},
      {"", 200},
      {"Host: 127.0.0.1\r\n", 400},
      {"Host: localhost\r\n", 400},
      {"Host: 127.0.0.1:" + other_port + "\r\n", 400},
      {"Host: rebound.example:" + port + "\r\n", 400},
      {"Host: 127.0.0.1:" + port + ".example\r\n", 400},
      {"Host: [::1]:" + port + "\r\n", 400},
  };
  for (const Row& row : rows) {
    // Builds the request without request(), which would add a correct Host line of its own; send()
    // finds no placeholder and leaves the bytes as they are.
    RawReply reply = send(page, "GET " + target + " HTTP/1.1\r\n" + row.host_line + "\r\n");
    EXPECT_EQ(reply.status(), row.status) << row.host_line;
    if (row.status == 400) EXPECT_EQ(reply.body(), "") << row.host_line;
  }
  // The refusal comes before the body is read: the data written here would
  // wait for a body that never comes until the read limit, far beyond the
  // client's ten seconds.
  server_.read_limit = std::chrono::minutes(5);
  // A server of its own, so that the long limit is set before it starts.
  ArtifactServer patient;
  patient.read_limit = std::chrono::minutes(5);
  auto later = open_artifact_page(patient, project_, kId, std::nullopt);
  ASSERT_TRUE(later.has_value());
  // Ten bytes of body are announced and none are sent, with the connection left open. Only a
  // server that judges the Host header first can answer at once.
  RawReply refused =
      raw_exchange(port_of(*later),
                   "POST " + path_of(*later) + "state HTTP/1.1\r\nHost: rebound.example:" +
                       std::to_string(port_of(*later)) + "\r\n" + post_headers(10) + "\r\n",
                   testing::AfterSending::kStayOpen);
  EXPECT_EQ(refused.status(), 400);
  // The refused request must leave no trace in the artifact's folder.
  EXPECT_EQ(std::filesystem::exists(folder_ / "state.json"), false);
}

TEST(ArtifactServerHeaders, FindHeader) {
  // Content-Length appears twice, in different letter case, to show which one counts; the other
  // lines are near misses of a header.
  const std::string head =
      "GET /x HTTP/1.1\r\nHost: a\r\ncontent-LENGTH:  12 \r\nContent-Length: 5\r\n"
      "X-Spaced : 1\r\nno colon here\r\nX-Empty:\r\n\r\n";
  struct Row {
    const char* name;
    std::optional<std::string> value;
  };
  // The first match wins, without regard to letter case and with the blanks around its value
  // removed, so the result is 12 and not 5. A space before the colon makes a name unfindable. An
  // empty value is "", which is distinct from no header at all, and lines without a colon, such as
  // the request line, do not count as headers.
  const Row rows[] = {
      {"Content-Length", "12"},          {"host", "a"},
      {"X-Spaced", std::nullopt},        {"X-Empty", ""},
      {"GET /x HTTP/1.1", std::nullopt}, {"no colon here", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(find_header(head, row.name), row.value) << row.name;
}

}  // namespace
}  // namespace velka::artifacts
