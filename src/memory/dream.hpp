#pragma once
// Dream analysis: the script `dream-cli.mjs` of the bridge folder turns a
// transcript and the knowledge already stored into short lessons. One
// analysis runs at a time; dream_cancel raises a counter without a lock, and
// the running analysis stops as soon as it sees the counter move.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/bridge_paths.hpp"

namespace velka::memory {

struct DreamState {
  std::atomic<bool> running{false};
  std::atomic<uint64_t> cancel{0};
};

// The longest transcript and knowledge text, and the longest reply, in bytes.
inline constexpr std::size_t kDreamSourceMaxBytes = 40000;
inline constexpr std::size_t kDreamKnowledgeMaxBytes = 12000;
inline constexpr std::size_t kDreamReplyMaxBytes = 32000;

// How long the script may run and how often the analysis looks at it (and at
// the cancel counter).
struct DreamTimings {
  std::chrono::milliseconds limit{90000};
  std::chrono::milliseconds poll{50};
};

// The key of the model service, or the message why there is none.
using ModelServiceKey = std::function<Result<std::string>()>;

// Runs the script once with {"knowledge", "source"} on its standard input and
// the key in OPENAI_API_KEY, and answers the one JSON value it printed.
Result<json::Value> dream_analyze(
    DreamState& state, std::string_view source, std::string_view knowledge,
    const ModelServiceKey& key,
    const platform::BridgeFolders& folders = platform::program_bridge_folders(),
    DreamTimings timings = {});

// Stops a running analysis; one started later is not affected.
void dream_cancel(DreamState& state);

}  // namespace velka::memory
