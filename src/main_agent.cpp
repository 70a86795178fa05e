#include <cstdio>
#include <cstdlib>

#include "agent/run.h"
#ifdef ORVANE_HAVE_WINDOW
#include "agent/window/shell.h"
#endif

int main(int argc, char** argv) {
#ifdef ORVANE_HAVE_WINDOW
  // The toolkit takes the main thread; the backend gets its own (run()).
  static int qt_argc = argc;
  auto shell = orvane::agent::window::make_shell(qt_argc, argv);
  int code = orvane::agent::agent_main(argc, argv, &shell,
                                       orvane::agent::window::folder_dialog(qt_argc, argv));
#else
  int code = orvane::agent::agent_main(argc, argv);
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  // Daemon threads may still be running; ending here keeps their objects from being torn down under
  // them.
  std::_Exit(code);
}
