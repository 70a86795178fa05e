#pragma once
// The toolkit's side of the agent, for a program built with the window. No toolkit header here:
// the entry includes this.
#include "agent/run.h"
#include "platform/pick_folder.h"

namespace orvane::agent::window {

// True when this desktop can show windows (on Linux: a named X or Wayland display answers).
bool display_available();

// Splash, failure window and status window for run(). `argc` and `argv` must live as long as the
// process.
WindowShell make_shell(int& argc, char** argv);

// The picker child's dialog; it fails with platform::PickerUnavailable where no display is
// available.
platform::FolderDialog folder_dialog(int& argc, char** argv);

}  // namespace orvane::agent::window
