/*
 * Builds the text parts of a harness turn. Two functions read the database through the service's
 * connection lock: one turns a chat's newest messages into a history block, the other finds the
 * folder's project and has its memory block made. The last function touches no database and only
 * joins finished blocks in a fixed order, so the caller fetches them first. An empty history or a
 * missing memory block simply leaves its section out.
 */
#include "harness/harness_prompt.hpp"

#include <algorithm>
#include <vector>

#include "harness/harness_chats.hpp"
#include "harness/harness_memories.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"

namespace velka::harness {

namespace {

// Joins the prompt only along with the knowledge block. The adjacent literals form one string, so
// each piece but the last ends with its own space.
constexpr std::string_view kLearningRule =
    "Speichere mit velka_memory_save nur dauerhafte, belegbare Erkenntnisse nach gelösten "
    "Aufgaben oder Nutzerkorrekturen. Speichere mit velka_skill_save nur wiederverwendbare, "
    "erprobte Abläufe. Abgebrochene Aufgaben sind kein Erfolgsbeleg. Lies einen Skill bei "
    "Bedarf mit velka_skill_read.";

// The synced memory block's budget in characters.
constexpr std::size_t kMemoryBudget = 3000;

// True for the inner bytes of a UTF-8 character, which have the form 10xxxxxx. In "ü" (C3 BC) the
// byte BC gives 0x80 and matches, while the leading C3 gives 0xC0 and does not.
bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

Result<std::string> harness_history_block(HarnessService& service, std::string_view chat_id) {
  std::vector<HistoryMessage> newest_first;
  {
    // The inner block releases the connection lock once the rows are copied; the text is put
    // together without it.
    auto db = VELKA_TRY(service.db->lock());
    auto rows = VELKA_TRY(
        db->prepare("SELECT role, text FROM harness_messages WHERE chat_id = ?1 "
                    "ORDER BY server_seq IS NULL DESC, server_seq DESC, id DESC LIMIT 200",
                    {chat_id}));
    while (VELKA_TRY(rows.step()))
      newest_first.push_back(VELKA_TRY(history_message_from_row(rows)));
  }
  // A full read may have left older messages behind, so it counts as shortened, even when the chat
  // has exactly 200. The LIMIT in the query has to stay equal to kHistoryMessages.
  bool shortened = newest_first.size() == kHistoryMessages;
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (const HistoryMessage& message : newest_first) {
    std::string_view label = message.role == "user" ? "Nutzer" : "Assistent";
    // A first message from "Nutzer" (6 bytes) with 10 bytes of text gives fixed = 10 and then
    // total = 20.
    std::size_t fixed = total + label.size() + 4;
    // Past this check at least one byte of room is left, so the subtraction below cannot wrap
    // around.
    if (fixed > kHistoryBudget - 1) {
      shortened = true;
      break;
    }
    std::size_t room = kHistoryBudget - fixed;
    const std::string& text = message.text;
    if (text.size() <= room) {
      lines.push_back(std::string(label) + ": " + text);
      total = fixed + text.size();
      continue;
    }
    // Only the end of the first message that does not fit is kept, from the
    // start of a character on.
    std::size_t start = text.size() - room;
    while (start < text.size() && is_continuation_byte(text[start])) ++start;
    lines.push_back(std::string(label) + " (Anfang gekürzt): " + text.substr(start));
    shortened = true;
    break;
  }
  // Added last because the reversal then puts it in front of the oldest message kept.
  if (shortened) lines.emplace_back(kHistoryNote);
  std::reverse(lines.begin(), lines.end());
  std::string block;
  for (const std::string& line : lines) {
    if (!block.empty()) block += "\n\n";
    block += line;
  }
  return block;
}

Result<std::optional<std::string>> harness_memory_block_for_cwd(HarnessService& service,
                                                                std::string_view folder) {
  auto db = VELKA_TRY(service.db->lock());
  auto project_id = VELKA_TRY(project_id_for_cwd(*db, std::string(folder)));
  return harness_memory_block(*db, project_id, kMemoryBudget);
}

std::string harness_prompt_text(const std::optional<std::string>& history,
                                const std::optional<std::string>& memory,
                                const std::optional<std::string>& knowledge,
                                std::string_view order) {
  std::string text;
  // Tests only for presence, unlike the two blocks below: an empty knowledge text still brings its
  // header and the learning rule.
  if (knowledge) {
    text += "[Velka-Wissen]\n" + *knowledge + "\n\n[Lernregel]\n";
    text += kLearningRule;
    text += "\n\n";
  }
  if (history && !history->empty()) text += "[Bisheriger Chat in Velka]\n" + *history + "\n\n";
  if (memory && !memory->empty()) {
    text +=
        "[Aktuelles Velka-Wissen; bei Widerspruch gilt diese neuere Fassung]\n" + *memory + "\n\n";
  }
  text += "[Aktueller Nutzerauftrag]\n";
  text += order;
  return text;
}

}  // namespace velka::harness
