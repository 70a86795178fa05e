/*
 * Converts between Unix times and their UTC or local text, and reads the wall and monotonic
 * clocks. Formatting goes from a time_t through a broken-down std::tm to strftime, with the
 * platform differences kept in a few #ifdef branches. The functions hold no state of their own;
 * local results follow the process's time zone.
 */
#include "base/time.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace orvane {

bool local_tm(std::time_t t, std::tm& out) {
#ifdef _WIN32
  return ::localtime_s(&out, &t) == 0;
#else
  return ::localtime_r(&t, &out) != nullptr;
#endif
}

bool utc_tm(std::time_t t, std::tm& out) {
#ifdef _WIN32
  return ::gmtime_s(&out, &t) == 0;
#else
  return ::gmtime_r(&t, &out) != nullptr;
#endif
}

static std::string fmt(const std::tm& tm, const char* f) {
  // Formats must fit in 64 bytes with the terminator, or strftime leaves the contents unspecified.
  char buf[64];
  std::strftime(buf, sizeof buf, f, &tm);
  return buf;
}

std::string utc_sql(std::time_t t) {
  std::tm tm{};
  utc_tm(t, tm);
  return fmt(tm, "%Y-%m-%d %H:%M:%S");
}

std::string utc_sql_now() {
  return utc_sql(std::time(nullptr));
}

std::string local_iso(std::time_t t) {
  std::tm tm{};
  local_tm(t, tm);
  std::string base = fmt(tm, "%Y-%m-%dT%H:%M:%S");
#ifdef _WIN32
  // No tm_gmtoff here: the offset is the local wall clock read back as if it were UTC.
  std::tm wall = tm;
  long off = static_cast<long>(::_mkgmtime(&wall) - t);
#else
  long off = tm.tm_gmtoff;
#endif
  // The sign is taken before labs: -12600 seconds gives '-', then 3 hours and 30 minutes,
  // "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return base + buf;
}

std::string local_iso_now() {
  return local_iso(std::time(nullptr));
}

std::string utc_iso(std::time_t t) {
  std::tm tm{};
  utc_tm(t, tm);
  return fmt(tm, "%Y-%m-%dT%H:%M:%S") + "+00:00";
}

std::string utc_iso_now() {
  return utc_iso(std::time(nullptr));
}

std::optional<std::string> naive_local_iso(double unix_seconds) {
  // Checked before the cast, which is undefined for NaN or values outside time_t.
  if (!std::isfinite(unix_seconds) || unix_seconds < -62135596800.0 ||
      unix_seconds > 253402300799.0)
    return std::nullopt;
  // floor keeps times before 1970 in the right second: -0.5 becomes -1, not 0.
  std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm tm{};
  if (!local_tm(t, tm)) return std::nullopt;
  // The local offset can push a time near the limits into year 0 or 10000.
  if (tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) return std::nullopt;
  return fmt(tm, "%Y-%m-%dT%H:%M:%S");
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::time_t> parse_utc_sql(const std::string& text) {
  std::tm tm{};
  int y, mo, d, h = 0, mi = 0, s = 0;
  char sep = 0;
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s);
  // A date alone is enough; time fields not read stay 0, meaning midnight.
  if (n < 3) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
#ifdef _WIN32
  return ::_mkgmtime(&tm);
#else
  return timegm(&tm);
#endif
}

}  // namespace orvane
