/*
 * Checks the small helpers that other code builds on: a mutex that remembers a failure inside its
 * guard, id and token texts, the two epoch clocks, task failure texts and the early return of
 * VELKA_TRY. The mutex tests depend on scopes, because a guard's destruction decides whether the
 * lock becomes poisoned. The id tests draw 200 samples each and check form and distinctness, while
 * the text checks run a table through three functions that must agree. The tests share no fixture
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "common/ids.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "common/task_failure.hpp"

namespace velka {
namespace {

TEST(PoisonMutex, ExceptionWhileHeldPoisonsLaterLocks) {
  PoisonMutex<int> m(1);
  {
    // The block ends the guard's life before the next lock; this first release is a normal one and
    // must leave the mutex unpoisoned.
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    **g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  try {
    auto g = m.lock();
    **g = 3;
    // Thrown with the guard alive, after the value became 3. Poisoning does not roll that write
    // back, as the last check shows.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // Readers that accept a poisoned lock still see the last value.
  EXPECT_EQ(*m.lock_ignoring_poison(), 3);
}

TEST(PoisonMutex, ExceptionThrownOutsideTheGuardDoesNotPoison) {
  PoisonMutex<int> m;
  try {
    { auto g = m.lock(); }
    // The inner block has already released the guard, so this exception unwinds past no held lock.
    throw std::runtime_error("after");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(Ids, UuidV4TextsAreCanonicalRandomAndVersioned) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = uuid_v4();
    // 32 hex digits and 4 hyphens. The ASSERT also protects the fixed indexes 14 and 19 below.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(is_uuid_text(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group and carries the variant: its top two bits are 10, which
    // leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    // Needed besides is_uuid_text, which accepts upper-case digits too.
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'F') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, TokensAreThirtyTwoLowerHexDigitsAndNeverRepeat) {
  // The channel's secrets travel in addresses, headers and page scripts:
  // 128 bits as lower-case hex, nothing that would need escaping.
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 200; ++i) {
    std::string token = random_token();
    ASSERT_EQ(token.size(), 32u) << token;
    for (char c : token) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
      digits.insert(c);
    }
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 200 tokens give 6400 digits, so a value that does not occur points to a biased source, not to
  // chance.
  EXPECT_EQ(digits.size(), 16u);
}

// Hex digits may be in either case, but the urn prefix must be lower case and brackets must be a
// matching pair of braces. The refused rows include 31 digits, a non-hex letter and a 36-character
// text with one hyphen moved by a place.
TEST(Ids, UuidTextChecks) {
  // `canonical` is the 36-character check, `any` the four standard forms.
  struct Row {
    const char* text;
    bool canonical, any;
  } rows[] = {
      {"0b5e8f6a-1c2d-4e3f-8a9b-0c1d2e3f4a5b", true, true},
      {"0B5E8F6A-1C2D-4E3F-8A9B-0C1D2E3F4A5B", true, true},
      {"0b5e8f6a1c2d4e3f8a9b0c1d2e3f4a5b", false, true},
      {"{0b5e8f6a-1c2d-4e3f-8a9b-0c1d2e3f4a5b}", false, true},
      {"urn:uuid:0B5E8F6A-1C2D-4E3F-8A9B-0C1D2E3F4A5B", false, true},
      {"URN:UUID:0b5e8f6a-1c2d-4e3f-8a9b-0c1d2e3f4a5b", false, false},
      {"{0b5e8f6a-1c2d-4e3f-8a9b-0c1d2e3f4a5b)", false, false},
      {"(0b5e8f6a1c2d4e3f8a9b0c1d2e3f4a5b)", false, false},
      {"0b5e8f6a1c2d4e3f8a9b0c1d2e3f4a5", false, false},
      {"0b5e8f6a-1c2d-4e3f-8a9b-0c1d2e3f4a5", false, false},
      {"0b5e8f6a-1c2d-4e3f-8a9b-0c1d2e3f4a5g", false, false},
      {"0b5e8f6a-1c2d-4e3f-8a9b0-c1d2e3f4a5b", false, false},
      {"xyz", false, false},
      {"default", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_uuid_text(r.text), r.canonical) << r.text;
    // A refused text must also give an empty string from uuid_lower_hyphenated.
    EXPECT_EQ(is_uuid_form(r.text), r.any) << r.text;
    // Every accepted form names the same lower-case hyphenated id.
    EXPECT_EQ(uuid_lower_hyphenated(r.text), r.any ? "0b5e8f6a-1c2d-4e3f-8a9b-0c1d2e3f4a5b" : "")
        << r.text;
  }
}

TEST(Ids, EpochClocksAgree) {
  int64_t ms = now_epoch_ms();
  int64_t s = now_epoch_secs();
  EXPECT_GT(ms, 1'700'000'000'000);
  // The clocks are read one after the other, so a second may begin in between: 1700000000999 ms
  // gives 1700000000, while the next read may give 1700000001.
  EXPECT_LE(std::abs(ms / 1000 - s), 1);
}

TEST(TaskFailure, TextsAndNumbers) {
  uint64_t a = next_task_number();
  uint64_t b = next_task_number();
  // Only growth is required, not a step of one, since other work may draw numbers too.
  EXPECT_GT(b, a);
  EXPECT_EQ(task_panicked_text(7, "index out of range"),
            "task 7 panicked with message \"index out of range\"");
  EXPECT_EQ(task_cancelled_text(12), "task 12 was cancelled");
}

Result<int> half(int v) {
  if (v % 2 != 0) return fail("ungerade");
  return v / 2;
}

Result<int> quarter(int v) {
  // On failure VELKA_TRY returns half's error from quarter at once; otherwise it yields the plain
  // value.
  int h = VELKA_TRY(half(v));
  return VELKA_TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3 and fails in the second step, while 5 already fails in the first.
  EXPECT_EQ(quarter(6).error(), "ungerade");
  EXPECT_EQ(quarter(5).error(), "ungerade");
}

}  // namespace
}  // namespace velka
