/*
 * Runs the automatic backup's decision loop and builds the status shown for it. A detached thread
 * calls run_tick again and again; tick passes a fixed row of gates (busy jobs, quiet period, due
 * check, archive lock, housekeeping, sign-in) and leaves at the first that stops it, with the
 * reason kept as g_state.phase. Only a tick that gets through them all reaches start_push, and
 * plan_retry reads that job's outcome on later ticks. g_mutex guards the state and hooks,
 * g_loop_mutex the thread's controls, and g_stop is atomic so that long steps can poll it.
 * sync_status merges the stored phase with live facts, because the phase can be one tick old.
 */
#include "cloud/cloud_sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/log.h"
#include "base/time.h"
#include "cloud/activity.h"
#include "cloud/auth.h"
#include "cloud/derived.h"
#include "cloud/gateway.h"
#include "cloud/push_job.h"
#include "cloud/restore.h"
#include "cloud/sync_state.h"
#include "cloud/sync_texts.h"
#include "cloud/uplink.h"
#include "platform/child_process.h"
#include "platform/job_lock.h"
#include "platform/power.h"

namespace orvane::cloud {

namespace {

// Held only for single reads and writes, never across a step of the tick.
std::mutex g_mutex;
SyncState g_state;
SyncHooks g_hooks;

// The mutex is not recursive, so `f` must not call set_phase, hooks, sync_state or with_state
// again. The result comes back by value; no reference to the state leaves the lock.
template <class F>
auto with_state(F&& f) {
  std::lock_guard lock(g_mutex);
  return f(g_state);
}

void set_phase(const std::string& phase) {
  with_state([&](SyncState& s) { s.phase = phase; });
}

// Hands out a copy, so a hook can run for minutes without holding the lock that sync_status needs.
SyncHooks hooks() {
  std::lock_guard lock(g_mutex);
  return g_hooks;
}

// An unreadable credentials file counts as none: this PC has to sign in again either way.
std::optional<Credentials> stored_credentials(bool quiet = false) {
  try {
    return load_credentials();
  } catch (const std::exception& e) {
    if (!quiet) log("sync", "credentials file unreadable: " + describe_exception(e));
    return std::nullopt;
  }
}

bool has_media(db::Database& db) {
  return db.fetchone("SELECT 1 FROM media LIMIT 1").has_value();
}

// Asks for originals, then derived objects, then stale uploads, and stops at the first that has
// work.
bool anything_pending(db::Database& db) {
  if (pending_uploads(db).files > 0) return true;
  if (!derived_pending(db, eligible_library_ids(db)).empty()) return true;
  return has_stale_uploads(db);
}

// The wait grows with the count and then stays at the last rung: 0 gives 120 s, 1 gives 300 s, 4
// and above give 3600 s.
double retry_delay(int64_t n) {
  return RETRY_S[std::min<int64_t>(n, std::size(RETRY_S) - 1)];
}

// Follows the push job's last run onto the retry ladder; true when a retry is due at `now`.
bool plan_retry(double now) {
  auto job = push_job().snapshot();
  bool failed = job.status == "error" || (job.status == "done" && job.failed_files > 0);
  return with_state([&](SyncState& s) {
    // A retry that start_push set after a sign-in failure has no retry_for, so a job that did not
    // fail leaves it standing.
    if (!failed) {
      if (s.retry_for) {
        s.retry_at.reset();
        s.retry_for.reset();
      }
      if (job.status == "done") s.retry_n = 0;
    } else if (s.retry_for != job.started_at) {
      // The start time identifies the run. The loop sees the same failed run on every tick, yet it
      // climbs one rung only: the first failure waits 120 s, a second failed run 300 s.
      s.retry_for = job.started_at;
      s.retry_at = now + retry_delay(s.retry_n);
      s.retry_n += 1;
    }
    return s.retry_at && now >= *s.retry_at;
  });
}

// A long push would keep moved and deleted photos out of the web viewer for hours; the index
// goes out once per batch of changes, after the same quiet period as a push.
void refresh_during_push(db::Database& db, double now) {
  auto dirty = dirty_at();
  if (!dirty || now - *dirty < QUIET_S) return;
  // The time of the change stands for the batch and is claimed before the work starts, so a
  // refresh that fails is not tried again every tick. A newer change has another time and gets its
  // own refresh.
  bool due = with_state([&](SyncState& s) {
    if (s.shares_for == *dirty) return false;
    s.shares_for = *dirty;
    return true;
  });
  if (!due) return;
  try {
    auto creds = load_credentials();
    if (!creds) return;
    refresh_if_needed(*creds);
    mid_run_refresh(*creds, db, push_job());
  } catch (const std::exception& e) {
    log("sync", "refresh during backup: " + describe_exception(e));
  }
}

void start_push(db::Database& db, double now) {
  try {
    start_push_job(db);
    with_state([](SyncState& s) {
      s.phase = "syncing";
      s.last_error.reset();
    });
  } catch (const SignInExpired& e) {
    // No retry time is set, since waiting does not bring a sign-in back. While the phase is
    // "signed_out", tick makes a check due as soon as stored credentials can be read.
    with_state([&](SyncState& s) {
      s.phase = "signed_out";
      s.last_error = e.what();
    });
  } catch (const TessalyAuthError& e) {
    // The retry time is set here directly, not through plan_retry, and retry_for stays as it was.
    with_state([&](SyncState& s) {
      s.retry_at = now + retry_delay(s.retry_n);
      s.retry_n += 1;
      s.phase = "retrying";
      s.last_error = e.what();
    });
  } catch (const PushRefused& e) {
    // A push or a restore started by hand while this check was preparing has the cloud copy
    // now; that is no failure of the backup.
    std::string busy = push_job().running() ? "syncing" : restore_is_running() ? "restoring" : "";
    with_state([&](SyncState& s) {
      if (!busy.empty()) {
        s.phase = busy;
        return;
      }
      s.phase = "error";
      s.last_error = describe_exception(e);
    });
  } catch (const std::exception& e) {
    with_state([&](SyncState& s) {
      s.phase = "error";
      s.last_error = describe_exception(e);
    });
  }
}

// The loop thread's controls; tests shorten the pause.
std::mutex g_loop_mutex;
std::condition_variable g_loop_cv;
// True from start until the thread has left its loop, which can be well after g_stop was set.
bool g_loop_running = false;
double g_tick_interval = TICK_S;
// Read between the steps of a tick and by the viewing-copy pass between items.
std::atomic<bool> g_stop{false};

bool stopping() {
  return g_stop.load();
}

void loop(std::shared_ptr<db::Database> db) {
  platform::set_current_thread_name(SYNC_THREAD_NAME);
  std::unique_lock lock(g_loop_mutex);
  while (!stopping()) {
    // Unlocked during the tick, so start, stop and loop_running do not wait for a long step. The
    // pause counts from the end of a tick, not from its start.
    lock.unlock();
    run_tick(*db, monotonic_seconds());
    lock.lock();
    g_loop_cv.wait_for(lock, std::chrono::duration<double>(g_tick_interval), stopping);
  }
  g_loop_running = false;
  g_loop_cv.notify_all();
}

}  // namespace

void set_sync_hooks(SyncHooks h) {
  std::lock_guard lock(g_mutex);
  g_hooks = std::move(h);
}

SyncHooks sync_hooks() {
  return hooks();
}

SyncState sync_state() {
  return with_state([](SyncState& s) { return s; });
}

void tick(db::Database& db, double now) {
  // Forgetting the last check makes one due below; a busy job or the quiet period can still hold
  // it back.
  if (take_check_request()) with_state([](SyncState& s) { s.last_check.reset(); });
  auto h = hooks();

  // Busy: another job owns the archive or the cloud copy for now.
  std::string busy;
  if (push_job().running())
    busy = "syncing";
  else if (restore_is_running())
    busy = "restoring";
  else if (h.import_running && h.import_running())
    busy = "importing";
  else if (h.reorganize_running && h.reorganize_running())
    busy = "reorganizing";
  if (!busy.empty()) {
    set_phase(busy);
    if (busy == "syncing") refresh_during_push(db, now);
    return;
  }

  // With a change at 1000 s, ticks before 1180 s only wait, and a further change starts the 180 s
  // afresh.
  auto dirty = dirty_at();
  if (dirty && now - *dirty < QUIET_S) {
    set_phase("waiting");
    return;
  }
  bool quiet_over = dirty.has_value();
  bool check_due =
      with_state([&](SyncState& s) { return !s.last_check || now - *s.last_check >= PERIODIC_S; });
  if (plan_retry(now)) {
    // Cleared so that the retry fires once. retry_for stays, which keeps plan_retry from
    // scheduling the same failed run again.
    with_state([](SyncState& s) { s.retry_at.reset(); });
    check_due = true;
  }
  // Notices a new sign-in at the next tick instead of after PERIODIC_S. The quiet form keeps an
  // unreadable file from being logged every tick.
  if (sync_state().phase == "signed_out" && stored_credentials(true)) check_due = true;

  if (!quiet_over && !check_due) {
    // With nothing due, phases that describe passing work settle to "up_to_date", unless a retry
    // is waiting. Lasting ones such as "error", "signed_out" or "off" stand until the next check.
    with_state([](SyncState& s) {
      static const char* const settle[] = {"waiting",   "starting",     "preparing", "syncing",
                                           "importing", "reorganizing", "restoring", "retrying"};
      if (s.retry_at) {
        s.phase = "retrying";
        return;
      }
      for (const char* p : settle)
        if (s.phase == p) s.phase = "up_to_date";
    });
    return;
  }

  if (stopping()) return;
  // Another program (the console's import or reorganize, a restore elsewhere) may be moving this
  // archive's files: the check waits for it, and while the viewing copies and housekeeping move
  // files, the archive's lock keeps such programs out. The check is not counted as done.
  std::optional<platform::JobLock> archive_lock;
  if (!db.db_path().empty()) {
    archive_lock =
        platform::JobLock::try_acquire_briefly(db.db_path().parent_path() / RESTORE_LOCK_FILE);
    if (!archive_lock) return set_phase(ARCHIVE_ELSEWHERE_PHASE);
  }
  // Noted before the work, so a step that throws further down does not by itself make the check
  // due again on the next tick.
  with_state([&](SyncState& s) {
    s.last_check = now;
    s.phase = "preparing";
  });
  // Comes before the passes below: cleared after them, the mark of a change made meanwhile could
  // be lost.
  clear_dirty_if(dirty);

  if (h.viewing_copies) {
    try {
      platform::awake([&] { h.viewing_copies(db, stopping); })();
    } catch (const std::exception& e) {
      log("playable", describe_exception(e));
    }
  }
  // A check cut short by the shutdown is done again at the next start.
  if (stopping()) return;

  bool enabled = is_enabled(db);
  FolderCheck folder;
  // Housekeeping runs even with the backup off, but then gets an empty download and cannot fetch
  // from the cloud.
  if (h.housekeeping) folder = h.housekeeping(db, enabled ? housekeeping_download() : CloudFetch{});
  archive_lock.reset();
  with_state([&](SyncState& s) {
    s.folder_state = folder.state;
    s.unavailable_libraries = folder.unavailable_libraries;
  });
  if (folder.state == "folder_unavailable") return set_phase("folder_unavailable");

  if (!enabled) return set_phase("off");
  if (!stored_credentials()) return set_phase("signed_out");
  if (!has_media(db)) return set_phase("empty");
  // After a change the pending count is not asked: a move may leave nothing to upload while the
  // cloud's index is out of date all the same.
  if (!quiet_over && !folder.changed && !anything_pending(db)) return set_phase("up_to_date");
  if (stopping()) return;
  start_push(db, now);
}

void run_tick(db::Database& db, double now) {
  try {
    tick(db, now);
  } catch (const std::exception& e) {
    with_state([&](SyncState& s) {
      s.phase = "error";
      s.last_error = describe_exception(e);
    });
    log("sync", "tick failed: " + describe_exception(e));
  }
}

void start(std::shared_ptr<db::Database> db) {
  std::lock_guard lock(g_loop_mutex);
  if (g_loop_running) return;
  g_stop.store(false);
  g_loop_running = true;
  // The thread is never joined; its shared pointer keeps the database alive for as long as the
  // loop runs.
  std::thread(loop, std::move(db)).detach();
}

bool stop(double wait_s) {
  std::unique_lock lock(g_loop_mutex);
  // Set under the lock, so the loop cannot miss the wake-up between testing stopping and going to
  // sleep.
  g_stop.store(true);
  g_loop_cv.notify_all();
  bool ended = g_loop_cv.wait_for(lock, std::chrono::duration<double>(wait_s),
                                  [] { return !g_loop_running; });
  if (!ended) log("sync", "the backup loop is still in a step; the agent ends without waiting");
  return ended;
}

bool loop_running() {
  std::lock_guard lock(g_loop_mutex);
  return g_loop_running;
}

CloudFetch housekeeping_download() {
  auto stored = stored_credentials();
  if (!stored) return {};
  // One sign-in for the whole pass, renewed in place before each call.
  auto creds = std::make_shared<Credentials>(std::move(*stored));
  // Copies of the returned function share one sign-in; the lock keeps two downloads from renewing
  // it at once.
  auto guard = std::make_shared<std::mutex>();
  return [creds, guard](const std::string& key, const std::filesystem::path& destination) {
    std::lock_guard lock(*guard);
    refresh_if_needed(*creds);
    return get_file(*creds, key, destination).md5;
  };
}

namespace {

// The later of the last clean push and the newest upload, each in its own form.
ojson last_synced_at(db::Database& db) {
  std::optional<std::string> clean = db::config_get(db, LAST_SYNC_KEY);
  if (clean && clean->empty()) clean.reset();
  std::optional<std::string> uploaded;
  if (auto row = db.fetchone("SELECT MAX(uploaded_at) AS at FROM cloud_uploads"))
    if (auto at = row->get("at").opt_text(); at && at->size() >= 19) {
      // The length test makes position 10, between date and time, valid. Cut to whole seconds and
      // marked as UTC, the text can be compared with the other time.
      std::string t = *at;
      t[10] = 'T';
      uploaded = t.substr(0, 19) + "+00:00";
    }
  if (!clean && !uploaded) return nullptr;
  if (!clean) return *uploaded;
  if (!uploaded) return *clean;
  auto a = parse_iso_time(*clean);
  auto b = parse_iso_time(*uploaded);
  // A time that cannot be parsed loses to the other one, and a tie goes to the clean push.
  if (!a) return *uploaded;
  if (!b) return *clean;
  return *b > *a ? *uploaded : *clean;
}

template <class T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace

ojson sync_status(db::Database& db, double now) {
  auto s = sync_state();
  auto job = push_job().snapshot();
  bool enabled = is_enabled(db);
  bool signed_in = stored_credentials(true).has_value();
  // A running push, a switched-off backup and a missing sign-in show at once, without waiting for
  // the next tick to update the phase.
  std::string state = job.running() ? "syncing" : s.phase;
  if (state != "syncing" && state != "folder_unavailable") {
    if (!enabled)
      state = "off";
    else if (!signed_in)
      state = "signed_out";
  }
  // Failure counts are reported for an ended run only; during a push they read 0.
  bool ended = job.status == "done" || job.status == "error";
  ojson progress_now = nullptr;
  if (state != "off" && state != "empty" && state != "folder_unavailable")
    progress_now = progress(db, now);
  auto pending = pending_uploads(db);

  std::optional<std::string> last_error = s.last_error;
  if (!last_error && job.status == "error") last_error = job.message;

  SummaryFacts f;
  f.state = state;
  f.folder_state = s.folder_state;
  f.unavailable_libraries = s.unavailable_libraries;
  if (auto expired = signin_expired_info())
    f.signin_expired_at = (*expired)["at"].get<std::string>();
  f.progress = progress_now;
  // Can be zero or negative between the due moment and the tick that acts on it.
  if (s.retry_at) f.retry_in_s = *s.retry_at - now;
  f.offline = run_was_offline(job) || (s.last_error && has_offline_marker(*s.last_error));
  f.last_error = last_error;
  f.pending_files = pending.files;
  f.pending_bytes = pending.bytes;
  f.quota_full = job.quota_full;
  f.quota_bytes = job.quota_bytes;
  f.failed_files = ended ? job.failed_files : 0;
  auto summary = summarize(f);

  ojson out = ojson::object();
  out["enabled"] = enabled;
  out["state"] = state;
  out["last_synced_at"] = last_synced_at(db);
  out["last_error"] = or_null(last_error);
  out["last_push_failed_files"] = ended ? job.failed_files : 0;
  out["last_push_missing_files"] = ended ? job.missing_local_files : 0;
  out["summary"] = summary.text;
  out["needs_attention"] = summary.needs_attention;
  out["progress"] = progress_now;
  out["progress_text"] = progress_text(progress_now, in_use());
  out["current_text"] = current_text(progress_now);
  return out;
}

void reset_sync_for_tests() {
  with_state([](SyncState& s) { s = SyncState{}; });
  clear_dirty();
  take_check_request();
  // With a loop still alive the stop flag must stay, or a loop that was told to end would carry
  // on.
  if (!loop_running()) g_stop.store(false);
}

void set_tick_interval_for_tests(double seconds) {
  std::lock_guard lock(g_loop_mutex);
  g_tick_interval = seconds;
  g_loop_cv.notify_all();
}

}  // namespace orvane::cloud
