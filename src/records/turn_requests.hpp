#pragma once
// What the UI asks of an agent for one chat turn: a Claude Code turn, a
// harness turn, and the ghost chat's messages. They arrive only as command
// arguments (parsed values); the readers check presence and JSON types, and
// the commands that take them check everything else.

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

// The argument `request` of `claude_turn_start`.
struct ClaudeTurnRequest {
  std::string cwd;
  // The Claude Code session to continue; none starts a new one.
  std::optional<std::string> thread_id;
  std::string text;
  std::string run_id;
  // Paths of the attached images; none differs from an empty list.
  std::optional<std::vector<std::string>> images;

  bool operator==(const ClaudeTurnRequest&) const = default;
};

// The argument `request` of `harness_turn_start`.
struct HarnessTurnRequest {
  std::string cwd;
  // The harness chat to continue; none creates a new chat.
  std::optional<std::string> thread_id;
  // The model provider's name, a plain text.
  std::string provider;
  std::string model;
  std::string text;
  std::string run_id;

  bool operator==(const HarnessTurnRequest&) const = default;
};

namespace ghost {

// One message of the ghost chat; `content` is kept as sent (a text, a list of
// content parts, or null).
struct Message {
  std::string role;
  json::Value content;

  bool operator==(const Message&) const = default;
};

const json::Codec& json_codec(const Message*);

}  // namespace ghost

const json::Codec& json_codec(const ClaudeTurnRequest*);
const json::Codec& json_codec(const HarnessTurnRequest*);

Result<ClaudeTurnRequest> claude_turn_request_from_value(const json::Value& value);
Result<HarnessTurnRequest> harness_turn_request_from_value(const json::Value& value);
Result<ghost::Message> ghost_message_from_value(const json::Value& value);
// The argument `messages` of `ghost_ask`: an array of messages, oldest first.
Result<std::vector<ghost::Message>> ghost_messages_from_value(const json::Value& value);

}  // namespace velka::records
