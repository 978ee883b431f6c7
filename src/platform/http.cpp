#include "platform/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "common/ascii.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/files.hpp"

namespace velka::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the socket lasts before libcurl is driven again, so
// that the progress callback sees a passed time limit soon after it passed.
constexpr int kPollSliceMs = 50;

// libcurl and its TLS stack are opened at the first client a feature makes:
// a start that sends no request never maps them.
#define VELKA_CURL_FUNCTIONS(X) \
  X(curl_global_init)           \
  X(curl_easy_init)             \
  X(curl_easy_cleanup)          \
  X(curl_easy_setopt)           \
  X(curl_easy_getinfo)          \
  X(curl_easy_strerror)         \
  X(curl_free)                  \
  X(curl_mime_init)             \
  X(curl_mime_free)             \
  X(curl_mime_addpart)          \
  X(curl_mime_data)             \
  X(curl_mime_filename)         \
  X(curl_mime_name)             \
  X(curl_mime_type)             \
  X(curl_multi_init)            \
  X(curl_multi_cleanup)         \
  X(curl_multi_add_handle)      \
  X(curl_multi_remove_handle)   \
  X(curl_multi_perform)         \
  X(curl_multi_poll)            \
  X(curl_multi_info_read)       \
  X(curl_slist_append)          \
  X(curl_slist_free_all)        \
  X(curl_url)                   \
  X(curl_url_cleanup)           \
  X(curl_url_get)               \
  X(curl_url_set)
VELKA_CURL_FUNCTIONS(VELKA_LIBRARY_FUNCTION)

VELKA_LIBRARY_BINDER(bind_curl, "libcurl.so.4", VELKA_CURL_FUNCTIONS)

// False when libcurl cannot be loaded or started: each feature then answers
// with its own message that it has no HTTP client.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = bind_curl().has_value() && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return ready;
}

HttpFailureKind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailureKind::kConnect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailureKind::kBadUrl;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpFailureKind::kTls;
    default:
      return HttpFailureKind::kOther;
  }
}

// Scheme, host and port of an address, as libcurl normalises them; empty
// when it cannot parse the address.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = std::string(scheme) + "://" + host + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

bool is_authorization(const std::string& name) {
  return ascii_iequals(name, "authorization");
}

}  // namespace

// The standard reason phrases, by status code.
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::optional<std::string_view> http_reason_phrase(int status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  return std::nullopt;
}

std::string http_status_text(int status) {
  return std::to_string(status) + " " +
         std::string(http_reason_phrase(status).value_or("<unknown status code>"));
}

struct HttpResponse::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* form = nullptr;
  std::string request_body;
  std::chrono::milliseconds wait{0};
  char error[CURL_ERROR_SIZE] = {};

  // Before the connection stands only libcurl's set-up limit applies.
  bool connected = false;
  Clock::time_point deadline = Clock::time_point::max();
  // The end of the whole request, when it has one.
  Clock::time_point overall = Clock::time_point::max();
  std::chrono::milliseconds total{0};
  bool deadline_passed = false;
  bool overall_passed = false;

  int status = 0;
  // The Location header of the head, as sent.
  std::string location;
  bool head_done = false;
  std::string buffer;
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_mime_free(form);
    curl_slist_free_all(headers);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      auto space = line.find(' ');
      t->status = 0;
      t->location.clear();
      for (size_t i = space + 1; space != std::string_view::npos && i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        t->status = t->status * 10 + (line[i] - '0');
      }
    } else if (line.size() > 9 && ascii_istarts_with(line, "location:")) {
      std::string_view value = line.substr(9);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      t->location = std::string(value);
    } else if (line == "\r\n" || line == "\n") {
      // An interim answer (100 Continue) is followed by the real head.
      if (t->status >= 200) t->head_done = true;
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    static_cast<Transfer*>(self)->buffer.append(data, size * count);
    return size * count;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    auto now = Clock::now();
    if (now >= t->overall) {
      t->overall_passed = true;
      return 1;
    }
    if (!t->connected) {
      curl_off_t connect_time = 0;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK &&
          connect_time > 0) {
        t->connected = true;
        t->deadline = now + t->wait;
      }
      return 0;
    }
    if (now >= t->deadline) {
      t->deadline_passed = true;
      return 1;
    }
    return 0;
  }

  // Drives the transfer once: runs libcurl and, when nothing happened, waits
  // a short while for the socket.
  void pump() {
    int running = 0;
    size_t before = buffer.size();
    bool head_before = head_done;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (!finished && buffer.size() == before && head_before == head_done) {
      curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
    }
  }

  // Builds the multipart body; libcurl keeps its own copy of each part.
  bool add_form(const std::vector<HttpFormPart>& parts) {
    form = curl_mime_init(easy);
    if (form == nullptr) return false;
    for (const HttpFormPart& part : parts) {
      curl_mimepart* p = curl_mime_addpart(form);
      // A null pointer would clear the content rather than set it empty.
      const char* bytes = part.data.empty() ? "" : part.data.data();
      if (p == nullptr || curl_mime_name(p, part.name.c_str()) != CURLE_OK ||
          curl_mime_data(p, bytes, part.data.size()) != CURLE_OK) {
        return false;
      }
      if (!part.file_name.empty() && (curl_mime_filename(p, part.file_name.c_str()) != CURLE_OK ||
                                      curl_mime_type(p, part.type.c_str()) != CURLE_OK)) {
        return false;
      }
    }
    return curl_easy_setopt(easy, CURLOPT_MIMEPOST, form) == CURLE_OK;
  }

  HttpFailure failure() const {
    if (overall_passed) {
      return {HttpFailureKind::kTimeout,
              "Zeitlimit von " + std::to_string(total.count()) + " ms überschritten"};
    }
    if (deadline_passed) {
      return {HttpFailureKind::kTimeout,
              "Zeitlimit von " + std::to_string(wait.count()) + " ms überschritten"};
    }
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(result);
    return {failure_kind(result), text};
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const {
  return transfer_->status;
}

std::optional<uint64_t> HttpResponse::content_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(length);
}

std::optional<std::string> HttpResponse::redirect_target() const {
  char* address = nullptr;
  if (transfer_->location.empty() ||
      curl_easy_getinfo(transfer_->easy, CURLINFO_EFFECTIVE_URL, &address) != CURLE_OK ||
      address == nullptr) {
    return std::nullopt;
  }
  // Setting a relative address on a parsed one resolves it against that one.
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> target;
  char* resolved = nullptr;
  if (curl_url_set(u, CURLUPART_URL, address, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, transfer_->location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
    target = resolved;
  }
  curl_free(resolved);
  curl_url_cleanup(u);
  return target;
}

HttpResult<std::string> HttpResponse::read_some() {
  Transfer& t = *transfer_;
  t.deadline = Clock::now() + t.wait;
  while (t.buffer.empty() && !t.finished) t.pump();
  if (!t.buffer.empty()) return std::exchange(t.buffer, std::string());
  if (t.result != CURLE_OK) return std::unexpected(t.failure());
  return std::string();
}

HttpResult<uint64_t> HttpResponse::read_to_fd(int fd) {
  uint64_t written = 0;
  for (;;) {
    auto piece = read_some();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return written;
    if (auto done = write_all(fd, *piece); !done) {
      return std::unexpected(HttpFailure{HttpFailureKind::kOther, done.error()});
    }
    written += piece->size();
  }
}

HttpResult<std::string> HttpResponse::read_capped(std::size_t limit) {
  std::string body;
  for (;;) {
    auto piece = read_some();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return body;
    body += *piece;
    if (body.size() > limit) {
      body.resize(limit + 1);
      return body;
    }
  }
}

std::optional<HttpClient> HttpClient::create(HttpLimits limits, HttpHeaders default_headers,
                                             HttpClientOptions options) {
  if (!curl_ready()) return std::nullopt;
  return HttpClient(limits, std::move(default_headers), std::move(options));
}

HttpResult<std::unique_ptr<HttpResponse>> HttpClient::send(const HttpRequest& request) const {
  Clock::time_point overall =
      limits_.total ? Clock::now() + *limits_.total : Clock::time_point::max();
  auto response = send_once(request, overall, true);
  const std::string origin =
      options_.redirects.max_follows > 0 ? origin_of(request.url) : std::string();
  HttpRequest next;
  bool authorized = true;
  for (int follows = 0; response && follows < options_.redirects.max_follows; ++follows) {
    int status = (*response)->status();
    if (status < 300 || status > 399) break;
    auto located = (*response)->redirect_target();
    if (!located) break;
    std::string target = std::move(*located);
    if (options_.redirects.https_only && !target.starts_with("https://")) break;
    const HttpRequest& current = follows == 0 ? request : next;
    HttpRequest following{current.method, target, current.headers, current.body, current.form};
    if ((status == 301 || status == 302 || status == 303) && following.method == "POST") {
      following.method = "GET";
      following.body.clear();
      following.form.clear();
    }
    // Once the chain has left the origin, no Authorization header is sent.
    authorized = authorized && origin_of(target) == origin;
    next = std::move(following);
    response.value().reset();
    response = send_once(next, overall, authorized);
  }
  return response;
}

HttpResult<std::unique_ptr<HttpResponse>> HttpClient::send_once(const HttpRequest& request,
                                                                Clock::time_point overall,
                                                                bool with_authorization) const {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->wait = limits_.wait;
  if (limits_.total) {
    t->total = *limits_.total;
    t->overall = overall;
  }
  t->request_body = request.body;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr) {
    return std::unexpected(HttpFailure{HttpFailureKind::kOther, "libcurl nicht verfügbar"});
  }
  for (const auto* list : {&default_headers_, &request.headers}) {
    for (const auto& [name, value] : *list) {
      if (!with_authorization && is_authorization(name)) continue;
      t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
    }
  }
  // No "100 Continue" round trip before larger bodies.
  t->headers = curl_slist_append(t->headers, "Expect:");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  } else if (const char* bundle = std::getenv("SSL_CERT_FILE");
             bundle != nullptr && *bundle != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpResponse::Transfer::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  if (!request.form.empty()) {
    if (!t->add_form(request.form)) {
      return std::unexpected(
          HttpFailure{HttpFailureKind::kOther, "Formular konnte nicht gebaut werden"});
    }
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request_body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_multi_add_handle(t->multi, e);

  while (!t->head_done && !t->finished) t->pump();
  if (!t->head_done) {
    if (t->result == CURLE_OK) {
      return std::unexpected(HttpFailure{HttpFailureKind::kOther, "Antwort ohne Kopfzeilen"});
    }
    return std::unexpected(t->failure());
  }
  return std::make_unique<HttpResponse>(std::move(t));
}

}  // namespace velka::platform
