// The automatic backup loop, driven tick by tick on a clock of the test's own,
// against the real archive, the real push and the gateway stand-in; and once as
// the real loop thread.
#include "cloud/cloud_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/run.h"
#include "api/window_hooks.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/gateway.h"
#include "cloud/http_client.h"
#include "cloud/push_job.h"
#include "cloud/restore.h"
#include "cloud/sync_state.h"
#include "cloud/uplink.h"
#include "maintenance/sync_hooks.h"
#include "platform/job_lock.h"
#include "support/app_fixture.h"
#include "support/import_fixtures.h"
#include "support/lock_holder.h"
#include "support/playable_fixtures.h"
#include "support/standins.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using cloud::push_job;
using cloud::sync_state;
using cloud::tick;

const std::string TOKEN = "gw-sync-token-5b1e";

// A fresh archive served by the real application, a gateway stand-in with room
// to spare, and this PC's sign-in for it (when signed in).
struct SyncWorld {
  TempHome home;
  TempDir gw_root{"orvane-sync-gw"};
  Standin gw{"gateway", {"--root", gw_root.path().string(), "--token", TOKEN}};
  AppFixture app;
  // Zero point for the times tests pass to tick_at(). It is read from the real monotonic clock,
  // the scale the change marks use too, so marks and ticks can be compared while a test jumps
  // minutes ahead without waiting.
  double t0 = monotonic_seconds();
  int variant = 0;

  // The loop's state, the push job and the restore flag belong to the process, not to this object,
  // so what an earlier test left in them is cleared first. The quota of 1 << 34 bytes is 16 GiB,
  // far more than the test pictures need.
  SyncWorld() {
    cloud::reset_sync_for_tests();
    push_job().clear_for_tests();
    cloud::set_restore_running(false);
    gw.config({{"quota_bytes", 1LL << 34}});
  }
  ~SyncWorld() {
    // A loop a failed test left running must not outlive its archive.
    cloud::stop(30);
    cloud::wait_for_push();
    cloud::set_timeout_override(std::nullopt);
    cloud::reset_sync_for_tests();
    maintenance::install_sync_hooks();
  }
  db::Database& db() { return app.db(); }

  void sign_in() {
    cloud::Credentials c;
    c.gateway_url = gw.url() + "/";
    c.identity_url = "http://127.0.0.1:9";
    c.access_token = TOKEN;
    c.expires_at = static_cast<int64_t>(unix_now()) + 3600;
    c.sub = "user-1";
    cloud::save_credentials(c);
  }

  int64_t library_id(const std::string& slug) {
    return db().fetchone("SELECT id FROM libraries WHERE slug = ?", {slug})->get("id").as_int();
  }

  // A file in the Personal library with its row; answers the row id.
  int64_t add(const std::string& rel, const std::string& content,
              const std::string& media_type = "photo") {
    // The file is written first, then its row, whose hash is the MD5 of the same bytes. Both path
    // columns hold the path relative to the library folder, not to the archive. Equal content
    // would give two rows the same hash.
    fs::path file = app.master() / "Personal" / rel;
    write_bytes(file, content);
    db().execute(
        "INSERT INTO media (hash, path, rel_path, filename, media_type, library_id, file_size, "
        "taken_at) VALUES (?, ?, ?, ?, ?, ?, ?, '2020-05-01T12:00:00')",
        {md5_hex(content), rel, rel, file.filename().string(), media_type, library_id("personal"),
         static_cast<int64_t>(content.size())});
    // The id is the last one inserted on this connection, so no other insert may come between the
    // two statements.
    return db().fetchone("SELECT last_insert_rowid() AS id")->get("id").as_int();
  }
  int64_t add_photo() {
    // The counter changes both the name and the picture, so each photo is a file of its own. Names
    // follow the order of the calls: the first is p1.jpg, the second p2.jpg, and tests look for
    // the uploaded objects under those names.
    ++variant;
    return add("Photos/2020/p" + std::to_string(variant) + ".jpg", dated_jpeg(2020, 5, 1, variant));
  }

  // One tick `dt` seconds after the start; answers whether it started a push.
  bool tick_at(double dt) {
    // Compares the job before and after the tick. A push that was already running gives false, so
    // a test can tick through a slow upload without counting the same push twice.
    bool was_running = push_job().running();
    tick(db(), t0 + dt);
    return !was_running && push_job().running();
  }
  // Runs are told apart by their start time, which has whole seconds: a retry that follows its
  // failed run within the same second would look like that run.
  void next_second() {
    // Waits for the text of the time to change, which takes a second at most.
    auto now = utc_iso_now();
    while (utc_iso_now() == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A tick that starts a push, waited for to its end.
  void push_at(double dt) {
    // A failed ASSERT leaves this helper but not the test that called it, so the caller's later
    // checks still run and may fail as a consequence; the phase and last error printed here tell
    // the cause.
    ASSERT_TRUE(tick_at(dt)) << "phase " << sync_state().phase << ", "
                             << sync_state().last_error.value_or("");
    cloud::wait_for_push();
  }
  std::vector<json> puts_to(const std::string& key_suffix) {
    std::vector<json> out;
    for (const auto& r : gw.requests()) {
      std::string path = r["path"].get<std::string>();
      // The length is tested first because the subtraction is unsigned and would wrap for a path
      // shorter than the suffix. Matching only the end lets callers leave out the account part of
      // the key.
      if (r["method"] == "PUT" && path.size() >= key_suffix.size() &&
          path.compare(path.size() - key_suffix.size(), key_suffix.size(), key_suffix) == 0)
        out.push_back(r);
    }
    return out;
  }
  // An unknown key gives a null value, so callers can ask is_object() to learn whether the upload
  // arrived.
  json object(const std::string& key) {
    auto objs = gw.state()["objects"];
    return objs.contains("account/" + key) ? objs["account/" + key] : json();
  }
};

// Wraps the installed hooks so a test sees what the loop ran, in which order
// and with what.
struct HookLog {
  // One entry per hook call, in the order made. `phases` runs parallel to `calls`, while
  // `with_download` grows only with housekeeping and tells whether a usable download function was
  // handed over.
  std::vector<std::string> calls;
  std::vector<bool> with_download;
  std::vector<std::string> phases;
  bool import_busy = false;
  bool reorganize_busy = false;
  std::function<void(db::Database&)> during_housekeeping;
  // Read before the constructor's body installs the wrappers, so these are the hooks that were
  // there before. Taken any later, the wrappers would call themselves.
  cloud::SyncHooks real = cloud::sync_hooks();

  HookLog() {
    cloud::SyncHooks h;
    h.viewing_copies = [this](db::Database& db, const std::function<bool()>& cancel) {
      calls.push_back("viewing_copies");
      phases.push_back(sync_state().phase);
      real.viewing_copies(db, cancel);
    };
    h.housekeeping = [this](db::Database& db, const cloud::CloudFetch& fetch) {
      calls.push_back("housekeeping");
      with_download.push_back(static_cast<bool>(fetch));
      phases.push_back(sync_state().phase);
      // Runs before the real housekeeping, inside the check, so a test can change things at a
      // moment when the tick has begun but not yet decided about the push.
      if (during_housekeeping) during_housekeeping(db);
      return real.housekeeping(db, fetch);
    };
    // The test's flag is added to the real answer, so a job that really runs still counts when the
    // flag is off.
    h.import_running = [this] { return import_busy || real.import_running(); };
    h.reorganize_running = [this] { return reorganize_busy || real.reorganize_running(); };
    cloud::set_sync_hooks(h);
  }
  // The wrappers hold a pointer to this object, so they must be out of the loop's hands before it
  // goes. For the same reason a log is declared after its SyncWorld and is destroyed before it.
  ~HookLog() { cloud::set_sync_hooks(real); }
};

TEST(CloudSyncMarks, OnlyArchiveChangesMarkTheArchive) {
  cloud::reset_sync_for_tests();
  struct Case {
    const char* path;
    bool marks;
  } cases[] = {
      {"/api/cloud/push", false},    {"/api/cloud/sync/status", false},
      {"/api/pair/mint", false},     {"/api/account/connect", false},
      {"/api/agent/quit", false},    {"/api/identity/device", false},
      {"/oauth/callback", false},    {"/api/duplicates/scan", false},
      {"/api/media/5/rotate", true}, {"/api/libraries", true},
      {"/api/trash/empty", true},
  };
  // Each case starts without a mark; otherwise a path that marks would make the next one seem to
  // do so too.
  for (const auto& c : cases) {
    cloud::clear_dirty();
    cloud::mark_dirty(c.path, 1234.0);
    EXPECT_EQ(cloud::dirty_at().has_value(), c.marks) << c.path;
  }

  // Through the application: a successful change marks, a refused one does not.
  AppFixture app;
  EXPECT_FALSE(cloud::loop_running()) << "an application built for a test runs no backup loop";
  cloud::clear_dirty();
  // The body has no name, so the request is refused and must leave no mark.
  auto refused = app.post("/api/libraries", json::object());
  EXPECT_GE(refused.status, 400);
  EXPECT_FALSE(cloud::dirty_at());
  auto made = app.post("/api/libraries", {{"name", "Holidays"}});
  ASSERT_LT(made.status, 400) << made.raw;
  ASSERT_TRUE(cloud::dirty_at());
  // This mark was set by the application from the real clock, so it is compared with a wide margin
  // instead of a fixed number.
  EXPECT_NEAR(*cloud::dirty_at(), monotonic_seconds(), 30.0);
}

// The tick reads the mark, decides, and clears what it read: a change marked in between stays.
TEST(CloudSyncMarks, ClearingKeepsAChangeMarkedSinceItWasRead) {
  cloud::reset_sync_for_tests();
  cloud::mark_dirty("/api/media/1/rotate", 100.0);
  auto seen = cloud::dirty_at();
  cloud::mark_dirty("/api/media/2/rotate", 150.0);
  // The value read was 100, the mark is now 150. They differ, so nothing is cleared; only the call
  // below that passes the current mark removes it.
  cloud::clear_dirty_if(seen);
  ASSERT_TRUE(cloud::dirty_at());
  EXPECT_EQ(*cloud::dirty_at(), 150.0);
  cloud::clear_dirty_if(std::nullopt);
  EXPECT_TRUE(cloud::dirty_at()) << "nothing read, nothing cleared";
  cloud::clear_dirty_if(cloud::dirty_at());
  EXPECT_FALSE(cloud::dirty_at());
  // Through a tick: a change marked while the check runs waits for its own push.
  SyncWorld w;
  w.sign_in();
  w.add_photo();
  HookLog hooks;
  cloud::mark_dirty("/api/media/1/rotate", w.t0);
  // The tick has already read the mark at t0 when housekeeping runs. This one is newer, so after
  // the push it must still be there, with its own time, to earn a push of its own.
  hooks.during_housekeeping = [&](db::Database&) {
    cloud::mark_dirty("/api/media/3/rotate", w.t0 + cloud::QUIET_S + 5);
  };
  w.push_at(cloud::QUIET_S + 5);
  ASSERT_TRUE(cloud::dirty_at());
  EXPECT_EQ(*cloud::dirty_at(), w.t0 + cloud::QUIET_S + 5);
}

TEST(CloudSync, PushStartsOnceAfterTheQuietPeriodFollowingTheLastOfSeveralEdits) {
  SyncWorld w;
  w.sign_in();
  w.add_photo();
  w.push_at(0);  // the first tick after start checks at once
  EXPECT_EQ(push_job().status(), "done");
  EXPECT_EQ(sync_state().phase, "syncing");
  // The phase moves on only in a tick: it still says "syncing" after the push has ended, until
  // this tick takes note of the result.
  EXPECT_FALSE(w.tick_at(20));
  EXPECT_EQ(sync_state().phase, "up_to_date");

  std::vector<double> starts;
  for (double t = 100; t <= 700; t += 20) {
    // Each mark starts the quiet period of 180 s again. Counting from the first two, a push would
    // be due at 280 or 340; counting from the last, at 220 + 180 = 400, which is the only start
    // expected. The mark is set before the tick, so that same tick already sees it.
    if (t == 100 || t == 160 || t == 220) cloud::mark_dirty("/api/media/1/date", w.t0 + t);
    if (w.tick_at(t)) {
      starts.push_back(t);
      cloud::wait_for_push();
    }
    if (t > 100 && t < 400) {
      EXPECT_EQ(sync_state().phase, "waiting") << t;
    }
  }
  EXPECT_EQ(starts, std::vector<double>{400.0});
  EXPECT_FALSE(cloud::dirty_at());
}

TEST(CloudSync, ChangeDuringAPushRefreshesTheIndexOnceThenPushesAgain) {
  SyncWorld w;
  w.sign_in();
  w.add_photo();
  // The original's upload takes a while: long enough for the ticks below to see
  // the push run.
  w.gw.fault({{"method", "PUT"}, {"path", "/v1/media/personal/*"}, {"delay_ms", 4000}});
  // The upload is held for 4 real seconds, while the ticks below jump minutes on the test's clock,
  // so they all fall within this one push provided they run quickly. The assertion at 190 makes
  // sure of that.
  ASSERT_TRUE(w.tick_at(0));
  cloud::mark_dirty("/api/media/1/date", w.t0 + 10);
  EXPECT_FALSE(w.tick_at(100));
  EXPECT_EQ(sync_state().phase, "syncing");
  EXPECT_TRUE(w.puts_to("/manifest.json").empty()) << "only 90 s since the change";
  // The change was marked at 10, so its quiet period of 180 s ends here. With a push still running
  // no second one can start; the index alone is refreshed, seen as one PUT of the manifest.
  EXPECT_FALSE(w.tick_at(190));
  ASSERT_TRUE(push_job().running()) << "the push ended before the refresh could be seen";
  EXPECT_EQ(w.puts_to("/manifest.json").size(), 1u);
  EXPECT_FALSE(w.tick_at(210));
  EXPECT_FALSE(w.tick_at(230));
  EXPECT_EQ(w.puts_to("/manifest.json").size(), 1u) << "once per batch of changes";
  // The refresh is remembered by the time of the change it covered, so the ticks at 210 and 230,
  // which see the same mark, do not repeat it. Refreshing leaves the mark itself in place.
  EXPECT_EQ(sync_state().shares_for, w.t0 + 10);

  cloud::wait_for_push();
  EXPECT_EQ(push_job().status(), "done");
  EXPECT_TRUE(cloud::dirty_at()) << "the change still waits for its own push";
  // By now 240 s have passed since the change, so no new quiet period is needed and the push
  // starts with the first tick after the running one has ended.
  EXPECT_TRUE(w.tick_at(250)) << "a second push follows the first";
  cloud::wait_for_push();
  EXPECT_FALSE(cloud::dirty_at());
}

TEST(CloudSync, FailedRunsRetryOnTheLadderAndACleanRunResetsIt) {
  SyncWorld w;
  w.sign_in();
  w.add_photo();
  // With "times" at 0 the fault outlasts a single request: it also fails the retry at 140, and
  // goes away only with clear_faults().
  w.gw.fault({{"method", "PUT"},
              {"path", "/v1/media/personal/*"},
              {"status", 400},
              {"body", "{\"error\":\"bad_request\"}"},
              {"times", 0}});
  w.push_at(0);
  ASSERT_GT(push_job().snapshot().failed_files, 0);

  EXPECT_FALSE(w.tick_at(20));
  EXPECT_EQ(sync_state().phase, "retrying");
  // The wait counts from the tick that noticed the failure, not from the start of the push: seen
  // at 20, first step 120 s, so the retry is due at 140. The tick at 139 is still too early.
  EXPECT_EQ(sync_state().retry_at, w.t0 + 20 + 120);
  auto status = cloud::sync_status(w.db(), w.t0 + 20);
  EXPECT_EQ(status["summary"],
            "Backup was interrupted; trying again in 2 min. "
            "1 photo(s) and video(s) still to go.");
  EXPECT_EQ(status["last_push_failed_files"], 1);
  EXPECT_FALSE(w.tick_at(139));
  EXPECT_EQ(sync_state().phase, "retrying");

  w.next_second();
  w.push_at(140);  // first retry: fails again
  EXPECT_FALSE(w.tick_at(160));
  // The second step is 300 s. The failure is noticed at 160, so the next try is due at 460 and the
  // tick at 459 does nothing.
  EXPECT_EQ(sync_state().retry_at, w.t0 + 160 + 300);
  EXPECT_FALSE(w.tick_at(459));

  w.gw.clear_faults();
  w.next_second();
  w.push_at(460);  // second retry goes through
  EXPECT_EQ(push_job().snapshot().failed_files, 0);
  EXPECT_FALSE(w.tick_at(480));
  EXPECT_EQ(sync_state().phase, "up_to_date");
  // A clean run clears both the planned time and the step count; the count is what decides how
  // long the next wait would be.
  EXPECT_FALSE(sync_state().retry_at);
  EXPECT_EQ(sync_state().retry_n, 0);

  // The next failure starts from the bottom of the ladder again.
  w.add_photo();
  w.gw.fault({{"method", "PUT"},
              {"path", "/v1/media/personal/*"},
              {"status", 400},
              {"body", "{\"error\":\"bad_request\"}"},
              {"times", 0}});
  // Marked at 500, so the push is due from 500 + 180 = 680.
  cloud::mark_dirty("/api/import/start", w.t0 + 500);
  w.next_second();
  // A second past the quiet period: at exactly its end, rounding of the clock decides.
  w.push_at(681);
  EXPECT_FALSE(w.tick_at(700));
  // Noticed at 700 and due at 820: the wait is 120 s again and not a later step, so the earlier
  // failures no longer count.
  EXPECT_EQ(sync_state().retry_at, w.t0 + 700 + 120);
}

TEST(CloudSync, TimedOutRunIsShownAsNoInternet) {
  SyncWorld w;
  w.sign_in();
  w.add_photo();
  // The limit of 1 s is well below the 4 s delay of the upload, so the request runs into the time
  // limit instead of getting an answer. The override is process-wide; SyncWorld's destructor takes
  // it back.
  cloud::set_timeout_override(1.0);
  w.gw.fault({{"method", "PUT"}, {"path", "/v1/media/personal/*"}, {"delay_ms", 4000}});
  w.push_at(0);
  auto job = push_job().snapshot();
  ASSERT_EQ(job.status, "error");
  ASSERT_FALSE(job.errors.empty());
  EXPECT_NE(job.errors.back().message.find("timed out"), std::string::npos)
      << job.errors.back().message;

  EXPECT_FALSE(w.tick_at(20));
  auto status = cloud::sync_status(w.db(), w.t0 + 20);
  EXPECT_EQ(status["state"], "retrying");
  EXPECT_EQ(status["summary"],
            "No internet connection. Backup continues when it's back (next try in 2 min). "
            "1 photo(s) and video(s) still to go.");
  // The loop tries again by itself, so the user has nothing to do.
  EXPECT_EQ(status["needs_attention"], false);
  // The summary has friendly words, while last_error keeps the job's own message unchanged.
  EXPECT_EQ(status["last_error"], *job.message);
}

TEST(CloudSync, AutomaticBackupOffStillKeepsHouseButNeverDownloadsOrPushes) {
  SyncWorld w;
  w.sign_in();
  w.add_photo();
  cloud::set_enabled(w.db(), false);
  HookLog hooks;
  EXPECT_FALSE(w.tick_at(0));
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"viewing_copies", "housekeeping"}));
  // The phase as it was while each hook ran; "off" is set only after both are done.
  EXPECT_EQ(hooks.phases, (std::vector<std::string>{"preparing", "preparing"}));
  // Housekeeping ran, but with an empty download function, even though this PC is signed in.
  EXPECT_EQ(hooks.with_download, std::vector<bool>{false});
  EXPECT_EQ(sync_state().phase, "off");
  EXPECT_EQ(push_job().status(), "idle");
  auto status = w.app.get("/api/cloud/sync/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body["enabled"], false);
  EXPECT_EQ(status.body["state"], "off");
  EXPECT_EQ(status.body["summary"], "Automatic backup is off.");
  EXPECT_EQ(status.body["needs_attention"], false);
  EXPECT_TRUE(status.body["progress"].is_null());
  EXPECT_EQ(status.body["progress_text"], "");

  // Turned on again, the next check hands housekeeping the download and pushes.
  cloud::set_enabled(w.db(), true);
  // Switching the backup on does not make a check due, unlike signing in. The last check was at 0,
  // so the next one comes after PERIODIC_S.
  EXPECT_FALSE(w.tick_at(20)) << "no check is due yet";
  EXPECT_TRUE(w.tick_at(cloud::PERIODIC_S + 1));
  EXPECT_EQ(hooks.with_download, (std::vector<bool>{false, true}));
  cloud::wait_for_push();
  EXPECT_TRUE(w.object("personal/Photos/2020/p1.jpg").is_object());
}

TEST(CloudSync, EmptyArchiveNeverPushes) {
  SyncWorld w;
  w.sign_in();
  EXPECT_FALSE(w.tick_at(0));
  EXPECT_EQ(sync_state().phase, "empty");
  auto status = w.app.get("/api/cloud/sync/status");
  EXPECT_EQ(status.body["state"], "empty");
  EXPECT_EQ(status.body["summary"], "No photos yet.");
  EXPECT_EQ(status.body["needs_attention"], false);
  EXPECT_TRUE(status.body["progress"].is_null());
  EXPECT_FALSE(w.tick_at(cloud::PERIODIC_S + 1));
  EXPECT_EQ(push_job().status(), "idle");
  // Not even the quota was asked for, so an empty archive causes no such request at all.
  EXPECT_TRUE(w.gw.requests_to("GET", "/v1/account/usage").empty());
}

TEST(CloudSync, UnpluggedFolderShowsAndNeverPushes) {
  SyncWorld w;
  w.sign_in();
  w.add_photo();
  // The archive's folder on a drive that is not there.
  db::config_set(w.db(), "master_path", (w.home.path() / "unplugged" / "Master library").string());
  // Only the setting points to the missing drive. The database itself is still open, so the tick
  // can record the phase and the status can still answer.
  EXPECT_FALSE(w.tick_at(0));
  EXPECT_EQ(sync_state().phase, "folder_unavailable");
  EXPECT_EQ(push_job().status(), "idle");
  auto status = w.app.get("/api/cloud/sync/status");
  EXPECT_EQ(status.body["state"], "folder_unavailable");
  EXPECT_EQ(status.body["summary"], "Your photo folder isn't available. Is the drive connected?");
  // Unlike an empty archive, this needs the user, who has to connect the drive.
  EXPECT_EQ(status.body["needs_attention"], true);
  EXPECT_TRUE(status.body["progress"].is_null());
}

TEST(CloudSync, BusyJobsHoldTheLoopBack) {
  SyncWorld w;
  w.sign_in();
  w.add_photo();
  HookLog hooks;
  struct Case {
    const char* phase;
    std::function<void(bool)> set;
  } cases[] = {
      {"restoring", [](bool on) { cloud::set_restore_running(on); }},
      {"importing", [&](bool on) { hooks.import_busy = on; }},
      {"reorganizing", [&](bool on) { hooks.reorganize_busy = on; }},
  };
  // The jobs take turns, each switched off before the next, so each phase can only come from its
  // own case. Ticking at the same time 0 each time shows that a check held back is not used up: it
  // runs at 20.
  for (const auto& c : cases) {
    c.set(true);
    EXPECT_FALSE(w.tick_at(0)) << c.phase;
    EXPECT_EQ(sync_state().phase, c.phase);
    EXPECT_EQ(w.app.get("/api/cloud/sync/status").body["summary"],
              "Busy for a moment; backup continues afterwards.");
    c.set(false);
  }
  EXPECT_TRUE(hooks.calls.empty()) << "nothing runs while another job owns the archive";
  EXPECT_TRUE(w.tick_at(20)) << "the check that was due runs once the jobs are done";
  cloud::wait_for_push();
}

// An import, reorganize or restore in another program holds the archive's lock: the check waits
// for it, and holds the lock itself while the viewing copies and housekeeping move files.
TEST(CloudSync, AnotherProgramHoldingTheArchiveLockHoldsTheCheckBack) {
  SyncWorld w;
  w.sign_in();
  w.add_photo();
  // Its file is gone and it never went up: housekeeping sets it aside once it may run.
  int64_t gone = w.add("Photos/2020/gone.jpg", dated_jpeg(2020, 5, 2, 99));
  // Only the file goes; its row stays, without an upload on record. That is the state housekeeping
  // is expected to answer with the reason "missing".
  fs::remove(w.app.master() / "Personal/Photos/2020/gone.jpg");
  auto lock_file = w.app.db_path().parent_path() / cloud::RESTORE_LOCK_FILE;
  HookLog hooks;
  std::vector<bool> free_during;
  hooks.during_housekeeping = [&](db::Database&) {
    // A lock obtained here is released at the end of the statement, so probing does not disturb
    // the pass. False means that somebody holds it, and by then the other holder is gone, so it is
    // the loop.
    free_during.push_back(platform::JobLock::try_acquire(lock_file).has_value());
  };
  {
    LockHolder other(lock_file);
    EXPECT_FALSE(w.tick_at(0));
    EXPECT_FALSE(w.tick_at(30));
    EXPECT_EQ(sync_state().phase, cloud::ARCHIVE_ELSEWHERE_PHASE);
    EXPECT_EQ(w.app.get("/api/cloud/sync/status").body["summary"],
              "Busy for a moment; backup continues afterwards.");
    // A check held back must not be recorded as done; otherwise the tick at 60 would wait for the
    // next periodic check.
    EXPECT_FALSE(sync_state().last_check) << "the check is still due";
    EXPECT_TRUE(hooks.calls.empty());
    EXPECT_TRUE(w.db()
                    .fetchone("SELECT deleted_at FROM media WHERE id = ?", {gone})
                    ->get("deleted_at")
                    .is_null());
  }
  w.push_at(60);
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"viewing_copies", "housekeeping"}));
  EXPECT_EQ(free_during, std::vector<bool>{false}) << "the pass holds the archive's lock";
  EXPECT_EQ(w.db()
                .fetchone("SELECT deleted_reason FROM media WHERE id = ?", {gone})
                ->get("deleted_reason")
                .as_text(),
            "missing");
  EXPECT_TRUE(platform::JobLock::try_acquire(lock_file)) << "and lets go of it after the pass";
}

// The button or a restore may start while the check prepares; the loop's own start is then
// refused, which is no failure of the backup.
TEST(CloudSync, AJobStartedByHandWhileTheCheckPreparesIsNoFailure) {
  struct Case {
    const char* phase;
    std::function<void(db::Database&)> start;
  } cases[] = {
      {"syncing", [](db::Database& db) { cloud::start_push_job(db); }},
      {"restoring", [](db::Database&) { cloud::set_restore_running(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    SyncWorld w;
    w.sign_in();
    w.add_photo();
    // The delay keeps the push started by hand running until the tick has returned and the phase
    // has been read.
    w.gw.fault({{"method", "PUT"}, {"path", "/v1/media/personal/*"}, {"delay_ms", 2000}});
    cloud::SyncHooks real = cloud::sync_hooks();
    cloud::SyncHooks h = real;
    // The job starts inside the check, after the loop has found the archive free and before it
    // tries its own push.
    h.viewing_copies = [&](db::Database& db, const std::function<bool()>& cancel) {
      c.start(db);
      real.viewing_copies(db, cancel);
    };
    cloud::set_sync_hooks(h);
    // The tick is called directly because tick_at() would report the push started by the hook as
    // if the loop had started it.
    tick(w.db(), w.t0);
    // The replacement refers to this round's locals and would start the job again on the next
    // tick, so it is removed at once.
    cloud::set_sync_hooks(real);
    EXPECT_EQ(sync_state().phase, c.phase);
    EXPECT_FALSE(sync_state().last_error) << *sync_state().last_error;
    // The start time stands for the run. If it is the same after the tick at 20, the loop has
    // started no push of its own, in either case.
    auto started = push_job().snapshot().started_at;
    cloud::set_restore_running(false);
    cloud::wait_for_push();
    EXPECT_FALSE(w.tick_at(20));
    EXPECT_EQ(push_job().snapshot().started_at, started) << "one push only";
    // Looks only at the start of the text: rfind with position 0 gives 0 exactly when the summary
    // begins with these words.
    EXPECT_NE(w.app.get("/api/cloud/sync/status")
                  .body["summary"]
                  .get<std::string>()
                  .rfind("Backup stopped", 0),
              0u);
  }
}

TEST(CloudSync, SignedOutRunsViewingCopiesAndHousekeepingAndChecksAgainOnSignIn) {
  SyncWorld w;
  w.add_photo();
  HookLog hooks;
  EXPECT_FALSE(w.tick_at(0));
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"viewing_copies", "housekeeping"}));
  EXPECT_EQ(hooks.with_download, std::vector<bool>{false});
  EXPECT_EQ(sync_state().phase, "signed_out");
  auto status = w.app.get("/api/cloud/sync/status").body;
  EXPECT_EQ(status["summary"], "Backup is paused: this PC needs to sign in to Tessaly.");
  EXPECT_EQ(status["needs_attention"], true);

  EXPECT_FALSE(w.tick_at(20));
  EXPECT_EQ(sync_state().phase, "signed_out");
  w.sign_in();
  // The last check was at 0 and the periodic one is far off, so only the new sign-in can have made
  // this one due.
  EXPECT_TRUE(w.tick_at(40)) << "signing in makes a check due at once";
  cloud::wait_for_push();

  // An expired sign-in is named; a time that cannot be read is shown as stored.
  cloud::delete_credentials();
  // Written after the credentials are gone. The summary takes its date from this file, and as "not
  // a time" cannot be read as one, the text is passed on as it stands.
  write_bytes(cloud::signin_expired_path(), R"({"at":"not a time","reason":"HTTP 401"})");
  EXPECT_FALSE(w.tick_at(60));
  EXPECT_EQ(w.app.get("/api/cloud/sync/status").body["summary"],
            "Your Tessaly sign-in expired on not a time. Click Sign in to Tessaly to keep "
            "backing up.");
}

// A person who never signs in, or who turned the backup off, still gets viewing
// copies of videos and photos a browser cannot show.
TEST(CloudSync, ViewingCopiesAreMadeWithoutABackup) {
  if (!fixture_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // Both rounds build a world of their own, so the second cannot profit from copies made in the
  // first.
  for (bool signed_in_but_off : {false, true}) {
    SCOPED_TRACE(signed_in_but_off ? "backup off" : "not signed in");
    SyncWorld w;
    if (signed_in_but_off) {
      w.sign_in();
      cloud::set_enabled(w.db(), false);
    }
    // The sources are made outside the archive, so the first check cannot see them before they are
    // added.
    fs::path avi_tmp = w.gw_root.path() / "clip.avi";
    auto args = test_pattern_input("320x240");
    args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "8", "-f", "avi"});
    make_with_ffmpeg(avi_tmp, args);
    fs::path tif_tmp = w.gw_root.path() / "scan.tif";
    write_picture(tif_tmp, 800, 600);
    w.add_photo();
    // Uses up the check that is due at the start. From here on only the mark below can cause one,
    // which is what the later steps rely on.
    EXPECT_FALSE(w.tick_at(0));
    EXPECT_EQ(sync_state().phase, signed_in_but_off ? "off" : "signed_out");

    // Imported later: made once the changes have had their quiet period.
    int64_t avi = w.add("Videos/2019/clip.avi", read_file(avi_tmp), "video");
    int64_t tif = w.add("Photos/2019/scan.tif", read_file(tif_tmp));
    cloud::mark_dirty("/api/import/start", w.t0 + 100);
    // Only 100 s after the mark, so the check waits and no viewing copy exists yet; the tick at
    // 280 comes once the 180 s are over.
    EXPECT_FALSE(w.tick_at(200));
    EXPECT_EQ(sync_state().phase, "waiting");
    EXPECT_TRUE(w.db()
                    .fetchone("SELECT playable_status FROM media WHERE id = ?", {avi})
                    ->get("playable_status")
                    .is_null());
    EXPECT_FALSE(w.tick_at(280));
    EXPECT_EQ(sync_state().phase, signed_in_but_off ? "off" : "signed_out");
    for (auto [id, ext] : {std::pair<int64_t, std::string>{avi, "mp4"}, {tif, "jpg"}}) {
      auto row = *w.db().fetchone("SELECT * FROM media WHERE id = ?", {id});
      EXPECT_EQ(row.get("playable_status").as_text(), "ok") << row.get("playable_note").as_text();
      EXPECT_EQ(row.get("playable_ext").as_text(), ext);
      std::string hash = row.get("hash").as_text();
      // A copy is stored under its original's hash, in a folder named after the first two
      // characters, with the extension taken from the row.
      EXPECT_TRUE(fs::is_regular_file(w.app.master() / "Personal" / ".playable" /
                                      hash.substr(0, 2) / (hash + "." + ext)))
          << row.get("rel_path").as_text();
    }
    EXPECT_EQ(push_job().status(), "idle");
  }
}

TEST(CloudSync, StatusAndActivityAnswers) {
  SyncWorld w;
  w.sign_in();
  // The later of the last clean push and the newest upload, each in its own
  // form.
  struct Case {
    std::optional<std::string> clean;
    std::optional<std::string> uploaded;
    json expected;
  } cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {"2026-01-02T10:00:00+01:00", std::nullopt, "2026-01-02T10:00:00+01:00"},
      {std::nullopt, "2026-01-02 08:30:00", "2026-01-02T08:30:00+00:00"},
      {"2026-01-02T10:00:00+01:00", "2026-01-02 08:30:00", "2026-01-02T10:00:00+01:00"},
      {"2026-01-02T10:00:00+01:00", "2026-01-02 09:30:00", "2026-01-02T09:30:00+00:00"},
  };
  for (const auto& c : cases) {
    // Both sources are emptied before each case, so a value from the case before cannot win.
    w.db().execute("DELETE FROM cloud_uploads");
    w.db().execute("DELETE FROM config WHERE key = ?", {cloud::LAST_SYNC_KEY});
    if (c.clean) db::config_set(w.db(), cloud::LAST_SYNC_KEY, *c.clean);
    if (c.uploaded)
      w.db().execute(
          "INSERT INTO cloud_uploads (media_id, hash, cloud_key, size_bytes, uploaded_at) "
          "VALUES (999, 'h', 'personal/x.jpg', 1, ?)",
          {*c.uploaded});
    auto status = w.app.get("/api/cloud/sync/status");
    ASSERT_EQ(status.status, 200);
    // The later moment wins, not the later text. 10:00 at +01:00 is 09:00 UTC: an upload at 08:30
    // UTC loses to it, one at 09:30 UTC wins. Upload times are stored without a zone and come back
    // as UTC with +00:00, while the clean push keeps its own offset.
    EXPECT_EQ(status.body["last_synced_at"], c.expected)
        << c.clean.value_or("-") << " " << c.uploaded.value_or("-");
  }
  auto body = w.app.get("/api/cloud/sync/status").body;
  for (const char* field : {"enabled", "state", "last_synced_at", "last_error",
                            "last_push_failed_files", "last_push_missing_files", "summary",
                            "needs_attention", "progress", "progress_text", "current_text"})
    EXPECT_TRUE(body.contains(field)) << field;
  // No tick has run in this world, so the state is still the one that the reset left.
  EXPECT_EQ(body["state"], "starting");
  EXPECT_EQ(body["summary"], "Checking your photos\xE2\x80\xA6");

  {
    db::Transaction tx(w.db());
    // Five more rows than the highest number the answer gives, so the cap can be seen. One
    // transaction spares a commit for each row.
    for (int i = 1; i <= 1005; ++i)
      w.db().execute(
          "INSERT INTO housekeeping_log (action, filename, detail) VALUES "
          "('reconnected', ?, ?)",
          {"f" + std::to_string(i) + ".jpg", "detail " + std::to_string(i)});
    tx.commit();
  }
  auto two = w.app.get("/api/cloud/sync/activity?limit=2");
  ASSERT_EQ(two.status, 200);
  ASSERT_EQ(two.body.size(), 2u);
  // Newest first: the last row inserted leads.
  EXPECT_EQ(two.body[0]["filename"], "f1005.jpg");
  EXPECT_EQ(two.body[1]["filename"], "f1004.jpg");
  EXPECT_EQ(two.body[0]["action"], "reconnected");
  EXPECT_EQ(two.body[0]["detail"], "detail 1005");
  EXPECT_TRUE(two.body[0]["at"].is_string());
  // Without a limit 200 rows come back. Numbers are brought into the range from 1 to 1000, so 0
  // and -4 give one row and 5000 gives 1000, while text that is no number is refused with 422.
  EXPECT_EQ(w.app.get("/api/cloud/sync/activity").body.size(), 200u);
  EXPECT_EQ(w.app.get("/api/cloud/sync/activity?limit=0").body.size(), 1u);
  EXPECT_EQ(w.app.get("/api/cloud/sync/activity?limit=-4").body.size(), 1u);
  EXPECT_EQ(w.app.get("/api/cloud/sync/activity?limit=5000").body.size(), 1000u);
  EXPECT_EQ(w.app.get("/api/cloud/sync/activity?limit=many").status, 422);
}

// Housekeeping's download against the identity and gateway stand-ins: the
// sign-in is renewed before the call, an absent object is "not in the cloud
// copy", other failures pass through.
TEST(CloudSyncDownload, RenewsTheSignInAndTellsAbsentObjectsApart) {
  TempHome home;
  Standin identity{"identity"};
  TempDir gw_root{"orvane-sync-gw"};
  Standin gw{"gateway", {"--root", gw_root.path().string(), "--identity-url", identity.url()}};
  gw.config({{"quota_bytes", 1LL << 30}});
  EXPECT_FALSE(cloud::housekeeping_download()) << "no download without a sign-in";

  cloud::Credentials c;
  c.gateway_url = gw.url() + "/";
  c.identity_url = identity.url();
  c.expires_at = static_cast<int64_t>(unix_now()) + 3600;
  {
    // A sign-in as the browser flow would leave it.
    auto [url, flow] = cloud::start_flow(identity.url(), c.gateway_url, std::nullopt,
                                         "http://127.0.0.1:8765/oauth/callback", std::nullopt);
    // The redirect is not followed: its target carries the code, which is taken from the query and
    // exchanged for credentials below.
    auto authorize = fetch(url);
    ASSERT_EQ(authorize.status, 302) << authorize.body;
    c = cloud::complete_flow(query_of(authorize.location)["code"], flow);
  }
  TempDir work{"orvane-sync-work"};
  std::string content = dated_jpeg(2021, 3, 4);
  write_bytes(work.path() / "a.jpg", content);
  // Uploaded while the sign-in is still valid, so that the renewal counted later belongs to the
  // download alone.
  cloud::put_file(c, "personal/Photos/2021/a.jpg", work.path() / "a.jpg");
  // Expired on the PC: the download must renew it first.
  c.expires_at = static_cast<int64_t>(unix_now()) - 10;
  cloud::save_credentials(c);
  size_t renewals_before = identity.requests_to("POST", "/token").size();

  auto download = maintenance::download_from(cloud::housekeeping_download());
  ASSERT_TRUE(download);
  EXPECT_EQ(download("personal/Photos/2021/a.jpg", work.path() / "back.jpg"), md5_hex(content));
  EXPECT_EQ(read_file(work.path() / "back.jpg"), content);
  // Exactly one more than before: the download renewed the sign-in, and did so once.
  EXPECT_EQ(identity.requests_to("POST", "/token").size(), renewals_before + 1);

  EXPECT_THROW(download("personal/Photos/2021/none.jpg", work.path() / "none.jpg"),
               maintenance::NotInCloudCopy);
  // A failed download must not leave an empty or partial file that could be taken for the
  // original.
  EXPECT_FALSE(fs::exists(work.path() / "none.jpg"));
  gw.fault({{"method", "GET"}, {"path", "/v1/media/*"}, {"status", 500}, {"body", "oops"}});
  // Three outcomes are told apart: returning normally and the "absent" exception both fail the
  // test, and only the gateway's own error passes. Were a fault taken for absence, housekeeping
  // would be told that a stored file is not in the cloud copy.
  try {
    download("personal/Photos/2021/a.jpg", work.path() / "again.jpg");
    ADD_FAILURE() << "a gateway fault must pass through";
  } catch (const maintenance::NotInCloudCopy&) {
    ADD_FAILURE() << "a gateway fault is not an absent object";
  } catch (const cloud::GatewayError&) {
  }
}

// The real loop thread, from a PC that is not signed in yet to a finished push.
TEST(CloudSyncLoop, RealLoopBacksUpOnceSignedIn) {
  SyncWorld w;
  w.add_photo();
  w.add_photo();
  // The loop runs on the real clock here, so it is made to tick every 50 ms.
  cloud::set_tick_interval_for_tests(0.05);
  cloud::start(w.app.app().context().db);
  auto wait_for = [&](const std::function<bool()>& done) {
    // At most 600 waits of 50 ms, about 30 s, then the condition is asked once more for the
    // answer.
    for (int i = 0; i < 600 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  EXPECT_TRUE(wait_for([] { return sync_state().phase == "signed_out"; }));
  w.sign_in();
  // All three are needed: the object can arrive before the job is done, and the phase follows only
  // with a later tick. Stopping earlier could freeze the status at "syncing".
  EXPECT_TRUE(wait_for([&] {
    return w.object("personal/Photos/2020/p2.jpg").is_object() && push_job().status() == "done" &&
           sync_state().phase == "up_to_date";
  })) << sync_state().phase
      << " " << push_job().status();
  EXPECT_TRUE(cloud::stop(10));
  // The interval is not part of what SyncWorld resets, so it is put back here for later tests.
  cloud::set_tick_interval_for_tests(cloud::TICK_S);

  auto status = w.app.get("/api/cloud/sync/status").body;
  EXPECT_EQ(status["state"], "up_to_date");
  EXPECT_EQ(status["summary"], "All your photos are backed up \xE2\x9C\x93") << status.dump();
  EXPECT_EQ(status["needs_attention"], false);
  EXPECT_TRUE(status["last_synced_at"].is_string());
  EXPECT_EQ(w.object("personal/Photos/2020/p1.jpg")["md5"],
            md5_hex(read_file(w.app.master() / "Personal/Photos/2020/p1.jpg")));
}

// Asks once more after the time is up, so a condition that came true during the last sleep still
// counts. The condition is called many times and must not mind that.
bool wait_until(const std::function<bool()>& done, double seconds = 30) {
  double end = monotonic_seconds() + seconds;
  while (!done() && monotonic_seconds() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

// Shutdown in the middle of a check: the viewing-copy pass is told to stop, and neither
// housekeeping nor a push starts after it.
TEST(CloudSyncLoop, StopInTheMiddleOfACheckStartsNothingMore) {
  SyncWorld w;
  w.sign_in();
  w.add_photo();
  cloud::SyncHooks real = cloud::sync_hooks();
  // Written on the loop's thread and read by the test, hence atomic.
  std::atomic<bool> converting{false}, told_to_stop{false}, housekept{false};
  cloud::SyncHooks h = real;
  h.viewing_copies = [&](db::Database&, const std::function<bool()>& cancel) {
    converting = true;
    // Stays inside the hook until the loop's cancel function says stop, which holds the check at
    // this point. If that never came, the wait would end after 30 s with false, long after the 10
    // s given to stop().
    told_to_stop = wait_until(cancel, 30);
  };
  h.housekeeping = [&](db::Database& db, const cloud::CloudFetch& fetch) {
    housekept = true;
    return real.housekeeping(db, fetch);
  };
  cloud::set_sync_hooks(h);
  cloud::start(w.app.app().context().db);
  ASSERT_TRUE(wait_until([&] { return converting.load(); }));
  EXPECT_TRUE(cloud::stop(10));
  // Only after the loop has ended, since until then its thread may still be in a replacement that
  // uses this test's locals.
  cloud::set_sync_hooks(real);
  EXPECT_FALSE(cloud::loop_running());
  EXPECT_TRUE(told_to_stop);
  EXPECT_FALSE(housekept);
  EXPECT_EQ(push_job().status(), "idle");
  // A push would begin by showing up here or as an upload, so both are checked besides the job's
  // status.
  EXPECT_TRUE(w.gw.requests_to("GET", "/v1/account/usage").empty());
  EXPECT_TRUE(w.puts_to("/p1.jpg").empty());
}

// The agent's loop ends with Quit, and before the database closes when its server stops.
TEST(CloudSyncLoop, QuitAndAnOrderlyServerStopEndTheAgentsLoop) {
  TempHome home;
  cloud::reset_sync_for_tests();
  {
    AppFixture app;
    agent::start_sync_loop(app.app());
    ASSERT_TRUE(wait_until([] { return sync_state().phase == "signed_out"; }));
    // The application is still alive here, so it is the quit steps that end the loop, not its
    // destruction.
    api::run_quit_steps();
    EXPECT_FALSE(cloud::loop_running()) << "Quit ends the loop";
  }
  cloud::reset_sync_for_tests();
  // Empty until the stop step has run, so a step that was never called is told apart from one that
  // found the loop ended.
  std::optional<bool> running_at_close;
  {
    AppFixture app;
    agent::start_sync_loop(app.app());
    ASSERT_TRUE(cloud::loop_running());
    // Runs after the agent's own stop steps, just before the database closes.
    app.app().add_stop_step([&] { running_at_close = cloud::loop_running(); });
    ASSERT_TRUE(wait_until([] { return sync_state().phase == "signed_out"; }));
  }
  ASSERT_TRUE(running_at_close.has_value()) << "the server stop ran no stop steps";
  EXPECT_FALSE(*running_at_close) << "the loop must end before its database closes";
  // Stopped before the reset, so that no loop thread is left to write into the cleared state if a
  // check above failed.
  cloud::stop(30);
  cloud::reset_sync_for_tests();
}

}  // namespace
}  // namespace orvane::testing
