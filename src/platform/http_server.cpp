/*
 * Serves HTTP/1.x over TCP: start() opens the listening socket and hands it to a TcpServer, which
 * calls serve() for a connection. serve() collects bytes in one buffer until a head is complete,
 * parses it, lets the admission callback judge it, reads the body, calls the handler and sends the
 * answer, then begins again with whatever bytes are left over. A request that breaks the framing
 * rules is refused and its connection closed, because the start of the next request could no
 * longer be told. A stream reply takes over the connection and ends it when it returns.
 */
#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/ascii.hpp"
#include "platform/os_error.hpp"
#include "platform/socket_io.hpp"
#include "platform/tcp_server.hpp"
#include "platform/unique_fd.hpp"

namespace velka::platform {

namespace {

// A code outside the list still gets a phrase, so 418 is sent as "HTTP/1.1 418 Status".
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using Clock = std::chrono::steady_clock;

// A receive buffer larger than this is not kept for the connection's next
// request.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

// Scans `buffer` from `scanned` on for the blank line that ends a head. Every
// line must end in CR LF; a bare CR or LF makes the head malformed.
constexpr size_t kMalformed = std::string::npos - 1;
// Returns the offset just past the blank line, npos when more bytes are needed, or kMalformed.
// "GET / HTTP/1.1" with its line end and the blank line gives 18: 14 bytes and two CR LF pairs.
// `scanned` moves on only when no end was found; a CR at the very end of the buffer is judged on
// the next call, through buffer[i - 1].
size_t find_head_end(const std::string& buffer, size_t& scanned) {
  for (size_t i = scanned; i < buffer.size(); ++i) {
    bool after_cr = i > 0 && buffer[i - 1] == '\r';
    if (buffer[i] == '\n') {
      if (!after_cr) return kMalformed;
      if (i >= 3 && buffer[i - 2] == '\n') return i + 1;
    } else if (after_cr) {
      return kMalformed;
    }
  }
  scanned = buffer.size();
  return std::string::npos;
}

// RFC 9110 token characters (method and header names).
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, is_tchar);
}

// Parses a head (up to, not including, its blank line) into `req`. Returns 0,
// or the status to refuse it with.
int parse_head(std::string_view head, HttpRequest& req, bool& http10) {
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  // Two blanks are required; a third lands in `version` and fails the check there.
  if (sp2 == std::string_view::npos) return 400;
  std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  // The target must be a path, so "*" and complete URLs are refused.
  if (!is_token(method) || target.empty() || target[0] != '/') return 400;
  // The cast lets bytes from 0x80 up pass; as signed chars they would compare below the blank and
  // be refused.
  if (std::ranges::any_of(
          target, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return 400;
  }
  // "HTTP/2.0" has the right shape and gets 505, while "HTTP/2" gets 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    bool well_formed = version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
                       version[5] <= '9' && version[6] == '.' && version[7] >= '0' &&
                       version[7] <= '9';
    return well_formed ? 505 : 400;
  }
  http10 = version == "HTTP/1.0";
  req.method = std::string(method);
  req.target = std::string(target);
  auto q = req.target.find('?');
  // Without a '?', q is npos and the path is the whole target. "/a?b=1" gives the path "/a" and
  // the query "b=1".
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);

  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    // For the last line this lands two past the end of the head, which the loop's `<` takes as
    // finished.
    pos = end + 2;
    // The name runs up to the colon with nothing between: "Name : value" and
    // folded lines are refused, not read as another header.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return 400;
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (value.find('\0') != std::string_view::npos) return 400;
    // emplace leaves an existing entry alone, so a repeated header is appended to the first value
    // in order of arrival.
    auto [it, fresh] = req.headers.emplace(ascii_lower(line.substr(0, colon)), std::string(value));
    if (!fresh) it->second += ", " + std::string(value);
  }
  return 0;
}

// A Content-Length value: decimal digits only, no sign, no list.
std::optional<size_t> parse_length(std::string_view text) {
  // At most 18 digits are taken, which keeps the sum below from overflowing a 64-bit size_t.
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

// The stream a handler writes to, borrowing the connection's descriptor without closing it. After
// one failed write `open_` stays false, so later writes fail without touching the socket.
class SocketStream : public HttpStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  bool write(std::string_view bytes) override {
    if (!open_) return false;
    if (!send_all(fd_, bytes)) open_ = false;
    return open_;
  }
  bool is_open() const override {
    if (!open_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLIN)) != 0) {
      // A stream client sends nothing more; readable means it closed.
      char c;
      // MSG_PEEK leaves the byte in place and only asks what the readiness meant: 0 is the peer's
      // orderly close, a negative result an error. Actual data still counts as open.
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n <= 0) return false;
    }
    return true;
  }

 private:
  int fd_;
  bool open_ = true;
};

// Adds Content-Length and Connection itself, so a response that also lists them in its headers
// would send them twice. The length is that of r.body even when the caller leaves the body out, as
// for HEAD.
std::string serialize_head(const HttpResponse& r, bool keep_alive, bool with_length) {
  std::string head =
      "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  if (with_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

// The name is looked up as given, so it must already be in lower case. The pointer refers into
// `headers` and lives only as long as that entry.
const std::string* HttpRequest::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpServerOptions options,
                                                      HttpHandler handler, HttpAdmit admit) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(last_os_error_text());
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  // inet_pton takes only numeric IPv4 addresses; a host name such as "localhost" fails here.
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) {
    return fail("Ungültige Adresse: " + options.host);
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    return fail(last_os_error_text());
  }
  // Reads the address back, since with port 0 the system has picked the port and only the socket
  // knows it.
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);

  std::unique_ptr<HttpServer> server(new HttpServer());
  // These members are filled before the TcpServer starts, because its callback runs serve(), which
  // reads them. The callback keeps a raw pointer; the object is on the heap, so its address
  // survives moves of the unique_ptr.
  server->options_ = std::move(options);
  server->handler_ = std::move(handler);
  server->admit_ = std::move(admit);
  server->port_ = ntohs(addr.sin_port);
  // Half the descriptors stay for the rest of the program; a new connection
  // that finds every connection busy is told so.
  server->connections_ = VELKA_TRY(
      TcpServer::start(std::move(listener),
                       {.max_connections = server->options_.max_connections,
                        .descriptor_share = 2,
                        .busy_reply = serialize_head(HttpResponse::text(503, ""), false, true)},
                       [s = server.get()](TcpConnection& connection) { s->serve(connection); }));
  return server;
}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::stop() {
  // `connections_` is still null when start() gave up before the TcpServer was running.
  if (connections_) connections_->stop();
}

void HttpServer::serve(TcpConnection& connection) {
  const int fd = connection.fd();
  std::string buffer;
  bool keep_alive = true;
  bool first = true;
  // A refusal that ends the connection.
  auto refuse = [&](int status) {
    send_all(fd, serialize_head(HttpResponse::text(status, ""), false, true));
    keep_alive = false;
  };
  while (keep_alive && !connection.stopping()) {
    // Head. A fresh connection has the head time-out from its start; a kept
    // one may idle longer, until the first byte of its next head.
    auto started = Clock::now();
    // The idle time-out applies only to a kept connection with nothing buffered. Bytes left from
    // the previous read already belong to the next head, which then gets the head time-out.
    auto deadline =
        started + (first || !buffer.empty() ? options_.head_timeout : options_.idle_timeout);
    bool waiting_for_first_byte = !first && buffer.empty();
    first = false;
    size_t scanned = 0;
    size_t head_end = std::string::npos;
    while (keep_alive) {
      // Blank lines before a request line are skipped (RFC 9112, 2.2).
      while (buffer.starts_with("\r\n")) {
        // The scan position moves down with the bytes; otherwise find_head_end would pass over
        // some it had not seen.
        buffer.erase(0, 2);
        scanned = scanned > 2 ? scanned - 2 : 0;
      }
      head_end = find_head_end(buffer, scanned);
      if (head_end == kMalformed) {
        refuse(400);
      } else if ((head_end != std::string::npos ? head_end : scanned) > options_.max_header_bytes) {
        // A complete head is measured by its own length, so body bytes that arrived with it do not
        // count; an unfinished one is measured by everything held.
        refuse(431);
      } else if (head_end == std::string::npos) {
        SocketRead got = read_some(fd, buffer, deadline);
        // A time-out with an empty buffer closes without an answer, as no request had begun.
        if (got == SocketRead::kTimedOut && !buffer.empty()) refuse(408);
        if (got != SocketRead::kData) keep_alive = false;
        // The first byte ends the idle wait: with the default options, up to 60 s of idling is
        // followed by 10 s for the head.
        if (waiting_for_first_byte && !buffer.empty()) {
          waiting_for_first_byte = false;
          deadline = Clock::now() + options_.head_timeout;
        }
        continue;
      }
      break;
    }
    if (!keep_alive) break;
    connection.set_waiting(false);

    HttpRequest req;
    req.peer = connection.peer();
    bool http10 = false;
    // The 4 bytes cut off are the last line's CR LF and the blank line. parse_head copies what it
    // keeps into `req`, so the head can be erased from the buffer right after.
    int status = parse_head(std::string_view(buffer.data(), head_end - 4), req, http10);
    buffer.erase(0, head_end);
    if (status != 0) {
      refuse(status);
      break;
    }
    if (http10) keep_alive = false;
    if (const auto* c = req.header("connection");
        c && ascii_lower(*c).find("close") != std::string::npos) {
      keep_alive = false;
    }
    // Only Content-Length bodies are read; going on would take the encoded body for the next
    // request.
    if (req.header("transfer-encoding") != nullptr) {
      refuse(411);
      break;
    }
    size_t length = 0;
    if (const auto* cl = req.header("content-length")) {
      // A repeated Content-Length has been joined with ", ", and the comma makes it fail here,
      // even when both values agree.
      auto parsed = parse_length(*cl);
      if (!parsed) {
        refuse(400);
        break;
      }
      length = *parsed;
    }

    // Decided from the head alone: an unwanted body is never read.
    HttpAdmission admission{.max_body_bytes = options_.max_body_bytes};
    if (admit_) admission = admit_(req);
    if (admission.refusal) {
      // The unread body would be taken for the next request.
      if (length > 0) keep_alive = false;
      std::string out = serialize_head(*admission.refusal, keep_alive, true);
      if (req.method != "HEAD") out += admission.refusal->body;
      if (!send_all(fd, out)) break;
      connection.set_waiting(true);
      continue;
    }
    // The admission can lower the server's limit but not raise it.
    if (length > std::min(admission.max_body_bytes, options_.max_body_bytes)) {
      refuse(413);
      break;
    }
    // One deadline covers the whole body, so a slow trickle of bytes does not extend it.
    auto body_deadline = Clock::now() + options_.body_timeout;
    while (keep_alive && buffer.size() < length) {
      SocketRead got = read_some(fd, buffer, body_deadline);
      if (got == SocketRead::kTimedOut) refuse(408);
      if (got != SocketRead::kData) keep_alive = false;
    }
    if (buffer.size() < length) break;
    // With nothing beyond the body, the buffer is handed over without a copy. Otherwise the
    // surplus is the start of the next request and stays for the next turn.
    if (buffer.size() == length) {
      req.body = std::move(buffer);
      buffer = std::string();
    } else {
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
    }

    HttpReply reply;
    try {
      // If the handler throws, `reply` is never assigned, so its stream is empty and the 500 goes
      // out as a whole response.
      reply = handler_(req);
    } catch (const std::exception& e) {
      reply.response = HttpResponse::text(500, e.what());
    }
    if (reply.stream) {
      // A stream's pieces leave as they are written: none waits for the
      // peer's acknowledgement of the one before.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // No length is announced, so the end of the connection marks the end of the body; hence
      // "Connection: close" and the break after the stream returns.
      if (!send_all(fd, serialize_head(reply.response, false, false))) break;
      SocketStream stream(fd);
      reply.stream(stream);
      break;
    }
    bool head_only = req.method == "HEAD";
    std::string out = serialize_head(reply.response, keep_alive, true);
    if (!head_only) out += reply.response.body;
    if (!send_all(fd, out)) break;
    // Copying gives a string sized for the bytes still held, and the large allocation is released.
    if (buffer.capacity() > kKeptBufferBytes) buffer = std::string(buffer);
    connection.set_waiting(true);
  }
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, the letter "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit_value(text[i + 1]);
    int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The first match wins, and `name` is compared with the raw, undecoded key. In "a&b=%41", "b"
// gives "A" and "a", having no '=', gives an empty string. A malformed escape in the value gives
// none, just like a missing parameter.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      return percent_decode(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace velka::platform
