#pragma once

namespace orvane::platform {
// While alive, asks the system not to sleep (the display may still turn off). Windows only;
// elsewhere, and when the call fails, it does nothing.
class KeepAwake {
 public:
  KeepAwake();
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
};
}  // namespace orvane::platform
