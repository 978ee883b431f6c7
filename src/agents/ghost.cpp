/*
 * Turns a chat history passed in by the caller into a single chat-completions POST and reduces the
 * reply to its text. ghost_ask runs the steps in a fixed order: body, key, address, client, send,
 * capped read, parse. The first failure ends the call with its own message, so a bad history is
 * refused before the key is looked up or a connection is made. Content lists are rebuilt from
 * checked members instead of being forwarded, and one Totals object carries the sums from message
 * to message. No state survives a call.
 */
#include "agents/ghost.hpp"

#include <algorithm>
#include <array>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/http.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"

namespace velka::agents {

namespace {

constexpr const char* kSystemText =
    "Du bist Velka im Ghost-Modus. Beantworte ausschließlich Fragen, ohne Emojis. Du hast keine "
    "Werkzeuge, kein Gedächtnis, keine Dateien und keinen Zugriff auf andere Chats. Bilder, die "
    "der Nutzer anhängt, darfst du ansehen. Behaupte niemals, etwas gespeichert, gelöscht oder "
    "außerhalb dieses Chats ausgeführt zu haben.";

constexpr const char* kNoConnection = "Ghost-Verbindung nicht verfügbar.";
constexpr const char* kUnreachable = "ORX nicht erreichbar oder Zeitlimit erreicht.";
constexpr const char* kInterrupted = "Ghost-Antwort unterbrochen.";
constexpr const char* kTooLarge = "Ghost-Antwort zu groß.";
constexpr const char* kInvalidReply = "Ungültige ORX-Antwort.";
constexpr const char* kNoText = "ORX hat keinen Antworttext geliefert.";

constexpr std::size_t kMaxMessages = 40;
constexpr std::size_t kMaxParts = 5;
constexpr std::size_t kMaxImagesPerMessage = 4;
// Counts the whole URL, prefix included, and not the decoded image.
constexpr std::size_t kMaxImageUrlBytes = 4000000;
constexpr std::size_t kMaxTextBytes = 60000;
constexpr std::size_t kMaxImages = 8;
// Four images of the largest allowed size reach exactly 16000000 and still pass; with eight images
// the average must stay at or below 2000000.
constexpr std::size_t kMaxImageBytes = 16000000;
// The shortest prefix, the PNG one, has 22 characters, so 23 leaves room for one character of
// data. The JPEG and WebP prefixes have 23 themselves, which is why valid_image_url also tests for
// empty data.
constexpr std::size_t kMinImageUrlBytes = 23;
constexpr std::size_t kMaxReplyBytes = 1000000;
constexpr std::array<std::string_view, 3> kImagePrefixes = {
    "data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,"};

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// The size test comes first, so an oversized URL is refused without scanning its characters. The
// data is checked against the base64 alphabet only; nothing is decoded.
bool valid_image_url(std::string_view url) {
  if (url.size() < kMinImageUrlBytes || url.size() > kMaxImageUrlBytes) return false;
  for (std::string_view prefix : kImagePrefixes) {
    if (!url.starts_with(prefix)) continue;
    std::string_view data = url.substr(prefix.size());
    return !data.empty() && std::ranges::all_of(data, is_base64_char);
  }
  return false;
}

// Sums over the whole history, user and assistant texts alike. The system text is not counted.
struct Totals {
  std::size_t text_bytes = 0;
  std::size_t images = 0;
  std::size_t image_bytes = 0;
};

// The rebuilt content list of a user message, or none when a part breaks the
// rules.
std::optional<json::Array> rebuild_parts(const json::Array& parts, Totals& totals) {
  if (parts.empty() || parts.size() > kMaxParts) return std::nullopt;
  json::Array out;
  std::size_t images = 0;
  for (const json::Value& part : parts) {
    const json::Value* type = part.find("type");
    if (type == nullptr || !type->is_string()) return std::nullopt;
    if (type->as_string() == "image_url") {
      const json::Value* image = part.find("image_url");
      const json::Value* url = image != nullptr ? image->find("url") : nullptr;
      if (url == nullptr || !url->is_string() || !valid_image_url(url->as_string())) {
        return std::nullopt;
      }
      ++images;
      ++totals.images;
      totals.image_bytes += url->as_string().size();
      // Only the known members are copied, so extra ones in the caller's part do not reach the
      // service.
      out.push_back(json::Object{{"image_url", json::Object{{"url", url->as_string()}}},
                                 {"type", "image_url"}});
    } else if (type->as_string() == "text") {
      const json::Value* text = part.find("text");
      if (text == nullptr || !text->is_string()) return std::nullopt;
      totals.text_bytes += text->as_string().size();
      out.push_back(json::Object{{"text", text->as_string()}, {"type", "text"}});
    } else {
      return std::nullopt;
    }
  }
  // Separate from the part limit: five images pass kMaxParts but fail here, while four images and
  // one text pass both.
  if (images > kMaxImagesPerMessage) return std::nullopt;
  return out;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The parser writes every IPv4 address in dotted decimal form.
  return host.starts_with("127.") &&
         std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The reply's text: choices[0].message.content, a text that is not blank.
Result<std::string> answer_text(const json::Value& reply) {
  const json::Value* choices = reply.find("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) {
    return fail(kNoText);
  }
  const json::Value* message = choices->as_array().front().find("message");
  const json::Value* content = message != nullptr ? message->find("content") : nullptr;
  if (content == nullptr || !content->is_string() ||
      platform::trim_white_space(content->as_string()).empty()) {
    return fail(kNoText);
  }
  // Trimming only served the blank test; the text is returned with its white space.
  return content->as_string();
}

}  // namespace

std::string ghost_history_too_large() {
  return "Ghost-Verlauf zu groß oder ungültig. Bitte einen neuen Ghost-Chat starten.";
}

Result<json::Value> ghost_request_body(std::vector<records::ghost::Message> messages) {
  if (messages.empty() || messages.size() > kMaxMessages) return fail(ghost_history_too_large());
  for (const auto& m : messages) {
    if (m.role != "user" && m.role != "assistant") return fail(ghost_history_too_large());
  }
  // The service is to answer a question, so a history ending with an assistant message is refused.
  if (messages.back().role != "user") return fail(ghost_history_too_large());

  json::Array out;
  out.push_back(json::Object{{"content", kSystemText}, {"role", "system"}});
  Totals totals;
  for (auto& m : messages) {
    json::Value content;
    if (m.content.is_string()) {
      // The size has to be read before the next line moves the text away.
      totals.text_bytes += m.content.as_string().size();
      content = std::move(m.content);
    } else if (m.content.is_array() && m.role == "user") {
      auto parts = rebuild_parts(m.content.as_array(), totals);
      if (!parts) return fail(ghost_history_too_large());
      content = std::move(*parts);
    } else {
      return fail(ghost_history_too_large());
    }
    // The role is moved only here, after the checks above have compared it.
    out.push_back(json::Object{{"content", std::move(content)}, {"role", std::move(m.role)}});
  }
  // The sums are compared once, after the last message. A value equal to its limit passes.
  if (totals.text_bytes > kMaxTextBytes || totals.images > kMaxImages ||
      totals.image_bytes > kMaxImageBytes) {
    return fail(ghost_history_too_large());
  }
  // Without streaming the reply is one JSON document, which ghost_ask can parse as a whole.
  return json::Value(json::Object{{"max_tokens", 4096},
                                  {"messages", std::move(out)},
                                  {"model", "chat-noreasoning"},
                                  {"store", false},
                                  {"stream", false}});
}

Result<std::string> ghost_endpoint(std::optional<std::string_view> base) {
  if (!base) return fail(kNoConnection);
  std::string_view raw = platform::trim_white_space(*base);
  while (raw.ends_with('/')) raw.remove_suffix(1);
  auto url = platform::parse_url(raw);
  if (!url || !url->host || url->opaque_path || url->query || url->fragment ||
      !url->username.empty() || url->password_given) {
    return fail(kNoConnection);
  }
  // Plain http would send the key unencrypted, so it is accepted only where the request stays on
  // this machine.
  if (url->scheme != "https" && !(url->scheme == "http" && loopback_host(*url->host))) {
    return fail(kNoConnection);
  }
  // The parser's own form goes to libcurl, so both read the same host.
  std::string href = url->href();
  while (href.ends_with('/')) href.pop_back();
  // href may have put a slash after a bare host, hence the second trimming before the path is
  // added.
  return href + "/v1/chat/completions";
}

Result<std::string> ghost_ask(std::vector<records::ghost::Message> messages,
                              const std::function<Result<std::string>()>& key,
                              const GhostAskOptions& options) {
  json::Value body = VELKA_TRY(ghost_request_body(std::move(messages)));
  std::string api_key = VELKA_TRY(key());

  std::string endpoint = VELKA_TRY(ghost_endpoint(options.base));
  auto client = platform::HttpClient::create(
      {.connect = options.limit, .wait = options.limit, .total = options.limit});
  if (!client) return fail(kNoConnection);

  platform::HttpRequest request;
  request.url = std::move(endpoint);
  request.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  request.body = json::to_text(body);
  auto response = client->send(request);
  // Every send failure, a timeout included, gets the same text.
  if (!response) return fail(kUnreachable);

  int status = (*response)->status();
  // Redirects are not followed, so a 3xx reply also ends here with its status in the message.
  if (status < 200 || status > 299) {
    return fail("ORX-Anfrage fehlgeschlagen (HTTP " + std::to_string(status) + ").");
  }
  auto text = (*response)->read_capped(kMaxReplyBytes);
  // The head had already arrived, so this is reported as an interruption and not as an unreachable
  // service.
  if (!text) return fail(kInterrupted);
  // A reply of exactly 1000000 bytes is still accepted.
  if (text->size() > kMaxReplyBytes) return fail(kTooLarge);

  auto reply = json::parse(*text);
  if (!reply) return fail(kInvalidReply);
  return answer_text(*reply);
}

}  // namespace velka::agents
