/*
 * Paces an upload by sleeping between blocks while the web app is in use. A Throttle compares the
 * bytes sent since that period of use began with what the rate allows and sleeps off the lead. The
 * counters and the test rate are atomics shared by every Throttle.
 */
#include "cloud/throttle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/time.h"
#include "cloud/activity.h"

namespace orvane::cloud {

namespace {
std::atomic<int64_t> g_pauses{0};
std::atomic<int64_t> g_paced_bytes{0};
std::atomic<double> g_rate_override{0.0};

Throttle::Clock real_clock() {
  return {[] { return monotonic_seconds(); },
          [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); },
          [] { return in_use(); }};
}
}  // namespace

Throttle::Throttle() : clock_(real_clock()) {}
Throttle::Throttle(Clock clock) : clock_(std::move(clock)) {}

void Throttle::after(int64_t n) {
  if (!clock_.in_use()) {
    // Full speed; a later period of use starts a new count.
    start_.reset();
    return;
  }
  double now = clock_.now();
  if (!start_) {
    start_ = now;
    sent_ = 0;
  }
  sent_ += n;
  g_paced_bytes += n;
  double rate = g_rate_override.load() > 0 ? g_rate_override.load() : SHARED_RATE;
  // After 1,048,576 bytes in 1 s, the rate of 262,144 asks for 4 s, so the lead is 3 s. The pause
  // is capped at 2 s, and the remaining second still counts at the next call.
  double ahead = static_cast<double>(sent_) / rate - (now - *start_);
  if (ahead > 0) {
    ++g_pauses;
    clock_.sleep(std::min(ahead, LONGEST_PAUSE_S));
  }
}

ThrottleCounts throttle_counts() {
  return {g_pauses.load(), g_paced_bytes.load()};
}

void set_shared_rate_for_tests(std::optional<double> bytes_per_second) {
  g_rate_override = bytes_per_second.value_or(0.0);
}

}  // namespace orvane::cloud
