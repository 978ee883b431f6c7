// SHA-256 against the standard's example messages and another
// implementation's digests at the lengths where the padding changes.
#include <gtest/gtest.h>

#include <string>

#include "platform/sha256.hpp"

namespace velka::platform {
namespace {

TEST(Sha256, StandardMessages) {
  struct Row {
    std::string message;
    const char* digest;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sha256_hex(row.message), row.digest) << row.message.size() << " bytes";
  }
}

// Bytes (7i + 3) mod 256: every byte value, zero included, and lengths on
// both sides of the block and padding bounds (55/56, 63/64/65, 119/120).
TEST(Sha256, LengthsAroundTheBlockBounds) {
  struct Row {
    std::size_t length;
    const char* digest;
  } rows[] = {
      {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
      {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
  };
  for (const auto& row : rows) {
    std::string bytes;
    for (std::size_t i = 0; i < row.length; ++i) bytes += static_cast<char>((i * 7 + 3) % 256);
    EXPECT_EQ(sha256_hex(bytes), row.digest) << row.length << " bytes";
  }
}

}  // namespace
}  // namespace velka::platform
