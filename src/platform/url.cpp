/*
 * Turns an absolute URL string into a Url and writes a Url back as text. parse_url replaces
 * ill-formed UTF-8, trims the ends and drops tabs and newlines, then hands the rest to Parser, a
 * state machine that reads one byte per step and gives up at the first failure. When the end of a
 * host is found, parse_host sorts it into IPv6, opaque text or a domain, and a domain that ends in
 * a number must then be a valid IPv4 address. Components are stored already encoded and
 * normalised, so the Url methods at the end just join them.
 */
#include "platform/url.hpp"

#include <array>
#include <cstddef>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "platform/idna.hpp"

namespace velka::platform {

namespace {

// The end of the input, as the state machine sees it.
constexpr int kEof = -1;

// The state says how the byte at the pointer is read. A state that meets a byte belonging to its
// successor switches state and steps the pointer back, so the successor reads that same byte.
enum class State {
  kSchemeStart,
  kScheme,
  kPathOrAuthority,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// The special schemes and their default ports (0: none).
struct Special {
  std::string_view scheme;
  int port;
};
constexpr std::array<Special, 6> kSpecial{{
    {"ftp", 21},
    {"file", 0},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// The comparison is exact, so the scheme must already be lower-case, as the scheme state makes it.
// The pointer refers to the static table and stays valid.
const Special* special_of(std::string_view scheme) {
  for (const Special& s : kSpecial) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

// Takes an int so that kEof, being -1, can be passed straight in and matches no range.
bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Control bytes, DEL and bytes of non-ASCII characters are escaped in every set; the switch adds
  // the printable ones. No set holds '%', so escapes already in the input are not escaped twice.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
             (set == EncodeSet::kSpecialQuery && c == '\'');
    case EncodeSet::kPath:
    case EncodeSet::kUserinfo:
      if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
          c == '{' || c == '}') {
        return true;
      }
      // The range '[' to '^' covers '[', '\', ']' and '^'.
      return set == EncodeSet::kUserinfo && (c == '/' || c == ':' || c == ';' || c == '=' ||
                                             c == '@' || (c >= '[' && c <= '^') || c == '|');
  }
  return false;
}

// Bytes above 0x7f are the UTF-8 of one code point each time, so encoding
// them one by one encodes the code point.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  // The high half of the byte comes first: a space, 0x20, becomes "%20".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands: "%zz" and a final "%4" come out
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// '%' is absent here, so an opaque host may keep its escapes; is_forbidden_domain adds it, because
// a domain has been decoded by then.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// An IPv4 number: decimal, octal after a leading 0, hex after 0x.
std::optional<uint64_t> ipv4_number(std::string_view text) {
  // An empty part is no number, which makes "1..2" fail as an address.
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // "0x" with nothing after it leaves no digits and counts as 0. A lone "0" is too short for
  // either prefix and is read as decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : text) {
    int digit = hex_digit_value(c);
    // A digit outside the radix fails the whole number: "08" is octal by its prefix, and 8 is no
    // octal digit.
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Anything past 32 bits fails later; stop growing before an overflow.
    if (value <= (uint64_t{1} << 40)) value = value * static_cast<uint64_t>(radix) + digit;
  }
  return value;
}

// Gives at least one part, even for empty text, so callers may use back() unchecked. A trailing
// dot yields a final empty part. The parts are views into `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Each part but the last stands for one byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the others leave. For "127.1" there are two numbers, so
  // the limit is 1 << 24 and the address is 1 + (127 << 24), written as 127.0.0.1.
  uint64_t last_limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift > 0) out.push_back('.');
  }
  return out;
}

// Takes the text between the brackets and returns the address in its shortest form, brackets
// included. `piece` is the next slot to fill; `compress` is the slot just after a "::", or -1 when
// none was seen.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one slot itself, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the lengths of both gaps open.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && at(p) != kEof && hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_digit_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex, but the dot shows they begin a dotted IPv4 tail, so the
      // pointer goes back to read them again as decimal.
      p -= static_cast<size_t>(length);
      // The tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        // -1 means no digit yet. A value of 0 followed by another digit is a leading zero, which
        // is refused here although parse_ipv4 reads it as octal.
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal bytes make one piece: 192 then 168 gives 0xC0A8. The slot moves on after the
        // second and the fourth.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end has no piece after it. In "1::" the next byte is another colon,
      // which the top of the loop handles.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, leaving the zeros in between.
    // For "1::2", compress is 2 and piece is 3, so one swap exchanges slots 2 and 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The length starts at 1 so that a lone zero piece is written as "0", and the strict
    // comparison keeps the first of two equal runs.
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (best == i) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string digits;
    for (uint16_t v = address[i];; v = static_cast<uint16_t>(v >> 4)) {
      digits.insert(digits.begin(), kHex[v & 0xf]);
      // The test comes after the digit is written, so a zero piece still gives "0".
      if (v < 16) break;
    }
    out += digits;
    if (i != 7) out.push_back(':');
  }
  return out + "]";
}

// A domain of ASCII characters whose labels are not in Punycode comes out of
// the UTS #46 conversion lower-cased and otherwise unchanged.
bool needs_idna(std::string_view domain) {
  for (size_t i = 0; i < domain.size(); ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) return true;
    if ((i == 0 || domain[i - 1] == '.') && ascii_istarts_with(domain.substr(i), "xn--")) {
      return true;
    }
  }
  return false;
}

// Returns the host in its stored form, or none when it is invalid. `special` chooses between a
// domain and an opaque host.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here, so the text cut below is at least two characters long.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // An opaque host keeps its case and its escapes, and may be empty.
  if (!special) {
    std::string out;
    for (char c : input) {
      unsigned char b = static_cast<unsigned char>(c);
      if (is_forbidden_host(b)) return std::nullopt;
      append_encoded(out, b, EncodeSet::kC0);
    }
    return out;
  }
  // Decoding precedes the checks, so "ex%61mple" becomes "example", while a "%2F" turns into '/'
  // and is refused as a forbidden character.
  std::string domain = percent_decode(input);
  std::optional<std::string> ascii = needs_idna(domain) ? domain_to_ascii(domain)
                                     : domain.empty()   ? std::nullopt
                                                        : std::optional(ascii_lower(domain));
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// A normalised drive letter has ':'; otherwise '|' is accepted in its place.
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The path encoding leaves '%' alone, so an escaped dot arrives here still spelled "%2e" and has
// to be matched in that form.
bool is_single_dot(std::string_view s) {
  return s == "." || ascii_iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Holds the state for one parse: run() moves url_ out, so a Parser is used once.
class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  std::optional<Url> run() {
    // As the standard runs it: after each step the pointer moves on, unless
    // it points at the end, and a step may move it back.
    for (;; ++p_) {
      // The end of input is a step too, so the current state can finish its component. A state
      // that steps back there makes the loop go round again, and the next state sees the end as
      // well.
      if (!step(at(p_))) return std::nullopt;
      if (p_ >= static_cast<long>(input_.size())) break;
    }
    return std::move(url_);
  }

 private:
  int at(long i) const {
    return i >= 0 && i < static_cast<long>(input_.size()) ? static_cast<unsigned char>(input_[i])
                                                          : kEof;
  }
  bool special() const { return special_ != nullptr; }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 &&
        is_windows_drive_letter(url_.path[0], true)) {
      return;
    }
    if (!url_.path.empty()) url_.path.pop_back();
  }

  // One code point (here: byte) of the state machine; false on failure.
  bool step(int c) {
    switch (state_) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          state_ = State::kScheme;
          return true;
        }
        return false;  // without a base URL a scheme is required

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          return true;
        }
        // Input that ends before a colon fails here too.
        if (c != ':') return false;
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        special_ = special_of(url_.scheme);
        if (url_.scheme == "file") {
          state_ = State::kFile;
        } else if (special()) {
          state_ = State::kSpecialAuthoritySlashes;
        } else if (at(p_ + 1) == '/') {
          state_ = State::kPathOrAuthority;
          // Skips the slash just looked at; the loop then skips the colon's place, so the next
          // state sees the byte after that first slash.
          ++p_;
        } else {
          url_.opaque_path = "";
          state_ = State::kOpaquePath;
        }
        return true;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --p_;
        }
        return true;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
        } else {
          --p_;
        }
        return true;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --p_;
        }
        return true;

      case State::kAuthority:
        if (c == '@') {
          // Another '@' shows that the one before belonged to the credentials. For "a@b@c" the
          // username becomes "a", then "a%40b", and "c" is left for the host.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // The first colon splits name from password; later ones are part of the password and
            // are escaped.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              url_.password_given = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username,
                           static_cast<unsigned char>(b), EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          // Goes back to the byte before the buffered text; the loop's own step then lands on its
          // first byte, and the host state reads it again with any port.
          p_ -= static_cast<long>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::kHost:
        // Colons within brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          url_.host = parse_host(buffer_, special());
          if (!url_.host) return false;
          buffer_.clear();
          state_ = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Leaves the delimiter for the path-start state to read.
          --p_;
          if (special() && buffer_.empty()) return false;
          url_.host = parse_host(buffer_, special());
          if (!url_.host) return false;
          buffer_.clear();
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::kPort:
        if (is_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
          return true;
        }
        if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            long port = 0;
            for (char d : buffer_) {
              port = port * 10 + (d - '0');
              // Checking after each digit keeps a long run of digits from overflowing.
              if (port > 65535) return false;
            }
            if (special_ == nullptr || special_->port != port) {
              url_.port = static_cast<uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::kPathStart;
          --p_;
          return true;
        }
        return false;

      case State::kFile:
        url_.host = "";
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else {
          state_ = State::kPath;
          --p_;
        }
        return true;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          state_ = State::kPath;
          --p_;
        }
        return true;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_, false)) {
            // The buffer is not reset: the path state takes it.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url_.host = "";
            state_ = State::kPathStart;
          } else {
            url_.host = parse_host(buffer_, true);
            if (!url_.host) return false;
            // A file URL naming localhost is stored like one without a host.
            if (*url_.host == "localhost") url_.host = "";
            buffer_.clear();
            state_ = State::kPathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::kPathStart:
        if (special()) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --p_;
        }
        return true;

      case State::kPath: {
        bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer_)) {
            shorten_path();
            // Without a slash after it, the dot segment leaves an empty last segment, which keeps
            // the trailing slash: "/a/b/.." becomes "/a/".
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            if (url_.scheme == "file" && url_.path.empty() &&
                is_windows_drive_letter(buffer_, false)) {
              // Normalises "C|" to "C:", the form shorten_path recognises.
              buffer_[1] = ':';
            }
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query = "";
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::kFragment;
          }
        } else {
          append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        return true;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url_.query = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::kFragment;
        } else if (c != kEof) {
          append_encoded(*url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::kC0);
        }
        return true;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          // Special schemes also escape the apostrophe in their queries.
          EncodeSet set = special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          for (char b : buffer_) append_encoded(*url_.query, static_cast<unsigned char>(b), set);
          buffer_.clear();
          if (c == '#') {
            url_.fragment = "";
            state_ = State::kFragment;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::kFragment:
        if (c != kEof) {
          append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
        }
        return true;
    }
    return false;
  }

  std::string input_;
  // Signed, because states move it backwards as well as forwards.
  long p_ = 0;
  State state_ = State::kSchemeStart;
  // Text of the component being read: raw bytes in most states, already encoded in the path state.
  // It is cleared when a component is finished, except for a drive letter passed on to the path.
  std::string buffer_;
  Url url_;
  const Special* special_ = nullptr;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

// Parses without a base URL, so relative references give no result.
std::optional<Url> parse_url(std::string_view raw) {
  // Bytes that are no UTF-8 stand for U+FFFD, as in a browser's string.
  std::string valid;
  // May come to view `valid`, which therefore has to live until the copy below is made.
  std::string_view input = raw;
  if (!is_valid_utf8(raw)) {
    valid = utf8_lossy(raw);
    input = valid;
  }
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    // Tabs and line breaks go from anywhere in the text, even inside the scheme, before parsing,
    // so the parser's look-ahead and steps back need not allow for them.
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return Parser(std::move(cleaned)).run();
}

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

std::string Url::hostname() const {
  return host.value_or("");
}

std::string Url::host_and_port() const {
  // The port is present just when it differs from the scheme's default, so the default is not
  // written.
  return port ? hostname() + ":" + std::to_string(*port) : hostname();
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    return inner && (inner->scheme == "http" || inner->scheme == "https") ? inner->origin()
                                                                          : "null";
  }
  const Special* s = special_of(scheme);
  if (s == nullptr || scheme == "file") return "null";
  return scheme + "://" + host_and_port();
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // An empty password is dropped with its colon, whereas a password without a username is
    // written as ":password@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  // Tests presence, not content, so an empty query keeps its "?"; the fragment's "#" works the
  // same way.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace velka::platform
