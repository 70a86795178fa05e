/*
 * Keeps the sync loop's signals: an in-memory time of the last archive change, a one-shot check
 * request, and two settings in the database. A pass reads the mark, works, then hands the value it
 * read to clear_dirty_if, so changes made meanwhile survive.
 */
#include "cloud/sync_state.h"

#include <atomic>
#include <cmath>

#include "base/time.h"

namespace orvane::cloud {

// NaN stands for "never"; a single atomic store keeps request handlers lock-free.
static std::atomic<double> g_dirty_at{std::nan("")};

void mark_dirty(std::string_view path) {
  mark_dirty(path, monotonic_seconds());
}

void mark_dirty(std::string_view path, double now) {
  for (const char* prefix : NOT_ARCHIVE_CHANGES)
    if (path.starts_with(prefix)) return;
  g_dirty_at.store(now);
}

std::optional<double> dirty_at() {
  double v = g_dirty_at.load();
  if (std::isnan(v)) return std::nullopt;
  return v;
}

void clear_dirty() {
  g_dirty_at.store(std::nan(""));
}

void clear_dirty_if(std::optional<double> seen) {
  if (!seen) return;
  double expected = *seen;
  // A mark read as 10.0 that has since moved to 12.5 no longer equals `expected`, so the exchange
  // fails and 12.5 stays.
  g_dirty_at.compare_exchange_strong(expected, std::nan(""));
}

static std::atomic<bool> g_check_requested{false};

void request_check() {
  g_check_requested.store(true);
}

bool take_check_request() {
  // Reading and resetting are one atomic step; several requests made before it collapse into one.
  return g_check_requested.exchange(false);
}

bool is_enabled(db::Database& db) {
  return db::config_get(db, ENABLED_KEY).value_or("1") != "0";
}

void set_enabled(db::Database& db, bool on) {
  db::config_set(db, ENABLED_KEY, on ? "1" : "0");
}

void record_synced(db::Database& db) {
  db::config_set(db, LAST_SYNC_KEY, utc_iso_now());
}

}  // namespace orvane::cloud
