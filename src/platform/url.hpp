#pragma once
// Absolute URLs read by the WHATWG URL Standard's basic URL parser, without a
// base URL, and written by its serializer. Domains come in their ASCII form
// ("Bücher.example" becomes "xn--bcher-kva.example", see idna.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velka::platform {

struct Url {
  // Lower case, without the ':'.
  std::string scheme;
  // Percent-encoded as the serializer writes them; empty when none.
  std::string username;
  std::string password;
  // Whether the input gave a password, also an empty one ("http://:@h/"),
  // which the serializer leaves out.
  bool password_given = false;
  // The serialized host ("" for an empty one, "[…]" for IPv6); none when the
  // URL has no host.
  std::optional<std::string> host;
  // None when absent or the scheme's default port.
  std::optional<uint16_t> port;
  // An opaque path ("mailto:x" has "x"), or the path's segments.
  std::optional<std::string> opaque_path;
  std::vector<std::string> path;
  // Without the '?' and '#'; an empty one is not the same as none.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The whole URL as text (the `href` of a browser's URL object).
  std::string href() const;
  // The path as text: the opaque path, or each segment after a '/'.
  std::string pathname() const;
  // The host as text ("" when none), and with ":port" when there is a port.
  std::string hostname() const;
  std::string host_and_port() const;
  // The serialized origin: "scheme://host[:port]" for http, https, ws, wss
  // and ftp, that of the inner URL for a blob: URL of http or https, else
  // "null".
  std::string origin() const;
};

// The URL, or none when the text is not an absolute URL. Bytes that are not
// UTF-8 are read as U+FFFD.
std::optional<Url> parse_url(std::string_view input);

}  // namespace velka::platform
