#pragma once
// Ghost mode: one question of a temporary chat with the maker's model
// service. The page keeps the whole conversation and sends it with every
// question; nothing of it is stored here, and no usage is recorded.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"
#include "records/turn_requests.hpp"

namespace velka::agents {

// The one refusal of a history that is too long, too large or malformed.
std::string ghost_history_too_large();

// The chat-completions request body for the history, checked against the
// fixed limits; any breach answers ghost_history_too_large() and no body.
Result<json::Value> ghost_request_body(std::vector<records::ghost::Message> messages);

// The request address from the service's base address (the value of
// VELKA_ORX_URL, none when unset): trailing slashes removed, then
// "/v1/chat/completions". The key goes only to https, or to http on this
// machine (localhost, 127.x.x.x, [::1]); anything else answers
// "Ghost-Verbindung nicht verfügbar.".
Result<std::string> ghost_endpoint(std::optional<std::string_view> base);

struct GhostAskOptions {
  // The service's base address (VELKA_ORX_URL).
  std::optional<std::string> base;
  // Covers the connection, the reply's head and its whole body.
  std::chrono::milliseconds limit{180000};
};

// Command `ghost_ask`: builds the body, looks up the key with `key`, makes one
// POST without following redirects and answers the reply's text unchanged,
// or one of the German failure messages.
Result<std::string> ghost_ask(std::vector<records::ghost::Message> messages,
                              const std::function<Result<std::string>()>& key,
                              const GhostAskOptions& options);

}  // namespace velka::agents
