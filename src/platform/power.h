#pragma once
#include <utility>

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

// Wraps a long job so the PC does not go to sleep while it runs; the request is bound to the
// running thread and cleared however the job ends.
template <typename F>
auto awake(F job) {
  return [job = std::move(job)](auto&&... args) -> decltype(auto) {
    KeepAwake guard;
    return job(std::forward<decltype(args)>(args)...);
  };
}
}  // namespace orvane::platform
