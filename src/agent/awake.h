#pragma once
#include <utility>

#include "platform/power.h"

namespace orvane::agent {
// Wraps a long job so the PC does not go to sleep while it runs; the request is bound to the
// running thread and cleared however the job ends.
template <typename F>
auto awake(F job) {
  return [job = std::move(job)](auto&&... args) -> decltype(auto) {
    platform::KeepAwake guard;
    return job(std::forward<decltype(args)>(args)...);
  };
}
}  // namespace orvane::agent
