#pragma once
// Auto-run: the per-project switches that let an agent's turns run without
// approvals (auto-run.json, and the reply of auto_run_get/auto_run_set), the
// agent that auto_run_set changes, and the Codex threads whose permissions
// still have to be reset (codex-auto-run-pending.json).

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

// The three switches of one project. The reader refuses keys it does not
// know, so a file written by something else is not silently half-read.
struct ProviderFlags {
  bool harness = false;
  bool claude = false;
  bool codex = false;

  bool operator==(const ProviderFlags&) const = default;
};

enum class Provider { kHarness, kClaude, kCodex };

// One entry of the reset journal: the folder in which the reset turn runs.
struct Pending {
  std::string cwd;

  bool operator==(const Pending&) const = default;
};

const json::Codec& json_codec(const ProviderFlags*);
const json::Codec& json_codec(const Provider*);
const json::Codec& json_codec(const Pending*);

// Keyed by project folder (auto-run.json) or thread id (the journal), in
// byte order of the keys, which is also the order of the files.
using AutoRunMap = std::map<std::string, ProviderFlags, std::less<>>;
using PendingMap = std::map<std::string, Pending, std::less<>>;

// The switch that a provider selects.
bool& flag_of(ProviderFlags& flags, Provider provider);
bool flag_of(const ProviderFlags& flags, Provider provider);

// The whole text of each file; failures end with the position. A key given
// twice: the later entry holds.
Result<AutoRunMap> auto_run_from_text(std::string_view text);
Result<PendingMap> pending_from_text(std::string_view text);

// The file texts: indented, ending with exactly one line feed ("{}\n" when
// empty).
std::string auto_run_to_text(const AutoRunMap& map);
std::string pending_to_text(const PendingMap& map);

// The compact reply of auto_run_get and auto_run_set.
std::string serialize_provider_flags(const ProviderFlags& flags);

// The argument `provider` of auto_run_set.
Result<Provider> arg_provider(const json::Value& value);

}  // namespace velka::records
