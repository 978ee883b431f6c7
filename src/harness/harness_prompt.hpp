#pragma once
// The text of one harness turn as the bridge gets it: the earlier messages of
// the chat within a byte budget, the memories and knowledge that apply, and
// the user's new order, each under its fixed German header.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velka::harness {

struct HarnessService;

// The note in front of a history that had to be cut.
inline constexpr std::string_view kHistoryNote =
    "[Älterer Verlauf aus Platzgründen gekürzt. Fehlende Informationen nicht erfinden; bei "
    "Bedarf nachfragen.]";
// The history's byte budget; every message costs its label's bytes + 4 + its
// text's bytes.
inline constexpr std::size_t kHistoryBudget = 64000;
// How many of the newest messages the history reads.
inline constexpr int kHistoryMessages = 200;

// The chat's newest messages, oldest first, "Nutzer: text" or
// "Assistent: text", separated by blank lines, within the budget; a message
// that does not fit whole is cut to its end when it is the first that does
// not fit. Messages not yet synced count as newer than synced ones. Empty for
// a chat without messages. Takes the connection lock.
Result<std::string> harness_history_block(HarnessService& service, std::string_view chat_id);

// The synced memory block of the folder's project (the personal memories
// alone when the folder has no project row, which is not created here); none
// when no memory fits. Takes the connection lock.
Result<std::optional<std::string>> harness_memory_block_for_cwd(HarnessService& service,
                                                                std::string_view folder);

// The prompt: the knowledge with the learning rule (when knowledge is given,
// also empty), the history and the memory (each when given and not empty),
// then the order. Blocks are copied unchanged.
std::string harness_prompt_text(const std::optional<std::string>& history,
                                const std::optional<std::string>& memory,
                                const std::optional<std::string>& knowledge,
                                std::string_view order);

}  // namespace velka::harness
