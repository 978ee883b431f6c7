/*
 * Quotes text for JSON and cuts text to a number of characters without splitting a UTF-8 sequence.
 */
#include "records/text_helpers.hpp"

#include "json/write.hpp"
#include "platform/unicode.hpp"

namespace velka::records {

std::string json_quote(std::string_view text) {
  return json::quote(text);
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t pos = 0;
  // For "aé!" and n = 2, `pos` goes 0, 1, 3 and the result is "aé". With n = 0 it is empty.
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) {
    const platform::Utf8Step step = platform::decode_utf8(text, pos);
    if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      platform::append_utf8(out, platform::kReplacementCharacter);
    }
    pos += step.length;
  }
  return out;
}

}  // namespace velka::records
