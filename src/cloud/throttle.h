#pragma once
// Upload link sharing: while a person uses the web app (whose pages travel up the same home link
// through the tunnel), every upload body is paced to SHARED_RATE.
#include <cstdint>
#include <functional>
#include <optional>

namespace orvane::cloud {

inline constexpr double SHARED_RATE = 262144.0;  // bytes per second
inline constexpr double LONGEST_PAUSE_S = 2.0;

// One per request body; `after(n)` is called after each block of n bytes is read.
class Throttle {
 public:
  struct Clock {
    std::function<double()> now;        // monotonic seconds
    std::function<void(double)> sleep;  // seconds
    std::function<bool()> in_use;       // the web app counts as in use
  };
  Throttle();
  explicit Throttle(Clock clock);
  void after(int64_t n);

 private:
  Clock clock_;
  std::optional<double> start_;
  int64_t sent_ = 0;
};

// Pauses taken by every Throttle of the process so far, for tests and status.
struct ThrottleCounts {
  int64_t pauses = 0;
  int64_t paced_bytes = 0;
};
ThrottleCounts throttle_counts();
// Tests pace at a quicker rate so a paced upload of a few hundred KiB stays short.
void set_shared_rate_for_tests(std::optional<double> bytes_per_second);

}  // namespace orvane::cloud
