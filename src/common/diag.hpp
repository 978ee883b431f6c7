#pragma once
// Whole lines on the standard streams. Every line the program writes goes
// through these, so that lines written from several threads (diagnostics, the
// headless protocol) never interleave.

#include <string_view>

namespace velka {

void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

}  // namespace velka
