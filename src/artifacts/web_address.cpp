/*
 * Parses the trimmed text, then narrows it down: text that does not parse or has an empty host
 * gives the no-address message, while a wrong scheme, credentials or a reserved host give the
 * refusal.
 */
#include "artifacts/web_address.hpp"

#include <string>

#include "common/ascii.hpp"
#include "platform/unicode.hpp"
#include "records/artifact_windows.hpp"

namespace velka::artifacts {

Result<platform::Url> check_web_address(std::string_view text) {
  auto url = platform::parse_url(platform::trim_white_space(text));
  if (!url) return fail(std::string(kNoAddressMessage));
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(std::string(kAddressRefusedMessage));
  }
  // The password has a test of its own because one can be given without a user name.
  if (!url->username.empty() || url->password_given) {
    return fail(std::string(kAddressRefusedMessage));
  }
  std::string host = ascii_lower(url->hostname());
  // Every final dot goes: "velka.localhost.." names no other host.
  while (host.ends_with('.')) host.pop_back();
  if (host.empty()) return fail(std::string(kNoAddressMessage));
  if (records::is_refused_host(host)) return fail(std::string(kAddressRefusedMessage));
  return std::move(*url);
}

}  // namespace velka::artifacts
