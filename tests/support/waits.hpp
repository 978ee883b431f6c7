#pragma once
// How long a test waits for what the program or a fake does (a reply, an
// event, a process start) before it fails. Long enough for a machine that
// runs two whole test suites at once, where one start of node can take ten
// seconds: a wait ends as soon as its state comes, so only a failing test
// waits this long.

#include <chrono>

namespace velka::testing {

inline constexpr std::chrono::seconds kProgramWait{60};

}  // namespace velka::testing
