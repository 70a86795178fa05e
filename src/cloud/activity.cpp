#include "cloud/activity.h"

#include <atomic>
#include <cmath>

#include "base/time.h"

namespace orvane::cloud {

static std::atomic<double> g_last_use{std::nan("")};

void note_use() {
  g_last_use.store(monotonic_seconds());
}

void note_use_at(double monotonic_s) {
  g_last_use.store(monotonic_s);
}

bool in_use() {
  double last = g_last_use.load();
  return !std::isnan(last) && monotonic_seconds() - last < IN_USE_S;
}

}  // namespace orvane::cloud
