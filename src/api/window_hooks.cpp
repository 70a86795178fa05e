#include "api/window_hooks.h"

#include <mutex>
#include <vector>

#include "base/errors.h"
#include "base/log.h"

namespace orvane::api {

namespace {
std::mutex g_mu;
WindowHooks g_hooks;
std::vector<std::function<void()>> g_quit_steps;
}  // namespace

void install_window_hooks(WindowHooks hooks) {
  std::lock_guard l(g_mu);
  g_hooks = std::move(hooks);
}

void clear_window_hooks() {
  std::lock_guard l(g_mu);
  g_hooks = {};
}

bool request_show_window() {
  std::function<void()> h;
  {
    std::lock_guard l(g_mu);
    h = g_hooks.show;
  }
  if (!h) return false;
  h();
  return true;
}

bool request_quit() {
  std::function<void()> h;
  {
    std::lock_guard l(g_mu);
    h = g_hooks.quit;
  }
  if (!h) return false;
  h();
  return true;
}

bool window_present() {
  std::lock_guard l(g_mu);
  return static_cast<bool>(g_hooks.quit);
}

void add_quit_step(std::function<void()> step) {
  std::lock_guard l(g_mu);
  g_quit_steps.push_back(std::move(step));
}

void run_quit_steps() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard l(g_mu);
    steps = g_quit_steps;
  }
  for (auto& s : steps) {
    try {
      s();
    } catch (const std::exception& e) {
      log("agent", "quit step failed: " + describe_exception(e));
    }
  }
}

}  // namespace orvane::api
