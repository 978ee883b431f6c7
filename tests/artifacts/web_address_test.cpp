// The web address check: each row an address text and what the check gives,
// the normalised address or one of its two messages.
#include "artifacts/web_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/reserved_hosts.hpp"

namespace velka::artifacts {
namespace {

const std::string kNoAddress(kNoAddressMessage);
const std::string kRefused(kAddressRefusedMessage);

struct Row {
  std::string text;
  std::string expected;  // the serialized address, or a message
};

void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto checked = check_web_address(row.text);
    EXPECT_EQ(checked ? checked->href() : checked.error(), row.expected) << row.text;
  }
}

TEST(CheckWebAddress, AcceptsWebAddressesInTheirNormalForm) {
  expect_rows({
      {"  HTTPS://Example.COM/Pfad ", "https://example.com/Pfad"},
      {"\u3000\thttp://example.com\u00A0", "http://example.com/"},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/"},
      {"http://localhost:5173/", "http://localhost:5173/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://BÜCHER.example/", "http://xn--bcher-kva.example/"},
      {"http://velka.localhost.example.com/", "http://velka.localhost.example.com/"},
      {"http://velka.localhostx/", "http://velka.localhostx/"},
      {"https://[::1]:8443/a?b#c", "https://[::1]:8443/a?b#c"},
      {"http://@example.com/", "http://example.com/"},
  });
}

TEST(CheckWebAddress, RefusesOtherSchemesAndCredentials) {
  expect_rows({
      {"ftp://example.com/", kRefused},
      {"file:///etc/passwd", kRefused},
      {"mailto:max@example.com", kRefused},
      {"javascript:alert(1)", kRefused},
      {"ws://example.com/", kRefused},
      {"http://max@example.com/", kRefused},
      {"http://max:geheim@example.com/", kRefused},
      {"http://:pw@example.com/", kRefused},
      {"http://:@example.com/", kRefused},
      {"http://max:@example.com/", kRefused},
  });
}

TEST(CheckWebAddress, GivesNoAddressForTextThatIsNone) {
  expect_rows({
      {"kein url", kNoAddress},
      {"", kNoAddress},
      {" \t ", kNoAddress},
      {"http://.../", kNoAddress},
      {"http://./", kNoAddress},
      {"http://", kNoAddress},
      {"/relativ", kNoAddress},
      {"http://exa mple/", kNoAddress},
      {"http://xn--a/", kNoAddress},
  });
}

TEST(CheckWebAddress, RefusesTheShellsOwnHostsInEveryDisguise) {
  for (std::string_view reserved : platform::kReservedHosts) {
    std::string host(reserved);
    std::string upper;
    for (char c : host) upper.push_back(static_cast<char>(std::toupper(c)));
    expect_rows({
        {"http://" + host + "/", kRefused},
        {"https://" + upper + ":8080/x", kRefused},
        {"http://" + host + "./", kRefused},
        {"http://" + host + ".../", kRefused},
        {"http://deep.sub." + host + "/", kRefused},
        {"http://a." + upper + "../", kRefused},
        {"http://" + host + "%2E/", kRefused},
        {"http://" + host + ".example.com/", "http://" + host + ".example.com/"},
    });
  }
  expect_rows({
      {"http://ｖelka.localhost/", kRefused},
      {"http://ＶＥＬＫＡ．ＬＯＣＡＬＨＯＳＴ/", kRefused},
      {"http://velka\u3002localhost/", kRefused},
      {"http://vel\u00ADka.localhost/", kRefused},
  });
}

TEST(CheckWebAddress, SurvivesAnyBytes) {
  // Bytes that are no UTF-8, NULs and lone continuation bytes give an answer,
  // never a crash.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t i = 0; i + 8 <= bytes.size(); ++i) {
    std::string text = "http://" + bytes.substr(i, 8) + "/";
    auto checked = check_web_address(text);
    if (checked) {
      EXPECT_FALSE(checked->href().empty());
    } else {
      EXPECT_TRUE(checked.error() == kNoAddress || checked.error() == kRefused) << i;
    }
  }
  EXPECT_EQ(check_web_address("http://\xC3\xBC\xFF.de/").error(), kNoAddress);
}

}  // namespace
}  // namespace velka::artifacts
