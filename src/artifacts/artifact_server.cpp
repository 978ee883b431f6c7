// The artifact server: the listener, the page tokens with their two
// registries, the comment queue, and the handling of one request per
// connection. The connections themselves (their threads and their cap) are
// the platform's TCP server's. A connection thread holds at most one lock at
// a time and never across network or file I/O.
#include "artifacts/artifact_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>

#include "artifacts/artifact_store.hpp"
#include "common/ascii.hpp"
#include "common/ids.hpp"
#include "common/poison_mutex.hpp"
#include "common/utf8.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/socket_io.hpp"
#include "platform/tcp_server.hpp"
#include "platform/unicode.hpp"
#include "platform/unique_fd.hpp"
#include "shell/assets.hpp"

namespace velka::artifacts {

namespace fs = std::filesystem;

namespace {

struct ServedPage {
  fs::path path;
  std::string title;
  records::ArtifactKind kind = records::ArtifactKind::kHtml;
};

using PageMap = PoisonMutex<std::unordered_map<std::string, ServedPage>>;
using TargetMap = PoisonMutex<std::unordered_map<std::string, json::Value>>;
using CommentQueue = PoisonMutex<std::vector<json::Value>>;

constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kDataBodyLimit = 263'168;
constexpr std::size_t kCommentBodyLimit = 32'768;
constexpr std::size_t kPageFileLimit = 2'097'152;
constexpr std::size_t kQueueLimit = 20;
constexpr std::size_t kCommentChars = 4000;
constexpr std::size_t kTextChars = 4000;
constexpr std::size_t kSelectorChars = 1000;
// After the reply, what the client still sends is read and dropped for at
// most this long and this much, so that closing does not reset the reply.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 1 << 20;
// Open connections: a quarter of the descriptors at most, so that a crowd of
// clients leaves the rest of the program (the web face included) its share.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kDescriptorShare = 4;

std::atomic<int> g_fail_next_bind{0};

}  // namespace

// The state of a started server. The key and the shared containers are
// copied to every connection.
class ArtifactServerHandle {
 public:
  std::string key;
  uint16_t port = 0;
  std::shared_ptr<PageMap> pages = std::make_shared<PageMap>();
  std::shared_ptr<TargetMap> targets = std::make_shared<TargetMap>();
  std::shared_ptr<CommentQueue> comments = std::make_shared<CommentQueue>();
  std::chrono::milliseconds read_limit{0};
  std::unique_ptr<platform::TcpServer> connections;
};

namespace {

using Clock = std::chrono::steady_clock;

// What a connection thread gets.
struct Connection {
  std::string key;
  uint16_t port = 0;
  std::shared_ptr<PageMap> pages;
  std::shared_ptr<TargetMap> targets;
  std::shared_ptr<CommentQueue> comments;
  std::chrono::milliseconds read_limit;
};

Connection connection_of(const ArtifactServerHandle& server) {
  return {server.key,     server.port,     server.pages,
          server.targets, server.comments, server.read_limit};
}

struct Reply {
  uint16_t status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // The content-security policy header (pages only).
  bool policy = false;
  // HEAD: the head of the GET reply without its body.
  bool head_only = false;
};

Reply empty_reply(uint16_t status) {
  return Reply{.status = status};
}

Reply json_response(uint16_t status, const json::Value& value) {
  return Reply{.status = status,
               .content_type = "application/json; charset=utf-8",
               .body = json::to_text(value)};
}

Reply json_error(uint16_t status, std::string_view message) {
  return json_response(status, json::Value::object({{"error", std::string(message)}}));
}

const char* reason_phrase(uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

// Pieces of the text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = decode_utf8(text, pos);
    std::size_t length = std::max<std::size_t>(step.length, 1);
    bool space = step.valid && platform::is_white_space(step.scalar);
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string_view request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A Content-Length value: decimal digits with an optional leading "+".
std::optional<std::size_t> parse_length(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (SIZE_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// The length when it is present, well-formed and at most `limit`.
std::optional<std::size_t> body_length(std::string_view head, std::size_t limit) {
  auto length = parse_length(find_header(head, "Content-Length"));
  if (!length || *length > limit) return std::nullopt;
  return length;
}

bool headers_acceptable(std::string_view head) {
  return find_header(head, "X-Velka-Artifact") == "1" &&
         find_header(head, "Content-Type") == "application/json" &&
         !find_header(head, "Transfer-Encoding");
}

// Exactly `length` bytes within the read limit from now, or none when the
// connection fails, ends or runs out of time first.
std::optional<std::string> read_body(int fd, std::size_t length, const Connection& conn) {
  const auto deadline = Clock::now() + conn.read_limit;
  std::string body;
  body.reserve(length);
  while (body.size() < length) {
    if (platform::read_some(fd, body, deadline, length - body.size()) !=
        platform::SocketRead::kData) {
      return std::nullopt;
    }
  }
  return body;
}

// The head from its first byte on, one byte at a time so that nothing of the
// body is taken, until the deadline however the bytes trickle in; none when
// it is unreadable, late, too long or not UTF-8.
std::optional<std::string> read_head(int fd, std::string head, Clock::time_point deadline) {
  head.reserve(1024);
  while (!(head.size() >= 4 && head.ends_with("\r\n\r\n"))) {
    if (head.size() > kHeadLimit) return std::nullopt;
    if (platform::read_some(fd, head, deadline, 1) != platform::SocketRead::kData) {
      return std::nullopt;
    }
  }
  if (!is_valid_utf8(head)) return std::nullopt;
  return head;
}

// A Host header, when there is one, must name this server: a page of
// another host name that resolves to the loopback address (a rebound name)
// gets nothing.
bool host_is_this_server(std::string_view head, const Connection& conn) {
  auto host = find_header(head, "Host");
  if (!host) return true;
  const std::string port = ":" + std::to_string(conn.port);
  return ascii_iequals(*host, "127.0.0.1" + port) || ascii_iequals(*host, "localhost" + port);
}

// A copy of the token's entry; none when it is missing or the lock broken.
template <class Entry>
std::optional<Entry> copy_entry(PoisonMutex<std::unordered_map<std::string, Entry>>& map,
                                const std::string& token) {
  auto guard = map.lock();
  if (!guard) return std::nullopt;
  auto it = (*guard)->find(token);
  if (it == (*guard)->end()) return std::nullopt;
  return it->second;
}

// The version file's text: a regular file (no folder, no link) of at most
// 2 MiB, ill-formed UTF-8 shown as U+FFFD.
std::optional<std::string> read_page_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = platform::read_file_capped(path, kPageFileLimit);
  if (!bytes || bytes->size() > kPageFileLimit) return std::nullopt;
  return utf8_lossy(*bytes);
}

Reply serve_library_or_page(std::string_view target, const Connection& conn) {
  target = target.substr(0, target.find_first_of("?#"));
  auto segments = split_on(target, '/');
  if (segments.size() == 4 && segments[0].empty() && segments[1] == conn.key &&
      segments[2] == "lib") {
    if (auto library = shell::page_library(segments[3])) {
      return Reply{.content_type = "text/javascript; charset=utf-8", .body = std::string(*library)};
    }
    return empty_reply(404);
  }
  if (segments.size() == 5 && segments[0].empty() && segments[1] == conn.key &&
      segments[2] == "a" && segments[4].empty()) {
    auto page = copy_entry(*conn.pages, std::string(segments[3]));
    if (!page) return empty_reply(404);
    auto text = read_page_file(page->path);
    if (!text) return empty_reply(404);
    return Reply{.content_type = "text/html; charset=utf-8",
                 .body = render_artifact_page(page->kind, page->title, *text, conn.key),
                 .policy = true};
  }
  return empty_reply(404);
}

Reply serve_get_or_head(std::string_view head, const Connection& conn) {
  auto words = split_on(request_line(head), ' ');
  std::string_view method = words[0];
  std::string_view target = words.size() > 1 ? words[1] : std::string_view();
  if (method != "GET" && method != "HEAD") return empty_reply(405);
  Reply reply = serve_library_or_page(target, conn);
  reply.head_only = method == "HEAD";
  return reply;
}

// The token of a "/{key}/a/{token}/{endpoint}" target; none for another
// shape or key.
std::optional<std::string> endpoint_token(std::string_view target, std::string_view endpoint,
                                          const Connection& conn) {
  auto segments = split_on(target, '/');
  if (segments.size() != 5 || !segments[0].empty() || segments[1] != conn.key ||
      segments[2] != "a" || segments[4] != endpoint) {
    return std::nullopt;
  }
  return std::string(segments[3]);
}

Reply serve_data(int fd, std::string_view head, std::string_view method, std::string_view target,
                 const Connection& conn) {
  auto token = endpoint_token(target, "state", conn);
  if (!token) return empty_reply(404);
  auto page = copy_entry(*conn.pages, *token);
  if (!page || !page->path.has_parent_path()) return empty_reply(404);
  const fs::path folder = page->path.parent_path();
  if (method == "GET") {
    auto state = read_artifact_state(folder);
    return state ? json_response(200, *state) : json_error(500, state.error());
  }
  if (method != "POST") return empty_reply(405);
  const bool acceptable = headers_acceptable(head);
  auto length = body_length(head, kDataBodyLimit);
  if (!length) return json_error(413, "Daten zu groß.");
  auto body = read_body(fd, *length, conn);
  if (!body) return empty_reply(400);
  if (!acceptable) return json_error(400, "Ungültige Anfrage.");
  auto value = json::parse(*body);
  if (!value) return empty_reply(400);
  auto written = write_artifact_state(folder, *value);
  if (written) return json_response(200, *written);
  if (written.error() == "conflict") {
    return json_error(409, "Daten inzwischen geändert. Neu laden und zusammenführen.");
  }
  return json_error(400, written.error());
}

// A present text member of at most `limit` scalars.
const std::string* comment_field(const json::Value& body, std::string_view key, std::size_t limit) {
  const json::Value* value = body.find(key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->as_string();
  return count_scalars(text) <= limit ? &text : nullptr;
}

Reply serve_comment(int fd, std::string_view head, std::string_view method, std::string_view target,
                    const Connection& conn) {
  if (method != "POST") return empty_reply(405);
  auto token = endpoint_token(target, "comment", conn);
  if (!token) return empty_reply(404);
  auto comment_target = copy_entry(*conn.targets, *token);
  if (!comment_target) return empty_reply(404);
  if (!headers_acceptable(head)) return empty_reply(400);
  auto length = body_length(head, kCommentBodyLimit);
  if (!length) return empty_reply(413);
  auto bytes = read_body(fd, *length, conn);
  if (!bytes) return empty_reply(400);
  auto body = json::parse(*bytes);
  if (!body || !body->is_object()) return empty_reply(400);
  const std::string* comment = comment_field(*body, "comment", kCommentChars);
  if (comment == nullptr || platform::trim_white_space(*comment).empty()) return empty_reply(400);
  const std::string* text = comment_field(*body, "text", kTextChars);
  if (text == nullptr) return empty_reply(400);
  const std::string* selector = comment_field(*body, "selector", kSelectorChars);
  if (selector == nullptr) return empty_reply(400);

  json::Value record = std::move(*comment_target);
  if (!record.is_object()) return empty_reply(404);
  auto& members = record.as_object();
  members["comment"] = *comment;
  members["text"] = *text;
  members["selector"] = *selector;
  members["id"] = new_comment_id();

  auto queue = conn.comments->lock();
  if (!queue) return empty_reply(500);
  if ((*queue)->size() >= kQueueLimit) {
    return json_error(429, "Bitte zuerst offene Kommentare in Velka übernehmen oder verwerfen.");
  }
  (*queue)->push_back(std::move(record));
  return json_response(200, json::Value::object({{"ok", true}}));
}

// Reads the rest of one request and gives its reply.
Reply route_request(platform::TcpConnection& connection, std::string first,
                    Clock::time_point deadline, const Connection& conn) {
  const int fd = connection.fd();
  auto head = read_head(fd, std::move(first), deadline);
  if (!head) return empty_reply(400);
  connection.set_waiting(false);
  if (!host_is_this_server(*head, conn)) return empty_reply(400);
  auto pieces = split_white_space(request_line(*head));
  std::string_view method = pieces.empty() ? std::string_view() : pieces[0];
  std::string_view target = pieces.size() > 1 ? pieces[1] : std::string_view();
  if (target.ends_with("/state")) return serve_data(fd, *head, method, target, conn);
  if (target.ends_with("/comment")) return serve_comment(fd, *head, method, target, conn);
  return serve_get_or_head(*head, conn);
}

bool write_reply(int fd, const Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     reason_phrase(reply.status) + "\r\nContent-Type: " + reply.content_type +
                     "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                     "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                     "Referrer-Policy: no-referrer\r\nConnection: close\r\n";
  if (reply.policy) {
    head += "Content-Security-Policy: ";
    head += artifact_page_policy();
    head += "\r\n";
  }
  head += "\r\n";
  if (!platform::send_all(fd, head)) return false;
  return reply.head_only || reply.body.empty() || platform::send_all(fd, reply.body);
}

// Ends the sending side and drops what the client still sends for a short
// while: closing a socket with unread input makes the kernel send a reset,
// which may destroy the reply before the client has read it.
void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kDrainTime;
  std::size_t dropped = 0;
  std::string chunk;
  while (dropped < kDrainBytes &&
         platform::read_some(fd, chunk, deadline) == platform::SocketRead::kData) {
    dropped += chunk.size();
    chunk.clear();
  }
}

void serve_artifact_request(platform::TcpConnection& connection, const Connection& conn) {
  // The whole head must arrive within the read limit from the connection's
  // start, however its bytes trickle in.
  const auto deadline = Clock::now() + conn.read_limit;
  const timeval write_timeout{30, 0};
  if (::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &write_timeout,
                   sizeof write_timeout) != 0) {
    return;
  }
  // A connection on which nothing arrives within the limit is one a browser
  // opened ahead of need; it may still send its next request on it, so it is
  // closed without a reply that would be read as that request's answer.
  std::string first;
  if (platform::read_some(connection.fd(), first, deadline, 1) != platform::SocketRead::kData) {
    return;
  }
  if (!write_reply(connection.fd(), route_request(connection, std::move(first), deadline, conn))) {
    return;
  }
  drain(connection.fd());
}

Result<std::shared_ptr<ArtifactServerHandle>> start_server(std::chrono::milliseconds read_limit) {
  const std::string prefix = "Artifact-Server konnte nicht starten: ";
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(prefix + platform::last_os_error_text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (int error = g_fail_next_bind.exchange(0); error != 0) {
    return fail(prefix + platform::os_error_text(error));
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return fail(prefix + platform::last_os_error_text());
  }
  socklen_t length = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return fail(platform::last_os_error_text());
  }
  auto server = std::make_shared<ArtifactServerHandle>();
  server->key = uuid_v4();
  server->port = ntohs(addr.sin_port);
  server->read_limit = read_limit;
  auto accepting = platform::TcpServer::start(
      std::move(listener),
      {.max_connections = kMaxConnections,
       .descriptor_share = kDescriptorShare,
       .accept_thread_name = "velka-artifacts",
       .connection_thread_name = "velka-artifact"},
      [conn = connection_of(*server)](platform::TcpConnection& connection) {
        serve_artifact_request(connection, conn);
      });
  if (!accepting) return fail(prefix + accepting.error());
  server->connections = std::move(*accepting);
  return server;
}

}  // namespace

std::string to_json_artifact_url(const ArtifactPage& page) {
  std::string out =
      "{\"url\":" + json::quote(page.url) + ",\"origin\":" + json::quote(page.origin) +
      ",\"title\":" + json::quote(page.title) +
      ",\"kind\":" + json::quote(records::artifact_kind_text(page.kind)) + ",\"version\":";
  json::append_u64(out, page.version);
  out += ",\"versions\":" + json::to_text(page.versions) + "}";
  return out;
}

Result<ArtifactPage> open_artifact_page(ArtifactServer& server, std::string_view project,
                                        std::string_view id, std::optional<uint32_t> version) {
  records::Meta meta = VELKA_TRY(load_artifact_meta(project, id));
  uint32_t served = 1;
  if (version) {
    served = *version;
  } else if (!meta.versions.empty()) {
    served = std::ranges::max(meta.versions, {}, &records::Version::n).n;
  }
  fs::path file = VELKA_TRY(artifact_version_path(project, meta, served));

  std::shared_ptr<ArtifactServerHandle> started;
  {
    auto slot = VELKA_TRY(server.slot.lock());
    if (!*slot) *slot = VELKA_TRY(start_server(server.read_limit));
    started = *slot;
  }
  const std::string token = uuid_v4();
  {
    auto pages = VELKA_TRY(started->pages->lock());
    (*pages)[token] = ServedPage{file, meta.title, meta.kind};
  }
  {
    auto targets = VELKA_TRY(started->targets->lock());
    (*targets)[token] = json::Value::object({{"project", utf8_lossy(project)},
                                             {"artifactId", meta.id},
                                             {"version", served},
                                             {"title", meta.title}});
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(started->port);
  return ArtifactPage{.url = origin + "/" + started->key + "/a/" + token + "/",
                      .origin = origin,
                      .title = meta.title,
                      .versions = meta.versions,
                      .version = served,
                      .kind = meta.kind,
                      .token = token};
}

void revoke_page_token(ArtifactServer& server, std::string_view token) {
  auto slot = server.slot.lock();
  if (!slot || !**slot) return;
  auto pages = (**slot)->pages->lock();
  if (!pages) return;
  (*pages)->erase(std::string(token));
  auto targets = (**slot)->targets->lock();
  if (!targets) return;
  (*targets)->erase(std::string(token));
}

Result<std::vector<json::Value>> artifact_comments(ArtifactServer& server) {
  std::shared_ptr<CommentQueue> queue;
  {
    auto slot = VELKA_TRY(server.slot.lock());
    if (!*slot) return std::vector<json::Value>();
    queue = (*slot)->comments;
  }
  auto entries = VELKA_TRY(queue->lock());
  return *entries;
}

Result<void> remove_artifact_comment(ArtifactServer& server, std::string_view id) {
  auto slot = VELKA_TRY(server.slot.lock());
  if (!*slot) return {};
  auto entries = VELKA_TRY((*slot)->comments->lock());
  remove_by_id(*entries, id);
  return {};
}

void remove_by_id(std::vector<json::Value>& entries, std::string_view id) {
  std::erase_if(entries, [&](const json::Value& entry) {
    const json::Value* member = entry.is_object() ? entry.find("id") : nullptr;
    return member != nullptr && member->is_string() && member->as_string() == id;
  });
}

std::optional<std::string> find_header(std::string_view head, std::string_view name) {
  auto lines = split_on(head, '\n');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequals(line.substr(0, colon), name)) {
      return std::string(platform::trim_white_space(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

void fail_next_artifact_server_bind(int error_number) {
  g_fail_next_bind = error_number;
}

}  // namespace velka::artifacts
