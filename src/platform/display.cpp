#include "platform/display.h"

#if defined(_WIN32) || defined(__APPLE__)
namespace orvane::platform {
DisplayCheck check_display() {
  return {};
}
}  // namespace orvane::platform
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/network.h"

namespace orvane::platform {

namespace {

constexpr double TCP_DISPLAY_TIMEOUT_S = 1.0;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A connect to a local stream socket by path, or in the abstract namespace (leading NUL).
bool unix_socket_accepts(const std::string& name, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;
  if (name.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() +
                                    (abstract ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

// The X display named "[host]:number[.screen]" takes connections: the local socket (by path or
// its abstract name) when no host or "unix" is given, else TCP port 6000 + number.
bool x_display_accepts(const std::string& display) {
  auto colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = display.substr(0, colon);
  std::string rest = display.substr(colon + 1);
  if (!rest.empty() && rest[0] == ':') return false;  // DECnet, never served here
  std::string number = rest.substr(0, rest.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
      number.size() > 5)
    return false;
  if (host.empty() || host == "unix" || host.starts_with("unix/")) {
    std::string socket = "/tmp/.X11-unix/X" + number;
    return unix_socket_accepts(socket, true) || unix_socket_accepts(socket, false);
  }
  if (host.starts_with("tcp/")) host = host.substr(4);
  return tcp_port_accepts(host, 6000 + std::stoi(number), TCP_DISPLAY_TIMEOUT_S);
}

bool wayland_display_accepts(const std::string& name) {
  if (name.starts_with("/")) return unix_socket_accepts(name, false);
  std::string dir = env("XDG_RUNTIME_DIR");
  if (dir.empty()) return false;
  return unix_socket_accepts(dir + "/" + name, false);
}

}  // namespace

DisplayCheck check_display() {
  std::string platform = env("QT_QPA_PLATFORM");
  // Platforms that draw without a display (tests, screenshots) need nothing from the desktop.
  if (platform.starts_with("offscreen") || platform.starts_with("minimal") ||
      platform.starts_with("vnc"))
    return {};
  std::string x = env("DISPLAY"), wayland = env("WAYLAND_DISPLAY");
  if (x.empty() && wayland.empty())
    return {"no display is named (DISPLAY and WAYLAND_DISPLAY are empty)", ""};
  bool want_x = !platform.starts_with("wayland");
  bool want_wayland = !platform.starts_with("xcb");
  bool x_up = want_x && !x.empty() && x_display_accepts(x);
  bool wayland_up = want_wayland && !wayland.empty() && wayland_display_accepts(wayland);
  if (x_up || wayland_up) {
    DisplayCheck ok;
    // A dead display the toolkit might try first would end the process: point it at the live one.
    if (platform.empty() && x_up != wayland_up) ok.platform = x_up ? "xcb" : "wayland";
    return ok;
  }
  std::string why;
  if (want_x && !x.empty()) why = "the X display " + x + " does not accept connections";
  if (want_wayland && !wayland.empty())
    why += (why.empty() ? "" : "; ") + std::string("the Wayland display ") + wayland +
           " does not accept connections";
  if (why.empty()) why = "no display is named for the toolkit platform " + platform;
  return {why, ""};
}

}  // namespace orvane::platform
#endif
