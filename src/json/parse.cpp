#include "json/parse.hpp"

#include "json/text_reader.hpp"

namespace velka::json {

Result<Value> parse(std::string_view text) {
  TextReader in(text);
  Value value;
  if (!in.parse_value(value) || !in.end()) return fail(in.failure());
  return value;
}

}  // namespace velka::json
