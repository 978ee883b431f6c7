#pragma once

namespace velka::app {

// The program: reads its command line, assembles the window shell and runs its
// event loop. Returns the process's exit code.
int run(int argc, char** argv);

}  // namespace velka::app
