/*
 * Reads the token counts that an agent reports, stores them as rows of model_usage and lists those
 * rows again as JSON. The three parsers are built from small helpers over optional counts, in
 * which an absent count stays absent through each sum, so one test of the final sum covers the
 * required counts together. A parsed TokenUsage goes through record_model_usage into a row.
 * usage_since reads the rows straight from the database into the reply and does not build a
 * TokenUsage again.
 */
#include "harness/usage.hpp"

#include <chrono>

#include "harness/harness_service.hpp"
#include "json/write.hpp"

namespace velka::harness {

using platform::SqliteConnection;

namespace {

// A count: a JSON integer within the signed 64-bit range, negative ones
// included; anything else counts as absent.
std::optional<int64_t> count(const json::Value& usage, std::string_view name) {
  const json::Value* v = usage.find(name);
  if (v == nullptr || !v->is_number() || !v->as_number().is_integer()) return std::nullopt;
  return v->as_number().as_i64();
}

// The first name when it holds a count, else the second.
std::optional<int64_t> count(const json::Value& usage, std::string_view first,
                             std::string_view second) {
  // A first name that holds something other than an integer also falls through to the second. A
  // negative first count does not: it is returned here, and the caller's not_negative then makes
  // it absent.
  if (auto v = count(usage, first)) return v;
  return count(usage, second);
}

// Makes a negative count absent, which lets the parsers cast to uint64_t without changing the
// value.
std::optional<int64_t> not_negative(std::optional<int64_t> v) {
  if (v && *v < 0) return std::nullopt;
  return v;
}

// Absent when either side is absent or the sum leaves the signed 64-bit range: 9223372036854775807
// + 1 gives no value. Nested calls carry that absence outward to the parser's single test.
std::optional<int64_t> add(std::optional<int64_t> a, std::optional<int64_t> b) {
  int64_t sum = 0;
  if (!a || !b || __builtin_add_overflow(*a, *b, &sum)) return std::nullopt;
  return sum;
}

// Expects a count that went through not_negative; -1 would come out as 18446744073709551615.
std::optional<uint64_t> as_unsigned(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// Milliseconds since the Unix epoch, or the clock's own complaint when it
// reads before 1970.
Result<int64_t> now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested on the clock's own ticks, because the cast to milliseconds cuts toward zero and would
  // turn a reading just before 1970 into a plain 0.
  if (since.count() < 0) return fail("second time provided was later than self");
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// A row's JSON text with short model names and counts of a few digits.
constexpr size_t kRowBytesEstimate = 192;

}  // namespace

// The cached count is reported beside the input and not added to it: input 100, cached 40 and
// output 20 give a total of 120 with cache_read 40.
std::optional<TokenUsage> parse_codex_usage(const json::Value& usage) {
  auto input = not_negative(count(usage, "inputTokens", "input_tokens"));
  auto output = not_negative(count(usage, "outputTokens", "output_tokens"));
  auto total = add(input, output);
  // A present total proves that input and output are present too, so they can be dereferenced
  // below.
  if (!total) return std::nullopt;
  return TokenUsage{
      .input = static_cast<uint64_t>(*input),
      .output = static_cast<uint64_t>(*output),
      .total = static_cast<uint64_t>(*total),
      .cache_read =
          as_unsigned(not_negative(count(usage, "cachedInputTokens", "cached_input_tokens"))),
      .reasoning = as_unsigned(
          not_negative(count(usage, "reasoningOutputTokens", "reasoning_output_tokens"))),
  };
}

// Here the cache counts are added to the input: 10 fresh, 200 read from cache, 30 written to it
// and 5 output give input 240 and total 245, with cache_read 200.
std::optional<TokenUsage> parse_claude_usage(const json::Value& usage) {
  auto fresh = not_negative(count(usage, "input_tokens"));
  auto cache_read = not_negative(count(usage, "cache_read_input_tokens"));
  auto cache_creation = not_negative(count(usage, "cache_creation_input_tokens"));
  // A missing or negative cache count adds 0, while a missing fresh count leaves the whole sum
  // absent and the report is dropped.
  auto input = add(add(fresh, cache_read.value_or(0)), cache_creation.value_or(0));
  auto output = not_negative(count(usage, "output_tokens"));
  auto total = add(input, output);
  if (!total) return std::nullopt;
  return TokenUsage{
      .input = static_cast<uint64_t>(*input),
      .output = static_cast<uint64_t>(*output),
      .total = static_cast<uint64_t>(*total),
      .cache_read = as_unsigned(cache_read),
      .reasoning = std::nullopt,
  };
}

std::optional<TokenUsage> parse_harness_usage(const json::Value& usage) {
  auto fresh = not_negative(count(usage, "inputTokens"));
  auto cache_read = not_negative(count(usage, "cacheReadTokens"));
  auto cache_write = not_negative(count(usage, "cacheWriteTokens"));
  auto input = add(add(fresh, cache_read.value_or(0)), cache_write.value_or(0));
  auto output = not_negative(count(usage, "outputTokens"));
  // The sum must fit even when the service's own total is taken.
  auto sum = add(input, output);
  if (!sum) return std::nullopt;
  // A reported total wins even when it differs from the sum: input 10, output 5 and totalTokens 20
  // give 20. Without a usable one the total is 15.
  auto total = not_negative(count(usage, "totalTokens")).value_or(*sum);
  return TokenUsage{
      .input = static_cast<uint64_t>(*input),
      .output = static_cast<uint64_t>(*output),
      .total = static_cast<uint64_t>(total),
      .cache_read = as_unsigned(cache_read),
      .reasoning = as_unsigned(not_negative(count(usage, "reasoningTokens"))),
  };
}

Result<void> record_model_usage(SqliteConnection& db, std::string_view id,
                                std::string_view provider, std::string_view model,
                                const TokenUsage& usage) {
  if (id.empty() || (provider != "codex" && provider != "claude" && provider != "harness")) {
    return fail("Ungültiges Nutzungsereignis.");
  }
  int64_t created_at = VELKA_TRY(now_ms());
  // An absent count is bound as NULL, so a row keeps "not reported" apart from a reported 0.
  auto optional = [](const std::optional<uint64_t>& v) {
    return v ? std::optional<int64_t>(static_cast<int64_t>(*v)) : std::nullopt;
  };
  // A row skipped by OR IGNORE is no error, so the caller gets success for a repeated id as well
  // and cannot tell the two apart.
  VELKA_TRY(
      db.execute("INSERT OR IGNORE INTO model_usage(id,provider,model,created_at,input_tokens,"
                 "output_tokens,total_tokens,cache_read_tokens,reasoning_tokens) "
                 "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                 {id, provider, model, created_at, static_cast<int64_t>(usage.input),
                  static_cast<int64_t>(usage.output), static_cast<int64_t>(usage.total),
                  optional(usage.cache_read), optional(usage.reasoning)}));
  return {};
}

Result<std::string> usage_since(HarnessService& service, int64_t since_ms) {
  // Held until the reply is finished, since `rows` is stepped on this connection while the text is
  // being written.
  auto db = VELKA_TRY(service.db->lock());
  int64_t since = since_ms >= 1 ? since_ms : 0;
  // The reply can run to megabytes; sizing it once spares the copies and the
  // fresh pages of every doubling.
  int64_t expected = VELKA_TRY(db->query_row(
      "SELECT count(*) FROM (SELECT 1 FROM model_usage WHERE created_at >= ?1 LIMIT 50000)",
      {since}, [](const platform::SqliteStatement& row) { return row.column_i64(0); }));
  auto rows = VELKA_TRY(
      db->prepare("SELECT provider, model, created_at, input_tokens, output_tokens, total_tokens, "
                  "cache_read_tokens, reasoning_tokens FROM model_usage WHERE created_at >= ?1 "
                  "ORDER BY created_at DESC LIMIT 50000",
                  {since}));
  // Written member by member in byte order of the names, as every reply
  // object lists them.
  json::TextWriter out;
  // The 2 is for the array's brackets. A full reply reserves 50,000 × 192 + 2 = 9,600,002 bytes;
  // the figure is only a size hint and does not limit the rows.
  out.buffer().reserve(static_cast<size_t>(expected) * kRowBytesEstimate + 2);
  out.begin_array();
  while (VELKA_TRY(rows.step())) {
    // The column numbers follow the order of the SELECT list above, which is not the order in
    // which the members are written.
    std::string provider = VELKA_TRY(rows.column_text(0));
    std::string model = VELKA_TRY(rows.column_text(1));
    int64_t created_at = VELKA_TRY(rows.column_i64(2));
    int64_t input = VELKA_TRY(rows.column_i64(3));
    int64_t output = VELKA_TRY(rows.column_i64(4));
    int64_t total = VELKA_TRY(rows.column_i64(5));
    auto cache_read = VELKA_TRY(rows.column_optional_i64(6));
    auto reasoning = VELKA_TRY(rows.column_optional_i64(7));
    out.begin_object();
    out.key("cacheReadTokens");
    // The key is written even without a count, with null as its value, so each object has the same
    // members.
    cache_read ? out.i64(*cache_read) : out.null();
    out.key("createdAt");
    out.i64(created_at);
    out.key("inputTokens");
    out.i64(input);
    out.key("model");
    out.string(model);
    out.key("outputTokens");
    out.i64(output);
    out.key("provider");
    out.string(provider);
    out.key("reasoningTokens");
    reasoning ? out.i64(*reasoning) : out.null();
    out.key("totalTokens");
    out.i64(total);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

}  // namespace velka::harness
