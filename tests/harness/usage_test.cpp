// Token usage: the three readers of the services' reports, the recording of
// one report, and the usage_since command.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "common/ids.hpp"
#include "harness/harness_service.hpp"
#include "harness/usage.hpp"
#include "json/parse.hpp"
#include "support/command_harness.hpp"

namespace velka::harness {
namespace {

using platform::SqliteStatement;

// Puts a whole usage into one comparable string, such as "125/10/135 cache 20 reasoning -". The
// dash marks a count that was not reported, which must stay distinct from a reported 0.
std::string shown(const std::optional<TokenUsage>& u) {
  if (!u) return "none";
  auto opt = [](const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "-"; };
  return std::to_string(u->input) + "/" + std::to_string(u->output) + "/" +
         std::to_string(u->total) + " cache " + opt(u->cache_read) + " reasoning " +
         opt(u->reasoning);
}

// In the first Claude row the input is 100 + 20 + 5 = 125 and the total 125 + 10 = 135. Cache
// counts that are negative or no number add nothing and read as absent, but a missing output count
// voids the report. So does a sum beyond the int64_t range, as in the row that adds 1 to
// 9223372036854775807.
TEST(UsageReaders, CountsFollowEachServicesReport) {
  using Reader = std::optional<TokenUsage> (*)(const json::Value&);
  // For Codex the choice between the two names comes before the check of the value. A camel-case
  // -1 is an integer, so it is chosen and then refused, and the 7 under the other name isn't used.
  // 3.5, null and a number too large for int64_t are not such integers, so there the other name
  // counts.
  struct Row {
    const char* name;
    Reader reader;
    const char* report;
    const char* want;
  } rows[] = {
      // Claude: cache tokens belong to the input.
      {"claude", parse_claude_usage,
       R"({"input_tokens":100,"cache_read_input_tokens":20,"cache_creation_input_tokens":5,"output_tokens":10})",
       "125/10/135 cache 20 reasoning -"},
      {"claude", parse_claude_usage,
       R"({"input_tokens":100,"cache_read_input_tokens":-20,"cache_creation_input_tokens":"5","output_tokens":10})",
       "100/10/110 cache - reasoning -"},
      {"claude", parse_claude_usage, R"({"input_tokens":100})", "none"},
      {"claude", parse_claude_usage,
       R"({"input_tokens":9223372036854775807,"cache_read_input_tokens":1,"output_tokens":0})",
       "none"},
      {"claude", parse_claude_usage, R"([100,10])", "none"},
      // Codex: the camel-case name when it holds an integer, else the other.
      {"codex", parse_codex_usage, R"({"inputTokens":3.5,"input_tokens":7,"outputTokens":2})",
       "7/2/9 cache - reasoning -"},
      {"codex", parse_codex_usage, R"({"inputTokens":-1,"input_tokens":7,"outputTokens":2})",
       "none"},
      {"codex", parse_codex_usage,
       R"({"inputTokens":9223372036854775808,"input_tokens":7,"output_tokens":2})",
       "7/2/9 cache - reasoning -"},
      {"codex", parse_codex_usage,
       R"({"input_tokens":5,"output_tokens":1,"cachedInputTokens":-2,"cached_input_tokens":3,"reasoning_output_tokens":4})",
       "5/1/6 cache - reasoning 4"},
      {"codex", parse_codex_usage,
       R"({"inputTokens":5,"outputTokens":1,"cachedInputTokens":null,"cached_input_tokens":3,"reasoningOutputTokens":0})",
       "5/1/6 cache 3 reasoning 0"},
      {"codex", parse_codex_usage, R"({"inputTokens":"5","outputTokens":1})", "none"},
      {"codex", parse_codex_usage, R"({"inputTokens":9223372036854775807,"outputTokens":1})",
       "none"},
      // Harness: the service's total when it gives one.
      {"harness", parse_harness_usage,
       R"({"inputTokens":10,"cacheReadTokens":4,"cacheWriteTokens":1,"outputTokens":3,"reasoningTokens":2})",
       "15/3/18 cache 4 reasoning 2"},
      {"harness", parse_harness_usage, R"({"inputTokens":10,"outputTokens":3,"totalTokens":0})",
       "10/3/0 cache - reasoning -"},
      {"harness", parse_harness_usage, R"({"inputTokens":10,"outputTokens":3,"totalTokens":-1})",
       "10/3/13 cache - reasoning -"},
      {"harness", parse_harness_usage, R"({"inputTokens":10,"outputTokens":3,"totalTokens":99.0})",
       "10/3/13 cache - reasoning -"},
      {"harness", parse_harness_usage,
       R"({"inputTokens":9223372036854775807,"outputTokens":1,"totalTokens":5})", "none"},
      {"harness", parse_harness_usage, R"({"outputTokens":1,"totalTokens":5})", "none"},
  };
  // In the Harness rows a given total of 0 stands even beside 10 + 3, while -1 and 99.0 are passed
  // over for the sum 13. A given total does not rescue a report whose own sum overflows or whose
  // input is missing.
  for (const Row& row : rows) {
    auto report = json::parse(row.report);
    ASSERT_TRUE(report) << row.report;
    EXPECT_EQ(shown(row.reader(*report)), row.want) << row.name << " " << row.report;
  }
}

// Shares one in-memory service between the tests and the app, so the command sees the rows that a
// test records or inserts directly.
class Usage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = open_harness_db(":memory:");
    ASSERT_TRUE(service) << service.error();
    service_ = *service;
    app_ = testing::make_test_app();
    app_->manage(service_);
  }
  // Returns the result as text, with "|" between columns and a newline after each row. It takes
  // the lock itself, so call it only once the test's own guard is gone. A query that can't be
  // prepared returns its error message, which then fails the comparison.
  std::string rows(const std::string& sql) {
    auto db = service_->db->lock_ignoring_poison();
    auto statement = db->prepare(sql);
    if (!statement) return statement.error();
    std::string out;
    // A failed step ends the loop just as the last row does, so an error midway shows up as
    // missing rows.
    while (statement->step().value_or(false)) {
      for (int i = 0; i < statement->column_count(); ++i) {
        // Reading a column as the wrong kind is an error, so both readings are tried and the one
        // that succeeds with a value is printed. What is neither text nor integer prints as NULL.
        auto text = statement->column_optional_text(i);
        auto number = statement->column_optional_i64(i);
        out += (i ? "|" : "");
        if (text && *text)
          out += **text;
        else if (number && *number)
          out += std::to_string(**number);
        else
          out += "NULL";
      }
      out += "\n";
    }
    return out;
  }
  std::shared_ptr<HarnessService> service_;
  std::unique_ptr<shell::App> app_;
};

TEST_F(Usage, ARecordIsStoredOncePerId) {
  int64_t before = 0, after = 0;
  {
    auto db = service_->db->lock_ignoring_poison();
    TokenUsage usage{.input = 125, .output = 10, .total = 135, .cache_read = 20, .reasoning = {}};
    // The caller passes no time, so the stored one is checked against clock readings taken just
    // before and after the call.
    before = now_epoch_ms();
    ASSERT_TRUE(record_model_usage(*db, "claude:run-1", "claude", "Claude", usage));
    after = now_epoch_ms();
    TokenUsage later{.input = 1, .output = 1, .total = 2, .cache_read = {}, .reasoning = 3};
    // A second report of the same run keeps the first.
    ASSERT_TRUE(record_model_usage(*db, "claude:run-1", "claude", "other", later));
    // An empty model name is accepted, unlike an empty id or provider.
    ASSERT_TRUE(record_model_usage(*db, "h-1", "harness", "", later));
  }
  auto created = rows("SELECT created_at FROM model_usage WHERE id='claude:run-1'");
  // std::stoll stops at the newline that rows() appends.
  int64_t at = std::stoll(created);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(rows("SELECT id, provider, model, input_tokens, output_tokens, total_tokens, "
                 "cache_read_tokens, reasoning_tokens FROM model_usage ORDER BY id"),
            "claude:run-1|claude|Claude|125|10|135|20|NULL\n"
            "h-1|harness||1|1|2|NULL|3\n");
}

TEST_F(Usage, ProviderAndIdAreChecked) {
  auto db = service_->db->lock_ignoring_poison();
  TokenUsage usage{.input = 1, .output = 1, .total = 2, .cache_read = {}, .reasoning = {}};
  // The provider must match exactly: a capital letter or a trailing blank is enough to refuse it.
  // The last entry has a valid provider and fails for its empty id.
  struct Row {
    const char* id;
    const char* provider;
  } refused[] = {{"x", "Codex"}, {"x", "orx"}, {"x", ""}, {"x", "codex "}, {"", "codex"}};
  for (const Row& row : refused) {
    auto r = record_model_usage(*db, row.id, row.provider, "m", usage);
    ASSERT_FALSE(r) << row.provider;
    EXPECT_EQ(r.error(), "Ungültiges Nutzungsereignis.");
  }
  // The provider doubles as the id to keep the ids distinct. A repeated id would also report
  // success, but without storing anything.
  for (const char* provider : {"codex", "claude", "harness"}) {
    EXPECT_TRUE(record_model_usage(*db, provider, provider, "m", usage)) << provider;
  }
}

TEST_F(Usage, SinceAnswersRowsNewestFirstInKeyOrder) {
  // The fourth value is the creation time. The rows lie at 100, 50, 0 and -10, and the quotes in
  // one model name check the escaping in the reply.
  ASSERT_TRUE(service_->db->lock_ignoring_poison()->execute_batch(
      "INSERT INTO model_usage VALUES('a','codex','Codex',100,7,2,9,3,1),"
      "('b','claude','claude-x \"q\"',50,125,10,135,NULL,NULL),"
      "('c','harness','orx-1',0,1,1,2,NULL,5),"
      "('d','harness','orx-1',-10,1,1,2,NULL,NULL);"));
  // The lower bound is inclusive, so the row created at 0 is part of the answer.
  auto all = testing::call(*app_, "usage_since", R"({"sinceMs":0})");
  ASSERT_TRUE(all.ok) << all.text;
  EXPECT_EQ(
      all.text,
      R"([{"cacheReadTokens":3,"createdAt":100,"inputTokens":7,"model":"Codex","outputTokens":2,)"
      R"("provider":"codex","reasoningTokens":1,"totalTokens":9},)"
      R"({"cacheReadTokens":null,"createdAt":50,"inputTokens":125,"model":"claude-x \"q\"",)"
      R"("outputTokens":10,"provider":"claude","reasoningTokens":null,"totalTokens":135},)"
      R"({"cacheReadTokens":null,"createdAt":0,"inputTokens":1,"model":"orx-1","outputTokens":1,)"
      R"("provider":"harness","reasoningTokens":5,"totalTokens":2}])");
  // Anything below 1 reads from 0: the row from before 1970 stays out.
  for (const char* since : {"-5", "-9223372036854775808"}) {
    auto r = testing::call(*app_, "usage_since", std::string(R"({"sinceMs":)") + since + "}");
    EXPECT_EQ(r.text, all.text) << since;
  }
  // One millisecond later the row at 0 drops out, which leaves those at 100 and 50.
  auto from_one = json::parse(testing::call(*app_, "usage_since", R"({"sinceMs":1})").text);
  ASSERT_TRUE(from_one);
  EXPECT_EQ(from_one->as_array().size(), 2u);
  // 51 lies just above the row at 50, so only the one at 100 remains.
  auto recent = testing::call(*app_, "usage_since", R"({"sinceMs":51})");
  auto parsed = json::parse(recent.text);
  ASSERT_TRUE(parsed) << recent.text;
  ASSERT_EQ(parsed->as_array().size(), 1u);
  EXPECT_EQ(*parsed->as_array()[0].find("createdAt"), json::Value(100));
  EXPECT_EQ(testing::call(*app_, "usage_since", R"({"sinceMs":101})").text, "[]");
}

TEST_F(Usage, SinceAnswersAtMostFiftyThousandRows) {
  // Creates one row more than the limit, with creation times from 1 to 50001.
  ASSERT_TRUE(service_->db->lock_ignoring_poison()->execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50001) "
      "INSERT INTO model_usage SELECT 'u'||i,'codex','m',i,1,1,2,NULL,NULL FROM n;"));
  auto reply = testing::call(*app_, "usage_since", R"({"sinceMs":0})");
  ASSERT_TRUE(reply.ok);
  auto parsed = json::parse(reply.text);
  ASSERT_TRUE(parsed);
  const auto& rows = parsed->as_array();
  ASSERT_EQ(rows.size(), 50000u);
  // The limit cuts off the oldest end: the answer runs from 50001 down to 2, and only the row at 1
  // is lost.
  EXPECT_EQ(*rows.front().find("createdAt"), json::Value(50001));
  EXPECT_EQ(*rows.back().find("createdAt"), json::Value(2));
}

// A row that another process wrote with a value of the wrong kind is the
// database layer's failure, not a row.
TEST_F(Usage, SinceReportsAColumnOfTheWrongKind) {
  // SQLite stores a blob unconverted even in a text column, so the wrong kind really reaches the
  // reader. That one row fails the whole reply.
  ASSERT_TRUE(service_->db->lock_ignoring_poison()->execute_batch(
      "INSERT INTO model_usage VALUES('a','codex',x'00',1,1,1,2,NULL,NULL);"));
  auto r = testing::call(*app_, "usage_since", R"({"sinceMs":0})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Invalid column type Blob at index: 1, name: model");
}

TEST_F(Usage, SinceAnswersAPoisonedLock) {
  try {
    // Unwinding through the guard is what poisons the lock, so the throw has to happen while it is
    // held.
    auto guard = service_->db->lock_ignoring_poison();
    throw std::runtime_error("a task failed");
  } catch (const std::runtime_error&) {
  }
  // The command must answer with an error here and not with an empty list, which would look like
  // no usage.
  auto r = testing::call(*app_, "usage_since", R"({"sinceMs":0})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velka::harness
