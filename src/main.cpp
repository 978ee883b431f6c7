#include <cstdio>
#include <cstdlib>

#include "app/lib.hpp"

int main(int argc, char** argv) {
  int code = velka::app::run(argc, argv);
  // Threads of the services (running tasks, the demo loop, readers) may still
  // be at work when the loop ends. The process ends here without running the
  // destructors of static data they may still be reading. Only the output
  // streams are flushed: a reader may hold standard input's lock.
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(code);
}
