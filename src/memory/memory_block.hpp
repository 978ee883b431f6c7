#pragma once
// The block of remembered facts that goes in front of the user's text in
// every agent turn: which entries a prompt gets, and their layout within a
// budget of characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "records/memory_wake_replies.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::memory {

struct MemoryStore;

// The budget, in characters (Unicode scalars), of every agent turn's block.
inline constexpr size_t kMemoryBlockBudget = 3000;

inline constexpr std::string_view kMemoryBlockHeader =
    "[Velka-Gedächtnis; aktuelle Nutzeranweisungen und Dateien haben Vorrang]\n";
inline constexpr std::string_view kMemoryBlockFooter = "[/Velka-Gedächtnis]";

// The words of a prompt that are searched for: pieces of at least three
// letters or digits, in prompt order, at most eight.
std::vector<std::string> memory_search_terms(std::string_view prompt);

// The full-text query for the terms: each quoted as a phrase, so that words
// such as AND, NOT or NEAR stay words and no prompt can change the query,
// joined by " OR ".
std::string memory_match_expression(const std::vector<std::string>& terms);

// The entries for a prompt in `project` (a resolved folder text): the 50
// newest personal entries, then up to 20 of the project's that match a term
// (its 20 newest when the prompt has none), kept while their texts together
// stay within `budget` characters.
Result<std::vector<records::MemoryEntry>> memory_search(MemoryStore& store,
                                                        std::string_view project,
                                                        std::string_view prompt, size_t budget);

// The block for a prompt, at most `budget` characters; none when no entry
// fits. An agent turn start ends with the failure.
Result<std::optional<std::string>> memory_context_block(MemoryStore& store,
                                                        std::string_view project,
                                                        std::string_view prompt, size_t budget);

// Command `memory_context_preview`: the block a prompt in the folder `cwd`
// would get, with the budget of the agent turns.
Result<std::optional<std::string>> memory_context_preview(workspace::Workspace& workspace,
                                                          MemoryStore& store, std::string_view cwd,
                                                          std::string_view text);

}  // namespace velka::memory
