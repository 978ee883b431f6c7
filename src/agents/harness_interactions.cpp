/*
 * Sends the user's cancels and answers to a running bridge as single JSON lines. Both commands go
 * through write_to_run, which finds the run by id and writes to its input; they differ in the
 * message and in the text for a run that is no longer there. An answer is checked for its id form
 * and its size before any lock is taken.
 */
#include "agents/harness_interactions.hpp"

#include "agents/harness_bridge.hpp"
#include "harness/harness_service.hpp"
#include "json/write.hpp"

namespace velka::agents {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The groups have 8, 4, 4, 4 and 12 digits: 32 digits and four hyphens make the 36 characters.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// Writes one line to the run's bridge under the `runs` lock.
Result<void> write_to_run(harness::HarnessService& service, std::string_view run_id,
                          const json::Value& message, const char* missing_text) {
  // Held until the write is done, so the reader thread cannot take the run out of the map halfway.
  auto runs = VELKA_TRY(service.runs->lock());
  auto found = runs->find(std::string(run_id));
  if (found == runs->end()) return fail(missing_text);
  if (!found->second.child.has_stdin()) return fail("Harness-Eingabe ist geschlossen.");
  return write_bridge_line(found->second.child, message);
}

}  // namespace

// Accepts 32 bare digits, the hyphenated form, that form in braces (36 + 2 = 38), or after the
// nine characters of "urn:uuid:".
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated(text.substr(1, 36));
  }
  if (text.starts_with("urn:uuid:")) return is_hyphenated(text.substr(9));
  return is_hyphenated(text);
}

// Only passes the request on; the run stays in `runs` until its reader thread removes it.
Result<void> harness_turn_interrupt(harness::HarnessService& service, std::string_view run_id) {
  return write_to_run(service, run_id, json::Object{{"cancel", true}},
                      "Kein laufender Harness-Auftrag.");
}

Result<void> harness_interaction_reply(harness::HarnessService& service, std::string_view run_id,
                                       std::string_view interaction_id, const json::Value& answer) {
  if (!is_uuid_text(interaction_id)) return fail("Ungültige Rückfrage-ID.");
  json::Value message = json::Object{{"answer", answer}, {"interactionId", interaction_id}};
  // Measures the whole message, with the id and JSON escapes, and not just the answer.
  if (json::to_text(message).size() > kMaxAnswerBytes) {
    return fail("Antwort auf die Rückfrage ist zu lang.");
  }
  return write_to_run(service, run_id, message, "Der Harness-Auftrag läuft nicht mehr.");
}

}  // namespace velka::agents
