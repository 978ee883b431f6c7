/*
 * Turns a page's problem report into a headline chosen by the report's kind and, on request, stack
 * lines below it. Each text is cut to its own limit before it is joined to the fixed wording, so a
 * long message cannot push out the module or label. Nothing is kept between calls.
 */
#include "shell/page_problems.hpp"

#include "common/utf8.hpp"

namespace velka::shell {

namespace {

constexpr std::size_t kMessageBytes = 600;
constexpr std::size_t kModuleBytes = 120;
constexpr std::size_t kFrameBytes = 300;
constexpr std::size_t kFrames = 12;

// The text on one line: control characters (line breaks included) become
// spaces, ill-formed bytes U+FFFD, and a longer text ends in "…" at a
// character's boundary.
std::string one_line(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    Utf8Step step = decode_utf8(text, pos);
    char32_t c = step.scalar;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) c = U' ';
    std::string piece;
    append_utf8(piece, c);
    // Measured on the output, after replacement: U+2028 counts as one byte, not three. The "…"
    // comes on top of the limit, so 600 allows up to 603 bytes.
    if (out.size() + piece.size() > max_bytes) {
      out += "…";
      break;
    }
    out += piece;
    pos += step.length;
  }
  return out;
}

std::string trimmed(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, since substr throws for a start of npos.
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::vector<std::string> page_problem_lines(const PageProblem& problem,
                                            std::string_view webview_label, bool details) {
  std::string module = one_line(trimmed(problem.module), kModuleBytes);
  if (module.empty()) module = "unbekannt";
  std::string where = module + " (" + one_line(webview_label, kModuleBytes) + ")";
  std::string message = one_line(trimmed(problem.message), kMessageBytes);
  std::string line;
  if (problem.kind == "start-stalled") {
    line = "Velka: Modul " + where + " hat seinen Start 10 s nach dem Laden nicht beendet.";
  } else if (problem.kind == "start-failed") {
    line = "Velka: Modul " + where + " konnte nicht starten: " + message;
  } else if (problem.kind == "rejection") {
    line = "Velka: Unbehandelter Fehler in " + where + ": " + message;
  } else {
    // Also takes "error" and any unknown kind; the kind itself is never printed.
    line = "Velka: Seitenfehler in " + where + ": " + message;
  }
  std::vector<std::string> lines{std::move(line)};
  if (!details) return lines;
  std::string_view stack = problem.stack;
  // The headline is already in `lines`, so `<=` admits twelve frames, thirteen lines in all. Blank
  // frames use up none.
  while (!stack.empty() && lines.size() <= kFrames) {
    std::size_t end = stack.find('\n');
    std::string frame = one_line(trimmed(stack.substr(0, end)), kFrameBytes);
    if (!frame.empty()) lines.push_back("Velka:     " + frame);
    // The last frame has no line break; npos + 1 would wrap to 0 and read it again.
    if (end == std::string_view::npos) break;
    stack.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace velka::shell
