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
// The phase while another program holds the archive's lock (which of its jobs is not known;
// an import is the usual one).
inline constexpr const char* ARCHIVE_ELSEWHERE_PHASE = "importing";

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
  // The viewing-copy pass, which ends early between items once `cancel` answers true; its
  // failures are only logged.
  std::function<void(db::Database&, const std::function<bool()>& cancel)> viewing_copies;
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

// One tick at monotonic time `now`; failures escape. Once the loop is stopping, the tick
// starts no further step.
void tick(db::Database& db, double now);
// One tick as the loop runs it: a failure becomes the phase "error" with "{kind}: {text}".
void run_tick(db::Database& db, double now);
// Starts the loop thread; later calls do nothing while it runs.
void start(std::shared_ptr<db::Database> db);
// Ends the loop at agent shutdown: no tick or step starts after this call, a viewing-copy pass
// ends after its current item, and the call waits up to `wait_s` for the thread to leave.
// Answers whether it has (also when no loop was running).
bool stop(double wait_s);
// Whether a loop thread is alive.
bool loop_running();

// The download housekeeping gets: renews the stored sign-in before each call. Empty when this
// PC is not signed in.
CloudFetch housekeeping_download();

// SyncStatus at monotonic time `now`.
ojson sync_status(db::Database& db, double now);

// Tests: a fresh state (also forgets a pending change, a check request and a stop of an ended
// loop) and a shorter pause between ticks.
void reset_sync_for_tests();
void set_tick_interval_for_tests(double seconds);

}  // namespace orvane::cloud
