#pragma once
#include <functional>

namespace orvane::api {

// How code outside the toolkit reaches the status window: the window installs these when it
// starts, and each one only schedules its work on the window's main loop, so any thread may call
// it. A process without a window has none installed.
struct WindowHooks {
  std::function<void()> show;
  std::function<void()> quit;
};

void install_window_hooks(WindowHooks hooks);
void clear_window_hooks();

// Run the installed hook; false when no window installed one.
bool request_show_window();
bool request_quit();
// Whether a window has installed its hooks in this process.
bool window_present();

// Steps Quit runs before the window goes, such as stopping the tunnel child; each failure is
// logged and the next step still runs.
void add_quit_step(std::function<void()> step);
void run_quit_steps();

}  // namespace orvane::api
