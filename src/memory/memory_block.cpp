/*
 * Picks the stored entries that suit a prompt and lays them out as a text block between a header
 * and a footer. memory_context_block asks memory_search for candidates, which reads personal
 * entries by date and project entries by full-text match, then drops those whose texts exceed the
 * budget. The block applies the same budget again to the finished lines, which are longer than the
 * bare texts. Order decides who gets the space: personal entries come before project entries in
 * both passes.
 */
#include "memory/memory_block.hpp"

#include "memory/memory_store.hpp"
#include "platform/unicode.hpp"
#include "workspace/workspace.hpp"

namespace velka::memory {

using platform::SqliteConnection;
using records::MemoryEntry;

namespace {

constexpr size_t kMaxTerms = 8;
// Counted in characters, not bytes.
constexpr size_t kMinTermChars = 3;

// An invalid byte is no word character, so it separates words just as a space does.
bool is_word_char(const platform::Utf8Step& step) {
  return step.valid && (platform::is_alphabetic(step.scalar) || platform::is_numeric(step.scalar));
}

// Appends every row of the query until the first failure.
Result<void> read_entries(SqliteConnection& db, std::string_view sql,
                          std::initializer_list<platform::SqlValue> values,
                          std::vector<MemoryEntry>& out) {
  // Rows read before a failure stay in `out`; memory_search then returns the failure and drops
  // them.
  auto rows = VELKA_TRY(db.prepare(sql, values));
  while (VELKA_TRY(rows.step())) out.push_back(VELKA_TRY(memory_entry_from_row(rows)));
  return {};
}

}  // namespace

// "Der C++ Build" gives "Der" and "Build": the space closes "Der" with 3 characters, while "C" has
// only 1 at the first plus sign and is dropped. Repeated words are kept and count towards the
// maximum.
std::vector<std::string> memory_search_terms(std::string_view prompt) {
  std::vector<std::string> terms;
  size_t start = 0;
  size_t chars = 0;
  size_t pos = 0;
  // One step past the end closes the last piece.
  while (terms.size() < kMaxTerms) {
    bool at_end = pos >= prompt.size();
    platform::Utf8Step step;
    if (!at_end) step = platform::decode_utf8(prompt, pos);
    if (!at_end && is_word_char(step)) {
      if (chars == 0) start = pos;
      ++chars;
    } else {
      if (chars >= kMinTermChars) terms.emplace_back(prompt.substr(start, pos - start));
      chars = 0;
    }
    if (at_end) break;
    // The step must be at least one byte long, for an invalid byte too, or the loop would stand
    // still.
    pos += step.length;
  }
  return terms;
}

// The terms foo and bar become "foo" OR "bar", quotes included. An empty list gives an empty text,
// so memory_search doesn't call this without terms.
std::string memory_match_expression(const std::vector<std::string>& terms) {
  std::string expression;
  for (const std::string& term : terms) {
    if (!expression.empty()) expression += " OR ";
    expression += '"';
    // Terms hold only letters and digits; doubling quotes keeps the phrase
    // closed whatever a caller passes.
    for (char c : term) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
  }
  return expression;
}

Result<std::vector<MemoryEntry>> memory_search(MemoryStore& store, std::string_view project,
                                               std::string_view prompt, size_t budget) {
  std::vector<MemoryEntry> candidates;
  {
    // The lock covers the queries only; the inner scope releases it before the candidates are
    // counted.
    auto db = VELKA_TRY(store.db.lock());
    VELKA_TRY(read_entries(*db,
                           std::string("SELECT ") + kEntryColumns +
                               " FROM memory_entries WHERE scope='personal' AND status='active' "
                               "ORDER BY updated_at DESC LIMIT 50",
                           {}, candidates));
    // The project queries can't repeat a personal entry: the table requires its project to be
    // NULL, and a comparison with NULL never matches.
    std::vector<std::string> terms = memory_search_terms(prompt);
    if (terms.empty()) {
      VELKA_TRY(read_entries(*db,
                             std::string("SELECT ") + kEntryColumns +
                                 " FROM memory_entries WHERE project=?1 AND status='active' "
                                 "ORDER BY updated_at DESC LIMIT 20",
                             {project}, candidates));
    } else {
      std::string expression = memory_match_expression(terms);
      // bm25 gives better matches smaller numbers, so ascending order puts the best first. The
      // columns are written out with "m." because the index has a `text` column too, and their
      // order must fit memory_entry_from_row.
      VELKA_TRY(read_entries(
          *db,
          "SELECT m.id,m.scope,m.project,m.text,m.source,m.status,m.created_at,m.updated_at "
          "FROM memory_fts f JOIN memory_entries m ON m.id=f.rowid WHERE memory_fts MATCH ?2 "
          "AND m.project=?1 AND m.status='active' ORDER BY bm25(memory_fts) LIMIT 20",
          {project, expression}, candidates));
    }
  }

  std::vector<MemoryEntry> kept;
  size_t total = 0;
  for (MemoryEntry& entry : candidates) {
    size_t chars = platform::count_scalars(entry.text);
    // Skips instead of stopping, so a shorter entry further on can still fit. With a budget of
    // 100, texts of 60, 50 and 30 characters leave the first and the third, 90 in total.
    if (total + chars > budget) continue;
    total += chars;
    kept.push_back(std::move(entry));
  }
  return kept;
}

Result<std::optional<std::string>> memory_context_block(MemoryStore& store,
                                                        std::string_view project,
                                                        std::string_view prompt, size_t budget) {
  auto entries = VELKA_TRY(memory_search(store, project, prompt, budget));
  std::string block(kMemoryBlockHeader);
  // The footer is counted from the start, so a full block still has room for it.
  size_t used =
      platform::count_scalars(kMemoryBlockHeader) + platform::count_scalars(kMemoryBlockFooter);
  bool any = false;
  for (const MemoryEntry& entry : entries) {
    std::string line = "- ";
    line += entry.scope == "personal" ? "persönlich" : "Projekt";
    line += ", Quelle ";
    line += entry.source;
    line += ": ";
    line += entry.text;
    line += '\n';
    size_t chars = platform::count_scalars(line);
    // The label counts as well: a project entry with a 6-character source and a 100-character text
    // takes 2+7+9+6+2+100+1 = 127 characters. An entry that passed memory_search can therefore
    // still be left out here.
    if (used + chars > budget) continue;
    used += chars;
    block += line;
    any = true;
  }
  // A header and footer with nothing between them are not handed out.
  if (!any) return std::optional<std::string>();
  block += kMemoryBlockFooter;
  return std::optional<std::string>(std::move(block));
}

// Uses the same function and budget constant as an agent turn, so a change to the layout shows in
// the preview too.
Result<std::optional<std::string>> memory_context_preview(workspace::Workspace& workspace,
                                                          MemoryStore& store, std::string_view cwd,
                                                          std::string_view text) {
  std::string project = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  return memory_context_block(store, project, text, kMemoryBlockBudget);
}

}  // namespace velka::memory
