// The backup push against the gateway stand-in over real HTTP: what goes up and where, what a
// second push costs, how moves, edits and purges reach the cloud, and its refusals and limits.
#include "cloud/uplink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud/push_world.h"
#include "cloud/sync_state.h"
#include "maintenance/purge_trash.h"
#include "organizer/libraries.h"
#include "organizer/mover.h"
#include "organizer/trash_ops.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Three stages are compared: the counts before any push, after the first, and after a second over
// the same files. The same six files are first eligible, then uploaded, then skipped, and their
// bytes in the cloud must be the same after both pushes.
TEST(Push, FirstPushLeavesTheOriginalsAtTheirKeysAndTheSecondSendsNothing) {
  PushWorld w;
  w.import_photos("personal", 4);
  w.import_photos("family", 2, 100);
  auto before = cloud::summary(w.db());
  EXPECT_EQ(before["eligible_files"], 6);
  EXPECT_EQ(before["uploaded_files"], 0);
  EXPECT_TRUE(before["last_push_at"].is_null());
  // Progress is an object while files are waiting and null once none are left. Before the first
  // push there is no speed to report, so the rate is null while the fraction is already a plain
  // 0.0.
  auto p = cloud::progress(w.db(), monotonic_seconds());
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["files_left"], 6);
  EXPECT_EQ(p["fraction_done"], 0.0);
  EXPECT_TRUE(p["rate_bps"].is_null());

  auto first = w.push();
  EXPECT_EQ(first.status, "done") << first.to_json().dump();
  EXPECT_EQ(first.total_files, 6);
  EXPECT_EQ(first.uploaded_files, 6);
  EXPECT_EQ(first.skipped_files, 0);
  EXPECT_EQ(first.failed_files, 0);
  EXPECT_EQ(first.uploaded_bytes, first.total_bytes);
  EXPECT_TRUE(first.finished_at.has_value());
  EXPECT_FALSE(first.current_file.has_value());

  // Exactly the originals, each at {slug}/{rel_path} with the bytes of its file.
  auto expected = w.expected_originals();
  ASSERT_EQ(expected.size(), 6u);
  // Each expected key is traced back through the database to a file on disk and hashed again here.
  // That checks the helper's own expectations, so the comparison with the cloud further down rests
  // on the local files and not only on what the helper returned.
  for (const auto& [key, md5] : expected) {
    EXPECT_TRUE(key.starts_with("personal/Photos/2019/") || key.starts_with("family/Photos/2019/"))
        << key;
    auto row = w.db().fetchone(
        "SELECT m.id FROM media m JOIN libraries l ON l.id = m.library_id WHERE l.slug || '/' || "
        "m.rel_path = ?",
        {key});
    ASSERT_TRUE(row);
    auto local = db::abs_path_for_row(
        w.db(), *w.db().fetchone("SELECT * FROM media WHERE id = ?", {row->get("id")}));
    EXPECT_EQ(file_md5(*local), md5) << key;
  }
  EXPECT_EQ(w.md5s(w.originals()), expected);
  // Beside them, the derived objects: a small thumbnail per photo, the index and its manifest.
  auto all = w.objects();
  EXPECT_EQ(all.count(".orvane/orvane.db"), 1u);
  EXPECT_EQ(all.count(".orvane/manifest.json"), 1u);
  // A thumbnail is addressed by the content hash, not by the photo's path, in a folder named after
  // the hash's first two characters: hash ab12... of library family is looked up at
  // family/.thumbs/ab/ab12....s.jpg.
  for (const auto& r : w.db().fetchall(
           "SELECT l.slug, m.hash FROM media m JOIN libraries l ON l.id = m.library_id"))
    EXPECT_EQ(
        all.count(r.get("slug").as_text() + "/.thumbs/" + r.get("hash").as_text().substr(0, 2) +
                  "/" + r.get("hash").as_text() + ".s.jpg"),
        1u);
  EXPECT_EQ(w.bookkeeping_rows(), 6);
  w.expect_bookkeeping_held();
  auto after = cloud::summary(w.db());
  EXPECT_EQ(after["uploaded_files"], 6);
  EXPECT_EQ(after["uploaded_bytes"], after["eligible_bytes"]);
  EXPECT_TRUE(after["last_push_at"].is_string());
  EXPECT_TRUE(cloud::progress(w.db(), monotonic_seconds()).is_null());
  EXPECT_FALSE(cloud::has_stale_uploads(w.db()));
  EXPECT_TRUE(db::config_get(w.db(), cloud::LAST_SYNC_KEY).has_value());
  // Originals go up in ascending size within each library, libraries in id order.
  auto sent = w.original_uploads();
  ASSERT_EQ(sent.size(), 6u);
  // Both start below any real value, so the first key passes. With sizes 300 and 500 in library 1
  // and then 200 in library 2, the change of library resets last_size to -1 and 200 is accepted.
  // Going back to library 1 afterwards would fail the check on the library id.
  int64_t last_lib = 0, last_size = -1;
  for (const auto& key : sent) {
    auto r = w.db().fetchone(
        "SELECT m.file_size, m.library_id FROM media m JOIN libraries l ON l.id = m.library_id "
        "WHERE l.slug || '/' || m.rel_path = ?",
        {key});
    ASSERT_TRUE(r) << key;
    int64_t lib = r->get("library_id").as_int(), size = r->get("file_size").as_int();
    if (lib != last_lib) {
      EXPECT_GT(lib, last_lib);
      last_lib = lib;
      last_size = -1;
    }
    EXPECT_GE(size, last_size) << key;
    last_size = size;
  }

  w.gw.clear_faults();
  auto status_before = w.app.get("/api/cloud/status");
  auto second = w.push();
  EXPECT_EQ(second.status, "done");
  EXPECT_EQ(second.uploaded_files, 0);
  EXPECT_EQ(second.skipped_files, 6);
  // Skipped files count towards uploaded_bytes, so the total is reached although uploaded_files is
  // 0.
  EXPECT_EQ(second.uploaded_bytes, second.total_bytes);
  // The gateway's record of uploads runs on across both pushes. Six is therefore the first push's
  // count with nothing added, not six files sent again.
  EXPECT_EQ(w.original_uploads().size(), 6u) << "the second push sent no original";
  EXPECT_EQ(w.md5s(w.originals()), expected);
  EXPECT_EQ(status_before.body["summary"]["uploaded_files"], 6);
}

// Four photos go up, then each goes through one kind of change, so a single second push has to
// sort out all of them. Afterwards the cloud must hold three originals: the moved, the edited and
// the trashed one.
TEST(Push, MovedEditedTrashedAndPurgedPhotosReachTheCloud) {
  PushWorld w;
  w.import_photos("family", 4);
  ASSERT_EQ(w.push().uploaded_files, 4);
  auto rows = w.db().fetchall("SELECT id, rel_path FROM media ORDER BY id");
  int64_t moved = rows[0].get("id").as_int(), edited = rows[1].get("id").as_int(),
          trashed = rows[2].get("id").as_int(), purged = rows[3].get("id").as_int();
  std::string moved_rel = rows[0].get("rel_path").as_text();
  std::string edited_rel = rows[1].get("rel_path").as_text();
  std::string purged_rel = rows[3].get("rel_path").as_text();

  organizer::move_to_library(w.db(), moved, w.library_id("personal"));
  auto edited_path = w.library_root("family") / edited_rel;
  std::string new_bytes = dated_jpeg(2019, 3, 3, 777, 24);
  write_bytes(edited_path, new_bytes);
  // The index row has to take over the new content's hash. Without this step the row would still
  // name the old content, and the push would refuse the file as changed on disk instead of
  // replacing the cloud copy.
  organizer::refresh_hash(w.db(), edited, edited_path);
  organizer::delete_item(w.db(), trashed);
  organizer::delete_item(w.db(), purged);
  // Backdating the deletion lets the purge take this photo at once. The other trashed photo keeps
  // its fresh deletion time, stays in the trash, and so shows that being in the trash does not by
  // itself remove a cloud copy.
  w.db().execute("UPDATE media SET deleted_at = datetime('now', '-40 days') WHERE id = ?",
                 {purged});
  maintenance::purge_trash(w.db());
  ASSERT_FALSE(w.db().fetchone("SELECT 1 FROM media WHERE id = ?", {purged}));
  EXPECT_TRUE(cloud::has_stale_uploads(w.db()));
  auto pending = cloud::pending_uploads(w.db());
  // The trashed photo is not pending because its content is already up, and the purged one has no
  // row left that could be.
  EXPECT_EQ(pending.files, 2) << "the moved and the edited photo";

  auto job = w.push();
  EXPECT_EQ(job.status, "done") << job.to_json().dump();
  // The moved photo's old address disappears as well, but this count covers only the edited
  // photo's replaced content and the purged photo.
  EXPECT_EQ(job.deleted_files, 2) << "the edited photo's old content and the purged photo";
  EXPECT_EQ(job.uploaded_files, 2);
  EXPECT_EQ(job.failed_files, 0);
  auto objs = w.originals();
  auto moved_row = w.db().fetchone("SELECT rel_path, hash FROM media WHERE id = ?", {moved});
  EXPECT_EQ(objs.count("family/" + moved_rel), 0u) << "the old address of the moved photo";
  ASSERT_EQ(objs.count("personal/" + moved_row->get("rel_path").as_text()), 1u);
  EXPECT_EQ(objs["personal/" + moved_row->get("rel_path").as_text()]["md5"],
            moved_row->get("hash").as_text());
  EXPECT_EQ(objs["family/" + edited_rel]["md5"], md5_hex(new_bytes));
  EXPECT_EQ(objs.count("family/" + purged_rel), 0u);
  EXPECT_EQ(objs.count("family/" + rows[2].get("rel_path").as_text()), 1u)
      << "a photo in the trash keeps its cloud copy";
  EXPECT_EQ(objs.size(), 3u);
  EXPECT_FALSE(cloud::has_stale_uploads(w.db()));
  w.expect_bookkeeping_held();
}

// The same leftover object is deleted under three different gateway answers. What matters is
// whether its bookkeeping row may go: it goes once the object is known to be absent and stays when
// the gateway refused.
TEST(Push, DeletionPassAnswers) {
  struct Case {
    const char* name;
    int status;  // of the gateway's answer to the deletion; 0: the object is deleted
    bool row_kept;
    int64_t failed;
  };
  for (const auto& c : std::vector<Case>{
           {"deleted", 0, false, 0}, {"already gone", 404, false, 0}, {"refused", 500, true, 1}}) {
    SCOPED_TRACE(c.name);
    PushWorld w;
    // One live photo keeps the archive from being empty, since a push of an empty archive is
    // refused. Its upload, checked at the end of the loop, also shows that a failed deletion does
    // not hold back the uploads.
    w.add_row("personal", "Photos/2019/keep.jpg", noise(2000, 1));
    // Bookkeeping of a photo that left the archive, its object in the cloud.
    cloud::put_file(w.creds, "personal/Photos/2018/gone.jpg", [&] {
      auto p = w.sources.path() / "gone.jpg";
      write_bytes(p, noise(1234, 2));
      return p;
    }());
    // Media id 9999 belongs to no photo, which makes this row an orphan that the push has to clean
    // up. The recorded 1234 bytes match the object put up above and come back as deleted_bytes.
    w.db().execute(
        "INSERT INTO cloud_uploads (media_id, hash, cloud_key, size_bytes) VALUES (9999, ?, ?, "
        "1234)",
        {md5_hex(noise(1234, 2)), "personal/Photos/2018/gone.jpg"});
    // Only DELETE requests are faulted, so the upload of keep.jpg goes through in each case.
    // Status 0 sets no fault and lets the gateway really delete the object.
    if (c.status)
      w.gw.fault({{"method", "DELETE"},
                  {"path", "/v1/media/*"},
                  {"status", c.status},
                  {"body", "{\"error\":\"nope\"}"}});
    auto job = w.push();
    EXPECT_EQ(job.status, "done");
    EXPECT_EQ(job.failed_files, c.failed);
    // A 404 counts as a successful deletion, bytes included, because the object is gone either
    // way. Only the 500 leaves the counters at zero.
    EXPECT_EQ(job.deleted_files, c.row_kept ? 0 : 1);
    EXPECT_EQ(job.deleted_bytes, c.row_kept ? 0 : 1234);
    EXPECT_EQ(w.db().fetchone("SELECT 1 FROM cloud_uploads WHERE media_id = 9999").has_value(),
              c.row_kept);
    if (c.row_kept) {
      ASSERT_EQ(job.errors.size(), 1u);
      EXPECT_EQ(job.errors[0].file, "personal/Photos/2018/gone.jpg");
      EXPECT_TRUE(job.errors[0].message.starts_with("HTTP 500")) << job.errors[0].message;
      // The run still ends as done, so the status alone does not tell whether everything went
      // through. The missing sync time is what marks the failure.
      EXPECT_FALSE(db::config_get(w.db(), cloud::LAST_SYNC_KEY)) << "not a clean push";
    }
    EXPECT_EQ(job.uploaded_files, 1);
  }
}

TEST(Push, MissingFilesAreListedWithoutFailing) {
  PushWorld w;
  for (int i = 0; i < 30; ++i)
    w.add_row("personal", "Photos/2019/lost_" + std::to_string(i) + ".jpg", noise(100 + i, i),
              false);
  // Missing now, but this very content went up earlier: counts as already uploaded.
  auto was_up = w.add_row("personal", "Photos/2019/up.jpg", noise(500, 99), false);
  // The recorded key lies under 2018 while the row's path is under 2019. The file still counts as
  // skipped and not as missing, so the match is made by content and does not depend on the
  // address.
  w.db().execute(
      "INSERT INTO cloud_uploads (media_id, hash, cloud_key, size_bytes) VALUES (?, ?, ?, 500)",
      {was_up, md5_hex(noise(500, 99)), "personal/Photos/2018/up.jpg"});
  w.add_row("personal", "Photos/2019/here.jpg", noise(800, 5));
  auto job = w.push();
  EXPECT_EQ(job.status, "done");
  EXPECT_EQ(job.missing_local_files, 30);
  EXPECT_EQ(job.failed_files, 0);
  // The error list stops at 25 entries while missing_local_files counts all 30, so the counter,
  // not the length of the list, gives the true number.
  ASSERT_EQ(job.errors.size(), 25u);
  for (const auto& e : job.errors) {
    EXPECT_EQ(e.message, "No file on this PC (run Reorganize)");
    EXPECT_TRUE(e.file.starts_with("lost_")) << e.file;
  }
  EXPECT_EQ(job.skipped_files, 1);
  EXPECT_EQ(job.uploaded_files, 1);
  // Missing files do not spoil the run: the sync time is recorded, unlike after a failed upload or
  // deletion.
  EXPECT_TRUE(db::config_get(w.db(), cloud::LAST_SYNC_KEY).has_value());
}

TEST(Push, AFullQuotaStopsTheUploadsButTheRunEndsDone) {
  PushWorld w;
  for (int i = 0; i < 5; ++i)
    w.add_row("personal", "Photos/2019/q" + std::to_string(i) + ".jpg", noise(1000 + i, i));
  // The third upload meets the full quota. Files q0 and q1 are stored, q2 is refused, and q3 and
  // q4 are not tried. The refused file counts neither as uploaded nor as failed.
  w.gw.fault({{"method", "PUT"},
              {"path", "/v1/media/personal/*"},
              {"nth", 3},
              {"status", 413},
              {"body", "{\"error\": \"quota_exceeded\", \"quota\": 5368709120}"}});
  auto job = w.push();
  EXPECT_EQ(job.status, "done") << job.to_json().dump();
  EXPECT_TRUE(job.quota_full);
  // The figure is taken from the gateway's answer. It is 5 GiB, more than 32 bits can hold, so the
  // field has to be 64 bits wide.
  EXPECT_EQ(job.quota_bytes, 5368709120LL);
  EXPECT_EQ(job.uploaded_files, 2);
  EXPECT_EQ(job.failed_files, 0);
  EXPECT_TRUE(job.errors.empty());
  // This counts uploads that were offered, including the refused one, hence 3 here against 2
  // uploaded files.
  EXPECT_EQ(w.original_uploads().size(), 3u) << "nothing was offered after the refusal";
  EXPECT_EQ(w.objects().count(".orvane/orvane.db"), 1u) << "the index still goes out";
  EXPECT_EQ(w.bookkeeping_rows(), 2);
  w.expect_bookkeeping_held();
}

TEST(Push, SettingsDecideWhatIsEligible) {
  PushWorld w;
  w.add_row("personal", "Photos/2019/p.jpg", noise(300, 1));
  w.add_row("family", "Photos/2019/f.jpg", noise(400, 2));
  int64_t personal = w.library_id("personal"), family = w.library_id("family");

  // In mode "selected" an empty list means no library at all, not all of them. The request leaves
  // out auto_sync, which then reads as true.
  auto put =
      w.app.put("/api/cloud/settings", {{"mode", "selected"}, {"library_ids", json::array()}});
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.body["mode"], "selected");
  EXPECT_EQ(put.body["library_ids"], json::array());
  EXPECT_EQ(put.body["auto_sync"], true);
  auto s = cloud::summary(w.db());
  EXPECT_EQ(s["eligible_files"], 0);
  EXPECT_EQ(s["eligible_bytes"], 0);
  EXPECT_TRUE(s["last_push_at"].is_null());
  EXPECT_TRUE(cloud::progress(w.db(), monotonic_seconds()).is_null());
  // The archive has photos, only none that are eligible, so this push is accepted and ends at once
  // with zero files. The refusal for an empty archive does not apply.
  auto job = w.push();
  EXPECT_EQ(job.status, "done");
  EXPECT_EQ(job.total_files, 0);
  EXPECT_TRUE(w.originals().empty());

  put = w.app.put("/api/cloud/settings",
                  {{"mode", "selected"}, {"library_ids", {family}}, {"auto_sync", false}});
  EXPECT_EQ(put.body["auto_sync"], false);
  // Turning auto_sync off clears is_enabled, yet the push called for below still uploads the
  // selected library.
  EXPECT_FALSE(cloud::is_enabled(w.db()));
  EXPECT_EQ(cloud::eligible_library_ids(w.db()), std::vector<int64_t>{family});
  EXPECT_EQ(w.push().uploaded_files, 1);
  EXPECT_EQ(w.originals().count("family/Photos/2019/f.jpg"), 1u);

  // Mode "shared": the libraries that have a share file in the archive's shares folder.
  db::config_set(w.db(), "orvane_path", path_utf8(w.app.master()));
  auto shares = w.app.master() / ".orvane" / "shares";
  fs::create_directories(shares);
  // The share file holds nothing but an x, so its name decides which library it belongs to. The
  // access file beside it does not make the family library a shared one.
  write_bytes(shares / "personal_20260101_120000.tolvshare", "x");
  write_bytes(shares / "family.access.json", "{}");
  ASSERT_EQ(w.app.put("/api/cloud/settings", {{"mode", "shared"}}).status, 200);
  EXPECT_EQ(cloud::eligible_library_ids(w.db()), std::vector<int64_t>{personal});

  // Stored values that do not read as settings fall back to their defaults.
  db::config_set(w.db(), "cloud_upload_mode", "everything");
  db::config_set(w.db(), "cloud_upload_library_ids", "[1, \"2\"]");
  auto read = cloud::read_settings(w.db());
  EXPECT_EQ(read.mode, "all");
  EXPECT_EQ(read.library_ids, (std::vector<int64_t>{1, 2}));
  db::config_set(w.db(), "cloud_upload_library_ids", "[1, 2.5]");
  EXPECT_TRUE(cloud::read_settings(w.db()).library_ids.empty());
  db::config_set(w.db(), "cloud_upload_library_ids", "not json");
  EXPECT_TRUE(cloud::read_settings(w.db()).library_ids.empty());

  // The API is stricter than the reading of stored values: a bad mode or id is answered with 422
  // instead of being replaced by a default.
  EXPECT_EQ(w.app.put("/api/cloud/settings", {{"mode", "some"}}).status, 422);
  EXPECT_EQ(w.app.put("/api/cloud/settings", {{"library_ids", {"x"}}}).status, 422);
}

// Each block builds its own world and brings about one or more refusals. Where two reasons hold at
// once, the answer shows which one is checked first.
TEST(Push, RefusalsComeInOrder) {
  {
    PushWorld w;
    auto r = w.start();
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["detail"],
              "This archive is empty, so there's nothing to push, and pushing would replace the "
              "cloud copy's index with an empty one. Import photos first, or use Restore from "
              "cloud.");
    EXPECT_EQ(cloud::push_job().status(), "idle");
  }
  {
    PushWorld w(false);
    w.add_row("personal", "Photos/2019/a.jpg", noise(300, 1));
    auto r = w.start();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["detail"], cloud::SIGN_IN_EXPIRED_MESSAGE);
    // Nobody is signed in here, yet the answer changes from 401 to 409, so a running restore is
    // checked before the sign-in. The flag lives outside the world and is lowered right after the
    // request, or later pushes would be refused too.
    cloud::set_restore_running(true);
    r = w.start();
    cloud::set_restore_running(false);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["detail"],
              "A restore from the cloud is running. Wait for it to finish first.");
    auto status = w.app.get("/api/cloud/status");
    EXPECT_EQ(status.body["signed_in"], false);
    EXPECT_EQ(status.body["job"]["status"], "idle");
  }
  {
    PushWorld w;
    w.add_row("personal", "Photos/2019/a.jpg", noise(300, 1));
    // The delay keeps the first push busy long enough for the second start and the wipe to arrive
    // while it is still running.
    w.gw.fault({{"method", "PUT"}, {"path", "/v1/media/*"}, {"delay_ms", 1500}});
    auto first = w.start();
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body["status"], "running");
    auto again = w.start();
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body["detail"], "A push is already running");
    auto wipe = w.app.post("/api/cloud/wipe");
    EXPECT_EQ(wipe.status, 409);
    EXPECT_EQ(wipe.body["detail"], "A push is in progress \xE2\x80\x94 cancel or wait, then retry");
    // The push runs on in the background after start returns. It has to end before the world it
    // works on goes out of scope.
    cloud::wait_for_push();
    EXPECT_EQ(cloud::push_job().status(), "done");
  }
}

TEST(Push, ACancelledPushEndsDoneWithoutRecordingACleanPush) {
  PushWorld w;
  for (int i = 0; i < 4; ++i)
    w.add_row("personal", "Photos/2019/c" + std::to_string(i) + ".jpg", noise(1000 + i, i));
  w.gw.fault({{"method", "PUT"}, {"path", "/v1/media/*"}, {"delay_ms", 1500}});
  ASSERT_EQ(w.start().status, 200);
  // Cancel while the first file is on its way.
  for (int i = 0; i < 500 && w.original_uploads().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(w.original_uploads().empty());
  auto cancel = w.app.post("/api/cloud/push/cancel");
  EXPECT_EQ(cancel.status, 200);
  cloud::wait_for_push();
  auto job = cloud::push_job().snapshot();
  EXPECT_EQ(job.status, "done");
  EXPECT_TRUE(job.cancel_requested);
  EXPECT_EQ(job.uploaded_files, 1) << "the file in flight finishes, no other starts";
  EXPECT_FALSE(db::config_get(w.db(), cloud::LAST_SYNC_KEY).has_value());
  // Unlike a full quota, a cancel also holds back the index and its manifest, so nothing under
  // .orvane/ may have gone up.
  for (const auto& [key, v] : w.objects()) EXPECT_FALSE(key.starts_with(".orvane/")) << key;
  EXPECT_EQ(w.bookkeeping_rows(), 1);
  w.expect_bookkeeping_held();
  // A cancel with no push running changes nothing.
  auto idle = w.app.post("/api/cloud/push/cancel");
  EXPECT_EQ(idle.body["status"], "done");
}

TEST(Push, LocalOnlyOriginalsStayOnThisPc) {
  PushWorld w;
  auto raw = w.add_row("personal", "Photos/2019/raw.dng", noise(3000, 1));
  w.db().execute("UPDATE media SET playable_status = 'ok', playable_ext = 'jpg' WHERE id = ?",
                 {raw});
  w.add_row("personal", "Originals/2019/clip.avi", noise(2000, 2), true, "video");
  w.add_row("personal", "Photos/2019/plain.jpg", noise(1000, 3));
  auto job = w.push();
  EXPECT_EQ(job.status, "done");
  // Local-only files are left out of the total altogether; they are not counted as skipped or
  // failed.
  EXPECT_EQ(job.total_files, 1);
  EXPECT_EQ(job.uploaded_files, 1);
  EXPECT_EQ(w.md5s(w.originals()),
            (std::map<std::string, std::string>{
                {"personal/Photos/2019/plain.jpg", md5_hex(noise(1000, 3))}}));
  // An uploaded original that becomes local-only later leaves the cloud.
  auto plain = w.db().fetchone("SELECT id FROM media WHERE filename = 'plain.jpg'")->get("id");
  // Neither the file nor its hash changes here, only the status in the row. An upload can thus
  // become stale because its photo is no longer eligible, not only because its content is
  // different.
  w.db().execute("UPDATE media SET playable_status = 'failed' WHERE id = ?", {plain});
  EXPECT_TRUE(cloud::has_stale_uploads(w.db()));
  auto second = w.push();
  EXPECT_EQ(second.deleted_files, 1);
  EXPECT_TRUE(w.originals().empty());
}

TEST(Push, AFileAboveTheThresholdGoesUpInPartsAndArrivesWhole) {
  PushWorld w;
  cloud::set_multipart_threshold_for_tests(1024 * 1024);
  w.gw.config({{"part_size", 512 * 1024}});
  // The odd 17 bytes force a short last part. With parts of 512 KiB, 3 MiB fill six of them and
  // the rest makes a seventh, which is the count checked at the end.
  std::string big = noise(3 * 1024 * 1024 + 17, 9);
  w.add_row("personal", "Videos/2019/big.mov", big, true, "video");
  w.add_row("personal", "Photos/2019/small.jpg", noise(700, 1));
  auto job = w.push();
  EXPECT_EQ(job.status, "done") << job.to_json().dump();
  EXPECT_EQ(job.uploaded_files, 2);
  EXPECT_EQ(job.uploaded_bytes, static_cast<int64_t>(big.size() + 700));
  EXPECT_EQ(w.originals()["personal/Videos/2019/big.mov"]["md5"], md5_hex(big));
  auto state = w.gw.state();
  EXPECT_EQ(state["completed_uploads"], 1);
  // No multipart upload may stay open at the gateway once the file has been put together.
  EXPECT_EQ(state["open_uploads"], 0);
  size_t parts = 0;
  for (const auto& r : w.gw.requests())
    if (r["method"] == "PUT" && r["path"].get<std::string>().starts_with("/v1/uploads/")) ++parts;
  EXPECT_EQ(parts, 7u);
}

// A file that another program rewrote after it was indexed goes up as it is now, but its index
// entry names another content: recorded as uploaded, the cloud copy would claim what it does not
// hold and a restore would refuse it. One PUT and one in parts alike.
TEST(Push, AFileChangedSinceItWasIndexedIsNeverRecordedAsBackedUp) {
  for (bool parts : {false, true}) {
    SCOPED_TRACE(parts ? "in parts" : "one PUT");
    PushWorld w;
    if (parts) {
      cloud::set_multipart_threshold_for_tests(1024 * 1024);
      w.gw.config({{"part_size", 512 * 1024}});
    }
    // The larger size, 2 MiB and 5 bytes, lies above the 1 MiB threshold and goes up in parts. The
    // 900 bytes go up in one request.
    size_t size = parts ? 2 * 1024 * 1024 + 5 : 900;
    auto changed = w.add_row("personal", "Photos/2019/edited.jpg", noise(size, 3));
    // The new content has exactly the length of the old one, so comparing sizes would miss the
    // change; only the content gives it away.
    write_bytes(w.library_root("personal") / "Photos/2019/edited.jpg", noise(size, 4));
    auto kept = w.add_row("personal", "Photos/2019/kept.jpg", noise(size, 5));
    auto job = w.push();
    EXPECT_EQ(job.status, "done") << job.to_json().dump();
    EXPECT_EQ(job.uploaded_files, 1);
    EXPECT_EQ(job.failed_files, 1);
    ASSERT_EQ(job.errors.size(), 1u);
    EXPECT_EQ(job.errors[0].file, "edited.jpg");
    EXPECT_EQ(job.errors[0].message, cloud::CHANGED_ON_DISK_MESSAGE);
    EXPECT_FALSE(w.db().fetchone("SELECT 1 FROM cloud_uploads WHERE media_id = ?", {changed}));
    auto up = w.db().fetchone("SELECT hash FROM cloud_uploads WHERE media_id = ?", {kept});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->get("hash").as_text(), md5_hex(noise(size, 5)));
    EXPECT_EQ(w.originals()["personal/Photos/2019/kept.jpg"]["md5"], md5_hex(noise(size, 5)));
    EXPECT_FALSE(db::config_get(w.db(), cloud::LAST_SYNC_KEY).has_value());
  }
}

TEST(Push, ALongPushRefreshesTheCloudIndexOnTheWay) {
  PushWorld w;
  for (int i = 0; i < 3; ++i)
    w.add_row("personal", "Photos/2019/r" + std::to_string(i) + ".jpg", noise(900 + i, i));
  // With an interval of zero a refresh is due after each upload. Three files give three refreshes,
  // and the closing upload of the index makes four.
  cloud::set_index_refresh_for_tests(0.0);
  auto job = w.push();
  // The override is global and would otherwise carry over into later tests.
  cloud::set_index_refresh_for_tests(std::nullopt);
  EXPECT_EQ(job.status, "done") << job.to_json().dump();
  size_t index_puts = 0;
  for (const auto& r : w.gw.requests())
    if (r["method"] == "PUT" && r["path"] == "/v1/media/.orvane/orvane.db") ++index_puts;
  EXPECT_GE(index_puts, 4u) << "after each of the three uploads, and once at the end";
}

TEST(Push, OversizedFilesAreSetAsideWithoutFailing) {
  PushWorld w;
  const int64_t limit = 4 * 1024 * 1024;  // room for the index snapshot, not for the video
  w.gw.config({{"max_file_bytes", limit}});
  w.add_row("personal", "Photos/2019/small.jpg", noise(4000, 1));
  // One byte above the limit is enough to be set aside, which pins down the boundary.
  w.add_row("personal", "Videos/2019/large.mp4", noise(limit + 1, 2), true, "video");
  auto job = w.push();
  EXPECT_EQ(job.status, "done") << job.to_json().dump();
  EXPECT_EQ(job.max_file_bytes, limit);
  EXPECT_EQ(job.oversized_files, 1);
  ASSERT_EQ(job.oversized.size(), 1u);
  // An oversized entry names the library and the file name without the folders between, whereas an
  // upload error carries the file name alone.
  EXPECT_EQ(job.oversized[0].file, "personal/large.mp4");
  EXPECT_EQ(job.oversized[0].size_bytes, limit + 1);
  EXPECT_EQ(job.oversized[0].limit_bytes, limit);
  EXPECT_EQ(job.failed_files, 0) << job.to_json().dump();
  EXPECT_EQ(job.uploaded_files, 1);
  EXPECT_EQ(w.original_uploads().size(), 1u) << "the large file was never offered";
}

// A refused, rate-limited or cut upload is never recorded as uploaded, and the next push
// finishes the job.
TEST(Push, FailedUploadsAreNeverRecorded) {
  struct Case {
    const char* name;
    json fault;
    const char* status;   // of the push with the fault
    const char* message;  // start of the push's message, when it ended in error
  };
  std::vector<Case> cases = {
      {"server error", {{"status", 503}, {"body", "{\"error\":\"busy\"}"}}, "done", nullptr},
      {"rate limited",
       {{"status", 429}, {"retry_after", 1}, {"body", "{\"error\":\"slow_down\"}"}},
       "done",
       nullptr},
      {"cut connection", {{"cut", true}, {"cut_after", 4096}}, "error", "No internet connection: "},
      {"cut part",
       {{"cut", true}, {"cut_after", 1024}, {"path", "/v1/uploads/*"}, {"times", 0}},
       "error",
       "No internet connection: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushWorld w;
    // With a 64 KiB threshold the two photos go up in one request each, while the 100000 bytes of
    // c.mov are split into 32 KiB parts: three full ones and a last one of 1696 bytes.
    cloud::set_multipart_threshold_for_tests(64 * 1024);
    w.gw.config({{"part_size", 32 * 1024}});
    w.add_row("personal", "Photos/2019/a.jpg", noise(10000, 1));
    w.add_row("personal", "Photos/2019/b.jpg", noise(20000, 2));
    w.add_row("personal", "Videos/2019/c.mov", noise(100000, 3), true, "video");
    json f = c.fault;
    f["method"] = "PUT";
    // A case without a path of its own hits the second media upload. Files go up in ascending
    // size, so a.jpg is stored first and b.jpg meets the fault. The case with its own path leaves
    // both photos alone and strikes the parts of c.mov.
    if (!f.contains("path")) {
      f["path"] = "/v1/media/*";
      f["nth"] = 2;
    }
    w.gw.fault(f);
    auto job = w.push();
    // An answer from the gateway, even 503 or 429, costs only the file concerned and the run ends
    // as done. A broken connection ends the whole run as an error.
    EXPECT_EQ(job.status, c.status) << job.to_json().dump();
    if (c.message) {
      ASSERT_TRUE(job.message);
      EXPECT_TRUE(job.message->starts_with(c.message)) << *job.message;
    }
    EXPECT_GE(job.failed_files, 1);
    // The cases stop at different points, so only an upper bound fits them all. That the recorded
    // rows match the cloud is checked separately below.
    EXPECT_LT(w.bookkeeping_rows(), 3);
    w.expect_bookkeeping_held();
    EXPECT_FALSE(db::config_get(w.db(), cloud::LAST_SYNC_KEY));

    w.gw.clear_faults();
    auto again = w.push();
    EXPECT_EQ(again.status, "done") << again.to_json().dump();
    EXPECT_EQ(again.failed_files, 0);
    EXPECT_EQ(w.bookkeeping_rows(), 3);
    EXPECT_EQ(w.md5s(w.originals()), w.expected_originals());
    w.expect_bookkeeping_held();
  }
}

TEST(Push, AnUnreachableGatewayEndsTheRun) {
  PushWorld w;
  w.add_row("personal", "Photos/2019/a.jpg", noise(300, 1));
  // Cutting the account usage request is enough to end the run before a single file is recorded,
  // and the message names the request that failed.
  w.gw.fault({{"path", "/v1/account/usage"}, {"cut", true}});
  auto job = w.push();
  EXPECT_EQ(job.status, "error");
  ASSERT_TRUE(job.message);
  EXPECT_TRUE(job.message->starts_with("No internet connection: GET /v1/account/usage: "))
      << *job.message;
  EXPECT_EQ(w.bookkeeping_rows(), 0);
}

TEST(Push, StatusAndWipe) {
  PushWorld w;
  w.add_row("personal", "Photos/2019/a.jpg", noise(300, 1));
  w.add_row("family", "Photos/2019/b.jpg", noise(400, 2));
  auto status = w.app.get("/api/cloud/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body["signed_in"], true);
  EXPECT_EQ(status.body["settings"]["mode"], "all");
  EXPECT_EQ(status.body["summary"]["eligible_files"], 2);
  EXPECT_EQ(status.body["summary"]["eligible_bytes"], 700);
  EXPECT_EQ(status.body["job"]["status"], "idle");
  std::vector<std::string> keys;
  // The raw text is parsed again because the usual json type sorts its keys, which would hide the
  // order in which the job's fields are sent.
  auto ordered = nlohmann::ordered_json::parse(status.raw);
  for (const auto& [k, v] : ordered["job"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "status", "total_files", "total_bytes", "uploaded_files", "uploaded_bytes",
                      "skipped_files", "failed_files", "oversized_files", "missing_local_files",
                      "deleted_files", "deleted_bytes", "current_file", "errors", "oversized",
                      "max_file_bytes", "message", "started_at", "finished_at"}));
  ASSERT_EQ(w.push().uploaded_files, 2);
  // A derived object's row is planted by hand so that the wipe has to clear this table as well as
  // the one for originals.
  w.db().execute(
      "INSERT INTO cloud_derived (cloud_key, hash, kind, size_bytes) VALUES "
      "('x/.thumbs/ab/ab.s.jpg', "
      "'ab', 'thumb', 10)");

  auto wiped = w.app.post("/api/cloud/wipe");
  ASSERT_EQ(wiped.status, 200) << wiped.raw;
  // Lower bounds, because the wipe also removes the index and manifest that the push put beside
  // the two originals of 300 and 400 bytes.
  EXPECT_GE(wiped.body["deleted"].get<int64_t>(), 2);
  EXPECT_GE(wiped.body["freed"].get<int64_t>(), 700);
  EXPECT_TRUE(w.objects().empty());
  EXPECT_EQ(w.bookkeeping_rows(), 0);
  EXPECT_FALSE(w.db().fetchone("SELECT 1 FROM cloud_derived"));
  // With the bookkeeping gone both photos are pending again, so the next push would send them
  // anew.
  EXPECT_EQ(cloud::pending_uploads(w.db()).files, 2);

  w.gw.fault({{"method", "DELETE"},
              {"path", "/v1/account/media"},
              {"status", 500},
              {"body", "{\"error\":\"down\"}"}});
  auto refused = w.app.post("/api/cloud/wipe");
  // The gateway's own 500 reaches the caller as a 502, with the original status kept in the detail
  // text.
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(
      refused.body["detail"].get<std::string>().starts_with("Gateway wipe failed: HTTP 500"))
      << refused.raw;
  cloud::delete_credentials();
  auto out = w.app.post("/api/cloud/wipe");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body["detail"], "Not signed in \xE2\x80\x94 connect your Tessaly account first");
}

}  // namespace
}  // namespace orvane::testing
