// The HTTP client against the fake speech server on loopback: statuses and
// bodies as they come, redirects handed back (or followed by a client told
// to), and the three kinds of failure.
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "json/write.hpp"
#include "support/speech_server.hpp"

namespace velka::platform {
namespace {

using namespace std::chrono_literals;

HttpClient client(std::chrono::milliseconds wait = 10000ms) {
  return *HttpClient::create({5000ms, wait});
}

testing::SpeechServer& server() {
  static testing::SpeechServer s;
  return s;
}

HttpRequest post(const std::string& path, std::string body = "{}") {
  return {"POST", server().base() + path, {{"Content-Type", "application/json"}}, std::move(body)};
}

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheAnswer) {
  server().reset();
  server().script(R"([{"status":201,"headers":{"x-a":"1"},"parts":["Hal","lo"]}])");
  auto request = post("/v1/x", R"({"a":1})");
  request.headers.emplace_back("Authorization", "Bearer k");
  auto response = client().send(request);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ((*response)->status(), 201);
  EXPECT_EQ((*response)->read_capped(100).value(), "Hallo");
  auto log = server().log();
  ASSERT_EQ(log.as_array().size(), 1u);
  const auto& seen = log.as_array()[0];
  EXPECT_EQ(*seen.find("body")->get_string(), R"({"a":1})");
  EXPECT_EQ(*seen.find("headers")->find("authorization")->get_string(), "Bearer k");
  EXPECT_EQ(seen.find("headers")->find("expect"), nullptr);
}

TEST(HttpClient, SendsAMultipartFormInItsOrder) {
  server().reset();
  // Content that looks like a delimiter and holds NUL bytes arrives whole.
  const std::string recording = std::string("RIFF\0\r\n--x\r\n", 13) + std::string(70000, 'a');
  HttpRequest request;
  request.url = server().base() + "/v1/form";
  request.body = "not sent";
  request.form = {{"file", recording, "recording.wav", "audio/wav"},
                  {"model", "", "", ""},
                  {"stream", "true", "", ""}};
  auto response = client().send(request);
  ASSERT_TRUE(response) << response.error().text;
  auto log = server().log().as_array();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].find("body"), nullptr);
  EXPECT_EQ(log[0]
                .find("headers")
                ->find("content-type")
                ->as_string()
                .rfind("multipart/form-data; boundary=", 0),
            0u);
  EXPECT_EQ(json::to_text(*log[0].find("parts")),
            R"([{"bytes":70013,"filename":"recording.wav","name":"file","type":"audio/wav"},)"
            R"({"bytes":0,"filename":null,"name":"model","type":null,"value":""},)"
            R"({"bytes":4,"filename":null,"name":"stream","type":null,"value":"true"}])");
}

TEST(HttpClient, DeclaredLengthAndCappedReads) {
  server().reset();
  server().script(
      R"([{"length":10,"parts":["0123456789"]},{"parts":[{"repeat":"x","times":300000}]}])");
  auto declared = client().send(post("/a"));
  ASSERT_TRUE(declared);
  EXPECT_EQ((*declared)->content_length(), 10u);
  auto chunked = client().send(post("/b"));
  ASSERT_TRUE(chunked);
  EXPECT_EQ((*chunked)->content_length(), std::nullopt);
  EXPECT_EQ((*chunked)->read_capped(1000).value().size(), 1001u);
}

TEST(HttpClient, ARedirectIsHandedBackNotFollowed) {
  server().reset();
  server().script(R"([{"status":307,"headers":{"location":"/v1/tts"},"parts":[]}])");
  auto response = client().send(post("/v1/x"));
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)->status(), 307);
  EXPECT_EQ((*response)->read_capped(10).value(), "");
  EXPECT_EQ(server().log().as_array().size(), 1u);
}

// A client that follows redirects: a 303 turns the POST into a GET without
// its body, the Authorization header stays with its origin, and the redirect
// past the count is the response.
TEST(HttpClient, AFollowingClientTakesRedirectsUpToItsCount) {
  std::string other = server().base();
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  const std::string answers = R"([{"status":303,"headers":{"location":"/v1/b"},"parts":[]},)"
                              R"({"status":307,"headers":{"location":")" +
                              other + R"(/v1/c"},"parts":[]},{"status":200,"parts":["ok"]}])";
  for (int count : {2, 1}) {
    SCOPED_TRACE(count);
    server().reset();
    server().script(answers);
    auto following = *HttpClient::create({5000ms, 10000ms}, {}, {{count, false}, ""});
    auto request = post("/v1/a", R"({"a":1})");
    request.headers.emplace_back("Authorization", "Bearer k");
    auto response = following.send(request);
    ASSERT_TRUE(response) << response.error().text;
    auto log = server().log().as_array();
    ASSERT_EQ(log.size(), static_cast<size_t>(count + 1));
    EXPECT_EQ(*log[1].find("method")->get_string(), "GET");
    EXPECT_EQ(*log[1].find("url")->get_string(), "/v1/b");
    const json::Value* body = log[1].find("body");
    EXPECT_TRUE(body == nullptr || body->is_null() ||
                (body->get_string() != nullptr && body->get_string()->empty()));
    EXPECT_EQ(*log[1].find("headers")->find("authorization")->get_string(), "Bearer k");
    if (count == 1) {
      EXPECT_EQ((*response)->status(), 307);
      continue;
    }
    EXPECT_EQ((*response)->status(), 200);
    EXPECT_EQ((*response)->read_capped(10).value(), "ok");
    EXPECT_EQ(*log[2].find("url")->get_string(), "/v1/c");
    EXPECT_EQ(log[2].find("headers")->find("authorization"), nullptr);
  }
}

TEST(HttpClient, TheLimitAppliesToTheHeadAndToEachRead) {
  server().reset();
  // Pauses shorter than the limit pass, however long the body takes in all.
  server().script(
      R"([{"parts":["a",{"pauseMs":400},"b",{"pauseMs":400},"c",{"pauseMs":400},"d",{"pauseMs":400},"e",{"pauseMs":400},"f"]},)"
      R"({"noHead":true},{"parts":["a",{"hold":true}]}])");
  auto slow = client(1500ms).send(post("/a"));
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)->read_capped(10).value(), "abcdef");

  auto no_head = client(1500ms).send(post("/b"));
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().kind, HttpFailureKind::kTimeout);

  auto stalled = client(1500ms).send(post("/c"));
  ASSERT_TRUE(stalled);
  EXPECT_EQ((*stalled)->read_some().value(), "a");
  auto next = (*stalled)->read_some();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, HttpFailureKind::kTimeout);
}

TEST(HttpClient, AClosedPortIsAFailedConnection) {
  // A port that was just free: bind, read it, close.
  int port = 0;
  {
    testing::SpeechServer other;
    port = other.port();
  }
  auto response = client().send({"POST", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailureKind::kConnect) << response.error().text;
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "http://[::1/"}) {
    auto response = client().send({"GET", url, {}, ""});
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, HttpFailureKind::kBadUrl)
        << url << ": " << response.error().text;
  }
}

}  // namespace
}  // namespace velka::platform
