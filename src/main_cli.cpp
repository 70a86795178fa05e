#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"

int main(int argc, char** argv) {
  int code = orvane::cli::console_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads of a command may still run; none of them may outlive the exit in a destructor.
  std::_Exit(code);
}
