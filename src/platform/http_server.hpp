#pragma once
// A small HTTP/1.1 server for loopback use: one thread accepts, one thread per
// connection serves requests with keep-alive. Requests carry a Content-Length
// body (no chunked uploads); a handler answers with a whole response or takes
// the connection over for a stream (server-sent events). Every head and body
// must arrive within its time-out, and the number of open connections is
// capped: at the cap a new connection displaces the one that has waited
// longest for its next head, or gets a 503 when every connection is busy.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velka::platform {

// The server's request and response live in a namespace of their own: the
// HTTP client (http.hpp) has types of the same names, and two classes of one
// linker name would share one copy of their implicit member functions (a
// destructor of the one would run on objects of the other). Code names them
// platform::HttpRequest and platform::HttpResponse as before.
inline namespace server {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query, not decoded
  std::string path;    // target up to '?'
  std::string query;   // after '?', without it
  // Header names in lower case; a repeated header keeps its values joined by ", ".
  std::map<std::string, std::string> headers;
  std::string body;
  std::string peer;  // address of the client

  const std::string* header(std::string_view lower_name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static HttpResponse text(int status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
};

}  // namespace server

// A response that stays open; writes fail once the client has gone.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool is_open() const = 0;
};

// What a handler gives back: a whole response, or a stream head after which
// `stream` runs on the connection's thread until it returns.
struct HttpReply {
  HttpResponse response;
  std::function<void(HttpStream&)> stream;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// The verdict on a request whose head has arrived and whose body has not: a
// refusal is sent at once and the body is never read.
struct HttpAdmission {
  std::optional<HttpResponse> refusal;
  std::size_t max_body_bytes = 64 * 1024;
};

// Called with the head only (`body` empty) on the connection's thread.
using HttpAdmit = std::function<HttpAdmission(const HttpRequest&)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::size_t max_header_bytes = 64 * 1024;
  // The most any admission may allow.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // From the connection's start, or from the first byte of a later head.
  std::chrono::milliseconds head_timeout{10'000};
  // From the end of the head.
  std::chrono::milliseconds body_timeout{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Lowered to half the process's descriptor limit when that is smaller.
  std::size_t max_connections = 512;
};

class TcpConnection;
class TcpServer;

class HttpServer {
 public:
  ~HttpServer();
  // Without `admit`, every request may carry up to `max_body_bytes`.
  static Result<std::unique_ptr<HttpServer>> start(HttpServerOptions options, HttpHandler handler,
                                                   HttpAdmit admit = {});
  uint16_t port() const { return port_; }
  // Stops accepting and closes every connection; waits for their threads.
  void stop();

 private:
  HttpServer() = default;
  void serve(TcpConnection& connection);

  HttpServerOptions options_;
  HttpHandler handler_;
  HttpAdmit admit_;
  uint16_t port_ = 0;
  std::unique_ptr<TcpServer> connections_;
};

// Percent-decoding of a URL path or query part ("%41" -> "A"); '+' stays.
// Fails on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// The value of one query parameter (decoded), if present.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace velka::platform
