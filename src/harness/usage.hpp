#pragma once
// Token usage of the three agents (Codex, Claude, harness) as the model
// services report it: one row per reported request in model_usage. Nothing is
// estimated, and the rows stay on this device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/sqlite.hpp"

namespace velka::harness {

struct HarnessService;

// The counts of one report. input, output and total fit a signed 64-bit
// column.
struct TokenUsage {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t total = 0;
  std::optional<uint64_t> cache_read;
  std::optional<uint64_t> reasoning;

  bool operator==(const TokenUsage&) const = default;
};

// The readers of each agent's usage object; none when a required count is
// missing or negative or a sum overflows.
std::optional<TokenUsage> parse_codex_usage(const json::Value& usage);
std::optional<TokenUsage> parse_claude_usage(const json::Value& usage);
std::optional<TokenUsage> parse_harness_usage(const json::Value& usage);

// Stores one report under its id, stamped with the current time; a repeated
// id keeps the earlier row. Refuses an empty id or a provider other than
// "codex", "claude" or "harness" with "Ungültiges Nutzungsereignis.". The
// caller holds the `db` lock.
Result<void> record_model_usage(platform::SqliteConnection& db, std::string_view id,
                                std::string_view provider, std::string_view model,
                                const TokenUsage& usage);

// Command `usage_since`: the rows created at or after `since_ms` (anything
// below 1 counts as 0), newest first, at most 50,000, as JSON text.
Result<std::string> usage_since(HarnessService& service, int64_t since_ms);

}  // namespace velka::harness
