// Blocking work of an asynchronous command: its result comes through, and a
// failure inside it becomes the runtime's description of a panicked task.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "common/blocking.hpp"
#include "common/result.hpp"

namespace velka {
namespace {

TEST(BlockingTask, ResultsComeThroughAndThrowsBecomeTaskFailures) {
  auto value = run_blocking([] { return Result<int>(7); });
  ASSERT_TRUE(value);
  EXPECT_EQ(**value, 7);
  auto refused = run_blocking([] { return Result<int>(fail("nein")); });
  ASSERT_TRUE(refused) << "a failure of the work is the work's own result";
  EXPECT_EQ(refused->error(), "nein");

  auto thrown = run_blocking([]() -> Result<int> { throw std::runtime_error("kaputt"); });
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(
      std::regex_match(thrown.error(), std::regex(R"(task \d+ panicked with message "kaputt")")))
      << thrown.error();
  auto other = run_blocking([]() -> Result<int> { throw 5; });
  ASSERT_FALSE(other);
  EXPECT_TRUE(std::regex_match(other.error(),
                               std::regex(R"(task \d+ panicked with message "Box<dyn Any>")")))
      << other.error();
  EXPECT_NE(thrown.error().substr(0, 8), other.error().substr(0, 8)) << "each task has its number";

  // blocking_value answers the work's own result, with a throw as its failure.
  EXPECT_EQ(*blocking_value([] { return Result<int>(7); }), 7);
  EXPECT_EQ(blocking_value([] { return Result<int>(fail("nein")); }).error(), "nein");
  auto flat = blocking_value([]() -> Result<int> { throw std::runtime_error("kaputt"); });
  ASSERT_FALSE(flat);
  EXPECT_TRUE(
      std::regex_match(flat.error(), std::regex(R"(task \d+ panicked with message "kaputt")")))
      << flat.error();

  int runs = 0;
  EXPECT_TRUE(run_blocking([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velka
