#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/ascii.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace velka::platform {

namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n <= 0) return false;
    }
    return true;
  }

 private:
  int fd_;
  bool open_ = true;
};

std::string serialize_head(const HttpResponse& r, bool keep_alive, bool with_length) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  if (with_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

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
                                                      HttpHandler handler) {
  init_process_globals();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error_text());
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return fail("Ungültige Adresse: " + options.host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::string text = last_os_error_text();
    ::close(fd);
    return fail(text);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  std::unique_ptr<HttpServer> server(new HttpServer());
  server->options_ = std::move(options);
  server->handler_ = std::move(handler);
  server->listen_fd_ = fd;
  server->port_ = ntohs(addr.sin_port);
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::map<int, std::thread> open;
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    for (auto& [fd, t] : connections_) ::shutdown(fd, SHUT_RDWR);
    open.swap(connections_);
    done.swap(finished_);
  }
  for (auto& [fd, t] : open) {
    if (t.joinable()) t.join();
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mutex_);
  for (auto& t : finished_) {
    if (t.joinable()) t.join();
  }
  finished_.clear();
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) break;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    std::lock_guard lock(mutex_);
    for (auto& t : finished_) {
      if (t.joinable()) t.join();
    }
    finished_.clear();
    if (stopping_) {
      ::close(fd);
      break;
    }
    connections_[fd] = std::thread([this, fd, p = std::string(text)] { serve(fd, p); });
  }
}

void HttpServer::serve(int fd, std::string peer) {
  std::string buffer;
  bool keep_alive = true;
  char chunk[16384];
  while (keep_alive && !stopping_) {
    // Head.
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > options_.max_header_bytes) {
        send_all(fd, serialize_head(HttpResponse::text(431, ""), false, true));
        keep_alive = false;
        break;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        keep_alive = false;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    if (!keep_alive) break;

    HttpRequest req;
    req.peer = peer;
    std::string_view head(buffer.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    bool bad = sp1 == std::string_view::npos || sp2 == sp1;
    if (!bad) {
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view version = request_line.substr(sp2 + 1);
      if (version == "HTTP/1.0") keep_alive = false;
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
    }
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (!bad && pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      pos = end + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        bad = true;
        break;
      }
      std::string name = ascii_lower(line.substr(0, colon));
      std::string value(trim_ows(line.substr(colon + 1)));
      auto [it, fresh] = req.headers.emplace(name, value);
      if (!fresh) it->second += ", " + value;
    }
    buffer.erase(0, head_end + 4);
    if (bad || req.target.empty() || req.target[0] != '/') {
      send_all(fd, serialize_head(HttpResponse::text(400, ""), false, true));
      break;
    }
    if (const auto* c = req.header("connection");
        c && ascii_lower(*c).find("close") != std::string::npos) {
      keep_alive = false;
    }
    if (req.header("transfer-encoding") != nullptr) {
      send_all(fd, serialize_head(HttpResponse::text(411, ""), false, true));
      break;
    }
    size_t length = 0;
    if (const auto* cl = req.header("content-length")) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(cl->c_str(), &end, 10);
      if (cl->empty() || *end != '\0') {
        send_all(fd, serialize_head(HttpResponse::text(400, ""), false, true));
        break;
      }
      if (v > options_.max_body_bytes) {
        send_all(fd, serialize_head(HttpResponse::text(413, ""), false, true));
        break;
      }
      length = static_cast<size_t>(v);
    }
    while (buffer.size() < length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        keep_alive = false;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    if (buffer.size() < length) break;
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);

    HttpReply reply;
    try {
      reply = handler_(req);
    } catch (const std::exception& e) {
      reply.response = HttpResponse::text(500, e.what());
    }
    if (reply.stream) {
      if (!send_all(fd, serialize_head(reply.response, false, false))) break;
      SocketStream stream(fd);
      reply.stream(stream);
      break;
    }
    bool head_only = req.method == "HEAD";
    std::string out = serialize_head(reply.response, keep_alive, true);
    if (!head_only) out += reply.response.body;
    if (!send_all(fd, out)) break;
  }
  {
    // Leave the map before the descriptor is closed: once closed, its number
    // may be handed to the next connection.
    std::lock_guard lock(mutex_);
    auto it = connections_.find(fd);
    if (it != connections_.end()) {
      finished_.push_back(std::move(it->second));
      connections_.erase(it);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit_value(text[i + 1]);
    int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      return percent_decode(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace velka::platform
