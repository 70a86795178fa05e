#pragma once
#include <optional>
#include <string>

namespace orvane::platform {

// Whether this desktop can show windows. On Linux a display that
// is named in DISPLAY or WAYLAND_DISPLAY must also accept a connection: the toolkit ends the
// process when it cannot reach the display it was told to use, so a stale name (an ssh session
// that is gone, an X server that stopped) must count as no display at all. Windows and macOS
// always have one.
struct DisplayCheck {
  // Why no window can be shown, or nothing when one can.
  std::optional<std::string> unavailable;
  // The toolkit platform to ask for when only one of the named displays answers ("xcb" or
  // "wayland"), empty when the toolkit's own choice is safe.
  std::string platform;
};
DisplayCheck check_display();

}  // namespace orvane::platform
