/*
 * Reads the turn requests of two agents and the ghost messages from parsed JSON values. Each
 * reader names only its target type, and the matching codec supplies the keys. The failure of a
 * read comes back in the Result, so callers must check it before using the record.
 */
#include "records/turn_requests.hpp"

namespace velka::records {

// `images` stands last because only trailing elements can be left out of the array form. A field
// added after it would need json::kDefault too, or the short form would no longer read.
const json::Codec& json_codec(const ClaudeTurnRequest*) {
  using R = ClaudeTurnRequest;
  // `images` may also be left out of the array form: its absence is the
  // record's default (none), as null is.
  static const json::Record<R> record("ClaudeTurnRequest",
                                      {
                                          {"cwd", &R::cwd},
                                          {"threadId", &R::thread_id},
                                          {"text", &R::text},
                                          {"runId", &R::run_id},
                                          {"images", &R::images, json::kDefault},
                                      });
  return record;
}

// No field here is marked json::kDefault, unlike `images` in the Claude request. The array form is
// read by position, so its order is "cwd", "threadId", "provider", "model", "text", "runId".
const json::Codec& json_codec(const HarnessTurnRequest*) {
  using R = HarnessTurnRequest;
  static const json::Record<R> record("HarnessTurnRequest", {
                                                                {"cwd", &R::cwd},
                                                                {"threadId", &R::thread_id},
                                                                {"provider", &R::provider},
                                                                {"model", &R::model},
                                                                {"text", &R::text},
                                                                {"runId", &R::run_id},
                                                            });
  return record;
}

namespace ghost {

// The ghost message list uses this codec for each of its elements, so a change here affects both
// the single and the list reader.
const json::Codec& json_codec(const Message*) {
  static const json::Record<Message> record("Message", {
                                                           {"role", &Message::role},
                                                           {"content", &Message::content},
                                                       });
  return record;
}

}  // namespace ghost

Result<ClaudeTurnRequest> claude_turn_request_from_value(const json::Value& value) {
  return json::from_value<ClaudeTurnRequest>(value);
}

Result<HarnessTurnRequest> harness_turn_request_from_value(const json::Value& value) {
  return json::from_value<HarnessTurnRequest>(value);
}

Result<ghost::Message> ghost_message_from_value(const json::Value& value) {
  return json::from_value<ghost::Message>(value);
}

// Expects a JSON array, where the function above takes one object. There is one Result for the
// whole list, so a bad element fails the read and no partial list comes back.
Result<std::vector<ghost::Message>> ghost_messages_from_value(const json::Value& value) {
  return json::from_value<std::vector<ghost::Message>>(value);
}

}  // namespace velka::records
