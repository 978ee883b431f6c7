#pragma once
// A page's report that one of its scripts failed, or that a module of the
// main page has not finished its start, as diagnostic lines for standard
// error. The report's texts come from the page: each becomes one line of
// bounded length without control characters.

#include <string>
#include <string_view>
#include <vector>

namespace velka::shell {

struct PageProblem {
  // "error", "rejection", "start-failed" or "start-stalled".
  std::string kind;
  std::string module;
  std::string message;
  std::string stack;
};

// One German line; with `details` (test hooks) also the stack's first frames,
// one line each.
std::vector<std::string> page_problem_lines(const PageProblem& problem,
                                            std::string_view webview_label, bool details);

}  // namespace velka::shell
