#pragma once
// The automatic backup: a loop that, every TICK_S, decides whether the archive should be pushed
// now (after QUIET_S of quiet following a change, every PERIODIC_S, or on the retry ladder after
// a failed run), runs the viewing-copy pass and housekeeping before each check, and holds back
// while a push, restore, import or reorganize runs. It also answers the one backup status the
// status window and the web app show.
//
// The viewing-copy pass, housekeeping and the import and reorganize jobs live above the cloud
// client; the application installs them here as SyncHooks at start-up.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "db/database.h"

namespace orvane::cloud {

inline constexpr double QUIET_S = 180.0;
inline constexpr double PERIODIC_S = 21600.0;
inline constexpr double TICK_S = 20.0;
inline constexpr double RETRY_S[] = {120.0, 300.0, 600.0, 1800.0, 3600.0};
inline constexpr const char* SYNC_THREAD_NAME = "orvane-cloud-sync";
inline constexpr int64_t ACTIVITY_DEFAULT_LIMIT = 200;
inline constexpr int64_t ACTIVITY_MAX_LIMIT = 1000;

// Writes the cloud object at `cloud_key` to `destination` and returns the MD5 hex of what it
// wrote; throws NotInCloud when the object is absent, anything else when it cannot fetch now.
using CloudFetch = std::function<std::string(const std::string& cloud_key,
                                             const std::filesystem::path& destination)>;

// What the loop keeps of a housekeeping pass.
struct FolderCheck {
  std::string state = "ok";  // "ok", "suspicious", "folder_unavailable"
  std::vector<std::string> unavailable_libraries;
  bool changed = false;  // something was reconnected, fetched again or set aside
};

struct SyncHooks {
  // The viewing-copy pass; its failures are only logged.
  std::function<void(db::Database&)> viewing_copies;
  // Housekeeping, with the cloud download when there is one (empty: none).
  std::function<FolderCheck(db::Database&, const CloudFetch&)> housekeeping;
  std::function<bool()> import_running;
  std::function<bool()> reorganize_running;
};
void set_sync_hooks(SyncHooks hooks);
SyncHooks sync_hooks();

// The loop's memory, one per process. Times are monotonic seconds.
struct SyncState {
  std::optional<double> last_check;
  std::string phase = "starting";
  std::optional<std::string> last_error;
  std::string folder_state = "ok";
  std::vector<std::string> unavailable_libraries;
  std::optional<double> retry_at;
  int64_t retry_n = 0;
  std::optional<std::string> retry_for;
  std::optional<double> shares_for;
};
SyncState sync_state();

// One tick at monotonic time `now`; failures escape.
void tick(db::Database& db, double now);
// One tick as the loop runs it: a failure becomes the phase "error" with "{kind}: {text}".
void run_tick(db::Database& db, double now);
// Starts the loop thread; later calls do nothing.
void start(std::shared_ptr<db::Database> db);

// The download housekeeping gets: renews the stored sign-in before each call. Empty when this
// PC is not signed in.
CloudFetch housekeeping_download();

// SyncStatus at monotonic time `now`.
ojson sync_status(db::Database& db, double now);
// Newest housekeeping log entries first: {at, action, filename, detail}; `limit` is clamped to
// 1..ACTIVITY_MAX_LIMIT.
ojson sync_activity(db::Database& db, int64_t limit);

// Tests: a fresh state (also forgets a pending change and check request), a shorter pause
// between ticks, and a stop of the loop thread (which production never stops).
void reset_sync_for_tests();
void set_tick_interval_for_tests(double seconds);
void stop_loop_for_tests();

}  // namespace orvane::cloud
