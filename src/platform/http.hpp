#pragma once
// A blocking HTTP client on libcurl for the program's calls to outside
// services (speech, model service, sync, updates). A request waits at most
// `connect` for the connection, then at most `wait` for the response head, and
// again at most `wait` for each single read of the body, so a stream may run
// as long as data keeps coming. Bodies are read as they arrive. By default
// redirects are not followed (a 3xx is handed back as its status), so a
// request and its headers reach no other address than the one given; a client
// may be made to follow some (HttpRedirects). Only http and https are spoken.
// TLS peers are always verified, against the system's trusted certificates,
// or the ones in the file SSL_CERT_FILE names, or the client's own CA file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velka::platform {

enum class HttpFailureKind {
  kTimeout,  // the connection set-up, the head or a body read took too long
  kConnect,  // no connection to the server (refused, unreachable, no such host)
  kBadUrl,   // the address cannot be used (malformed, or not http or https)
  kTls,      // the TLS handshake failed or the peer's certificate is not trusted
  kOther,
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::kOther;
  // libcurl's text, for the "{}" of the callers' messages.
  std::string text;
};

template <class T>
using HttpResult = std::expected<T, HttpFailure>;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The standard reason phrase of a status code ("Found" for 302), or none for
// a code that has none.
std::optional<std::string_view> http_reason_phrase(int status);
// The code, a blank and its reason phrase, "<unknown status code>" without
// one: "302 Found", "599 <unknown status code>".
std::string http_status_text(int status);

struct HttpLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds wait{90000};
  // When given, the whole request (connection, head and body) ends this long
  // after it was sent, however steadily data comes.
  std::optional<std::chrono::milliseconds> total;
};

// Which redirect answers (a 3xx with a Location) a client follows. One that it
// does not follow is the response. A followed 301, 302 or 303 turns a POST
// into a GET without a body; an Authorization header goes only to the origin
// (scheme, host and port) the request was made for.
struct HttpRedirects {
  // How many redirects of one request are followed at most; 0: none.
  int max_follows = 0;
  // Follows only redirects to https addresses.
  bool https_only = true;

  static HttpRedirects none() { return {}; }
  static HttpRedirects https_up_to(int count) { return {count, true}; }
};

struct HttpClientOptions {
  HttpRedirects redirects;
  // A file of trusted certificates that takes the place of the system's.
  std::string ca_file;
};

// One field of a multipart/form-data body: a file field when it has a file
// name (sent with its type), else a plain field. The content is copied once,
// when the request is sent, so it need live only until send() returns.
struct HttpFormPart {
  std::string name;
  std::string_view data;
  std::string file_name;
  std::string type;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Name and value; sent in this order, after the client's default headers.
  HttpHeaders headers;
  std::string body;
  // When there are parts, the request is a multipart/form-data POST of them,
  // in this order, and `body` is not sent.
  std::vector<HttpFormPart> form;
};

// An answered request whose body is still to be read.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const;
  // The length the head declares; none when it declares none.
  std::optional<uint64_t> content_length() const;
  // Where a redirect answer points (its Location resolved against the
  // request's address); none for an answer without one.
  std::optional<std::string> redirect_target() const;
  // The next bytes of the body as they come; empty at the body's end.
  HttpResult<std::string> read_some();
  // Reads on until the end, or until more than `limit` bytes are held (the
  // answer then has limit + 1 bytes, and the rest is not read).
  HttpResult<std::string> read_capped(std::size_t limit);
  // Writes the rest of the body to the descriptor as it comes, however long
  // that takes while data keeps arriving; answers the bytes written. A
  // failed write is a failure of kind kOther with the system's text.
  HttpResult<uint64_t> read_to_fd(int fd);

  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);

 private:
  std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
 public:
  // Fails when libcurl cannot be set up. The default headers go with every
  // request of the client, in front of the request's own.
  static std::optional<HttpClient> create(HttpLimits limits, HttpHeaders default_headers = {},
                                          HttpClientOptions options = {});
  // Sends the request and waits for the response head, following redirects
  // as the client's options say. A `total` limit covers the whole chain.
  HttpResult<std::unique_ptr<HttpResponse>> send(const HttpRequest& request) const;

 private:
  HttpClient(HttpLimits limits, HttpHeaders default_headers, HttpClientOptions options)
      : limits_(limits),
        default_headers_(std::move(default_headers)),
        options_(std::move(options)) {}
  HttpResult<std::unique_ptr<HttpResponse>> send_once(const HttpRequest& request,
                                                      std::chrono::steady_clock::time_point overall,
                                                      bool with_authorization) const;
  HttpLimits limits_;
  HttpHeaders default_headers_;
  HttpClientOptions options_;
};

}  // namespace velka::platform
