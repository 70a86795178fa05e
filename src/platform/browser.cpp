/*
 * Hands a web address to the desktop's own opener, ShellExecuteW on Windows and the xdg-open or
 * open program elsewhere, after refusing other schemes, and turns a failure to launch into false.
 */
#include "platform/browser.h"

#ifdef _WIN32
#include "base/win32.h"
// After windows.h, which it needs.
#include <shellapi.h>
#endif

#include <chrono>
#include <cstdlib>

#include "base/process.h"

namespace orvane::platform {

#ifdef _WIN32
bool open_url(const std::string& url) {
  if (!(url.starts_with("http://") || url.starts_with("https://"))) return false;
  auto wide = win32::widen(url);
  auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32; 32 and below are error codes.
  return rc > 32;
}
#else
bool open_url(const std::string& url) {
  if (!(url.starts_with("http://") || url.starts_with("https://"))) return false;
#ifndef __APPLE__
  // Without a desktop session xdg-open would fall back to a text browser in this terminal.
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable set to an empty string counts as unset.
  if ((!x || !*x) && (!w || !*w)) return false;
  auto opener = find_executable("xdg-open");
#else
  auto opener = find_executable("open");
#endif
  if (!opener) return false;
  try {
    auto r = run_process({opener->string(), url}, std::chrono::seconds(15), 4096);
    return r.exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}
#endif

}  // namespace orvane::platform
