#pragma once
// The user's side of a running harness turn: the cancel request and the
// answers to the bridge's questions and approvals, each one line on the run's
// standard input, written under the `runs` lock so lines never interleave.

#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"

namespace velka::harness {
struct HarnessService;
}

namespace velka::agents {

// The longest answer line, without its line feed, in bytes.
inline constexpr std::size_t kMaxAnswerBytes = 16384;

// Whether the text is a UUID in one of its standard forms: hyphenated, the
// same in braces or after "urn:uuid:", or 32 hexadecimal digits.
bool is_uuid_text(std::string_view text);

// Command `harness_turn_interrupt`: writes {"cancel":true} to the run's bridge.
Result<void> harness_turn_interrupt(harness::HarnessService& service, std::string_view run_id);

// Command `harness_interaction_reply`: writes {"answer","interactionId"} to
// the run's bridge, the id as received.
Result<void> harness_interaction_reply(harness::HarnessService& service, std::string_view run_id,
                                       std::string_view interaction_id, const json::Value& answer);

}  // namespace velka::agents
