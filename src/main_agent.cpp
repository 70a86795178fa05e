#include <cstdio>
#include <cstdlib>

#include "agent/run.h"

int main(int argc, char** argv) {
  int code = orvane::agent::agent_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Daemon threads may still be running; ending here keeps their objects from being torn down under
  // them.
  std::_Exit(code);
}
