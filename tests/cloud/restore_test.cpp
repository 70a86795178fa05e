// Restoring an empty archive from a cloud copy that the gateway stand-in holds, through the real
// HTTP application. The cloud copy is a real archive made by the import, its originals put at
// their keys, its viewing copies and index published by the push's own code.
#include "cloud/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/cloud_sync.h"
#include "cloud/gateway.h"
#include "cloud/http_client.h"
#include "cloud/pairing.h"
#include "cloud/push_job.h"
#include "cloud/sync_state.h"
#include "cloud/uplink.h"
#include "db/paths.h"
#include "maintenance/housekeeping.h"
#include "maintenance/playable.h"
#include "organizer/import/pipeline.h"
#include "platform/job_lock.h"
#include "support/app_fixture.h"
#include "support/image_fixtures.h"
#include "support/import_fixtures.h"
#include "support/lock_holder.h"
#include "support/media_fixtures.h"
#include "support/private_network.h"
#include "support/standins.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Given to the gateway at its start and written into the credentials; the two must match for a
// request to be accepted.
const std::string TOKEN = "restore-test-token-5d1e";

// The signed-in PC and the account's gateway.
struct Cloud {
  // The order of the members matters: the home exists before the constructor saves the
  // credentials, and the gateway's folder exists before the gateway is started on it.
  TempHome home;
  TempDir gw_root{"orvane-restore-gw"};
  Standin gw{"gateway", {"--root", gw_root.path().string(), "--token", TOKEN}};
  cloud::Credentials creds;

  Cloud() {
    // The trailing slash is deliberate input: keys have to be joined to the address correctly in
    // spite of it.
    creds.gateway_url = gw.url() + "/";
    creds.identity_url = "http://127.0.0.1:9";
    creds.access_token = TOKEN;
    // A day ahead, so that no test here has to renew the token; the identity address is not meant
    // to answer.
    creds.expires_at = static_cast<int64_t>(unix_now()) + 86400;
    creds.sub = "user-1";
    cloud::save_credentials(creds);
    // The preview cache and the push job belong to the whole process and would otherwise carry
    // over from the test before.
    cloud::clear_preview_cache();
    cloud::push_job().clear_for_tests();
  }
  ~Cloud() { cloud::set_timeout_override(std::nullopt); }

  // The gateway keeps each object as a plain file under its key, so tests can move, alter or
  // delete cloud content directly on disk.
  fs::path object(const std::string& key) const { return gw_root.path() / "objects/account" / key; }
  int gets_of(const std::string& key) {
    return static_cast<int>(gw.requests_to("GET", "/v1/media/" + key).size());
  }
};

// An archive to back up: files imported into its libraries by the real import.
struct Source {
  AppFixture app;
  TempDir src{"orvane-restore-src"};
  // Numbers the import folders and also the snapshots that publish copies into the same directory,
  // so no two share a name.
  int batch = 0;

  db::Database& db() { return app.db(); }

  void import(const std::string& slug, const std::map<std::string, std::string>& files) {
    auto dir = src / ("batch" + std::to_string(++batch));
    for (const auto& [name, bytes] : files) write_bytes(dir / name, bytes);
    import_folder(slug, dir);
  }
  // Apart from import, so that files already made on disk, such as a video, can be imported as
  // well.
  void import_folder(const std::string& slug, const fs::path& dir) {
    auto source = organizer::get_or_create_source(db(), resolve_path(dir));
    auto library = organizer::resolve_library(db(), slug);
    auto root = db::library_root_from_row(db(), library);
    auto r = organizer::import_source_with_db(db(), source, library, resolve_path(*root),
                                              resolve_path(dir));
    // A fatal assertion only leaves this function. The test goes on, so later checks may fail as a
    // consequence.
    ASSERT_EQ(r.errors, 0);
  }
  int64_t id_of(const std::string& filename) {
    // The row is used without a check: the name must exist, and it should be unique in the
    // archive.
    return db().fetchone("SELECT id FROM media WHERE filename = ?", {filename})->get("id").as_int();
  }
};

// Rows expected back without their original: those whose viewing copy is ready or has failed, and
// those below Originals/. The search result must be 0, so the folder counts only at the start of
// the path.
bool local_only(const db::Row& r) {
  auto status = r.get("playable_status").as_text();
  return status == "ok" || status == "failed" ||
         r.get("rel_path").as_text().rfind("Originals/", 0) == 0;
}

// Rows in the trash are left out. The id order gives the same sequence on each run, and the
// library's folder is included because paths on disk start with it, while cloud keys start with
// the slug.
const char* LIVE_ROWS =
    "SELECT m.id, m.hash, m.rel_path, m.filename, m.file_size, m.playable_status, "
    "m.playable_ext, l.slug, l.folder FROM media m JOIN libraries l ON l.id = m.library_id "
    "WHERE m.deleted_at IS NULL ORDER BY m.id";

// A real backup push of the archive to the account's gateway; `edit` may then change the
// snapshot the gateway holds. Answers a copy of it.
fs::path publish(Cloud& c, Source& s, const std::function<void(sqlite3*)>& edit = {}) {
  // The push runs in the background, so its final record is read only after the wait. These checks
  // are non-fatal because fatal ones cannot be used in a function that returns a value.
  cloud::start_push_job(s.db());
  cloud::wait_for_push();
  auto published = cloud::push_job().snapshot();
  EXPECT_EQ(published.status, "done") << published.to_json().dump();
  EXPECT_EQ(published.failed_files, 0) << published.to_json().dump();
  EXPECT_TRUE(fs::exists(c.object(".orvane/manifest.json")));
  auto index = c.object(cloud::CLOUD_INDEX_KEY);
  // The edit goes into the gateway's file alone. The source database keeps its true paths and
  // hashes, which the tests later use as the reference.
  if (edit) {
    sqlite3* out = nullptr;
    EXPECT_EQ(sqlite3_open(index.c_str(), &out), SQLITE_OK);
    edit(out);
    sqlite3_close(out);
  }
  auto snap = s.src / ("snapshot" + std::to_string(++s.batch) + ".db");
  fs::copy_file(index, snap, fs::copy_options::overwrite_existing);
  return snap;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Waits for a restore to leave the running state, for a minute at most. Call it after the start
// was accepted: any other status counts as the end, including one left from an earlier run.
json wait_restore(AppFixture& app) {
  double end = monotonic_seconds() + 60;
  while (monotonic_seconds() < end) {
    auto a = app.get("/api/cloud/restore/status");
    if (a.body.is_object() && a.body["status"] != "running") {
      // The status can turn final shortly before the worker has ended. Waiting for it here lets
      // callers look at files and locks straight away.
      cloud::wait_for_restore();
      return a.body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ADD_FAILURE() << "the restore did not end";
  return {};
}

// Returns while the restore is still going on, so unlike wait_restore it does not wait for the
// worker. The condition sees the whole status body.
json wait_until(AppFixture& app, const std::function<bool(const json&)>& ready) {
  double end = monotonic_seconds() + 30;
  while (monotonic_seconds() < end) {
    auto a = app.get("/api/cloud/restore/status");
    if (ready(a.body)) return a.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the restore never reached the expected state";
  return {};
}

// Starts a restore into `target` that the gateway holds on the source's first photo, and waits
// until it is downloading; `c.gw.config({{"hold_download", nullptr}})` lets it go on. False when
// the start was refused.
bool start_held_restore(Cloud& c, Source& s, AppFixture& target) {
  // The library's slug is fixed here, so the photo with the lowest id must be in the personal
  // library.
  auto first_key =
      "personal/" +
      s.db().fetchone("SELECT rel_path FROM media ORDER BY id LIMIT 1")->get("rel_path").as_text();
  // The hold has to be in place before the start, or the small photo could be through before it
  // takes effect.
  c.gw.config({{"hold_download", {{"key", first_key}, {"after", 100}}}});
  auto started = target.post("/api/cloud/restore");
  EXPECT_EQ(started.status, 200) << started.raw;
  if (started.status != 200) return false;
  wait_until(target, [](const json& j) { return j["phase"] == "files"; });
  return true;
}

// Names below `root` that a download left half-written.
std::vector<std::string> part_files(const fs::path& root) {
  std::vector<std::string> out;
  // The length test asks for a name in front of the suffix: ".part" alone has 5 characters and is
  // not counted.
  for (const auto& f : tree_files(root))
    if (f.size() > 5 && f.ends_with(".part")) out.push_back(f);
  return out;
}

// Turns whole rows into JSON, so two archives can be compared column by column without naming the
// columns. The table name goes into the SQL as it is, so pass only fixed names.
std::vector<json> table(db::Database& db, const std::string& name) {
  std::vector<json> out;
  for (const auto& r : db.fetchall("SELECT * FROM " + name + " ORDER BY rowid"))
    out.push_back(json::parse(r.to_json().dump()));
  return out;
}

std::vector<json> table(const fs::path& file, const std::string& name) {
  db::Database d(file);
  d.connect();
  auto rows = table(d, name);
  d.close();
  return rows;
}

// The variant sets both the picture and the day: variant 4 gives the 5th of June. Keep it below
// 30, as June has no later day.
std::string dated(int year, int variant) {
  return dated_jpeg(year, 6, 1 + variant, variant);
}

// The source archive mixes dated and undated photos, a format that needs a viewing copy, a second
// library, a collection, a trashed photo and, if possible, a video. It is pushed, restored on a
// second PC, and then both are compared file by file and row by row.
TEST(Restore, RoundTripBringsBackEveryFileAndRowOfAVariedArchive) {
  Cloud c;
  Source s;
  std::map<std::string, std::string> personal = {
      {"exif_2019.jpg", dated(2019, 1)},         {"exif_2021.jpg", dated(2021, 2)},
      {"plain.png", make_image(".png", 80, 60)}, {"scan.tif", make_image(".tif", 640, 480)},
      {"to_trash.jpg", dated(2020, 3)},
  };
  s.import("personal", personal);
  s.import("family", {{"family_2018.jpg", dated(2018, 4)}, {"family.gif", make_image(".gif")}});
  // Without ffmpeg the test still runs, only without the video; the expected counts below follow
  // this flag.
  bool video = ffmpeg_path().has_value();
  if (video) {
    auto dir = s.src / "videos";
    fs::create_directories(dir);
    VideoShape clip;
    clip.creation_time = "2022-03-04T05:06:07Z";
    make_video(dir / "clip.mp4", clip);
    s.import_folder("family", dir);
  }
  // Viewing copies for what a browser cannot show (the TIFF), then a collection and the trash.
  maintenance::run(s.db());
  auto tif = s.db().fetchone("SELECT playable_status, rel_path FROM media WHERE filename = ?",
                             {"scan.tif"});
  // The checks on viewing copies mean nothing unless the TIFF really has one.
  ASSERT_EQ(tif->get("playable_status").as_text(), "ok");
  auto coll = s.app.post("/api/collections", {{"name", "Summer"}});
  ASSERT_EQ(coll.status, 200) << coll.raw;
  auto added =
      s.app.post("/api/collections/" + std::to_string(coll.body["id"].get<int64_t>()) + "/items",
                 {{"media_ids", {s.id_of("exif_2019.jpg"), s.id_of("family_2018.jpg")}}});
  ASSERT_EQ(added.status, 200) << added.raw;
  // Trashed before the push, so the row travels with the index but is not among the live items and
  // its file is not expected back.
  auto trashed = s.app.post("/api/media/bulk-delete", {{"ids", {s.id_of("to_trash.jpg")}}});
  ASSERT_EQ(trashed.status, 200) << trashed.raw;
  auto snapshot = publish(c, s);

  // A second PC with a home folder of its own, signed in to the same account: an empty archive,
  // one pairing of its own.
  TempHome second_home;
  // The credentials belong to the home folder in use. The new home has none until they are saved
  // again.
  cloud::save_credentials(c.creds);
  AppFixture b;
  // Guards the comparison: if both archives shared one folder, each file would trivially match
  // itself.
  ASSERT_NE(resolve_path(b.master()), resolve_path(s.app.master()));
  std::string pair_token = "ABCD-EFGH-JKLM";
  // Put in before the restore replaces the index, to show that the pairings of this PC are carried
  // over.
  b.db().execute("INSERT INTO pairings (token_hash, label) VALUES (?, 'Nimbrel')",
                 {cloud::token_hash(pair_token)});

  auto preview = b.get("/api/cloud/restore/preview");
  ASSERT_EQ(preview.status, 200) << preview.raw;
  int64_t live =
      s.db().fetchone("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL")->values()[0].as_int();
  // Four live photos in one library and two in the other make 6; a video raises live to 7 but not
  // this number.
  EXPECT_EQ(preview.body["photos"], live - (video ? 1 : 0));
  EXPECT_EQ(preview.body["videos"], video ? 1 : 0);
  EXPECT_EQ(preview.body["collections"], 1);
  // The photos without EXIF are dated by their file times, today.
  EXPECT_EQ(preview.body["first_year"], 2018);
  EXPECT_GE(preview.body["last_year"].get<int>(), video ? 2022 : 2021);
  EXPECT_EQ(preview.body["available_items"], live);  // the TIFF through its viewing copy
  EXPECT_EQ(preview.body["index_bytes"], static_cast<int64_t>(fs::file_size(snapshot)));
  ASSERT_EQ(preview.body["libraries"].size(), 2u);
  EXPECT_EQ(preview.body["libraries"][0]["name"], "Personal");
  // Five files were imported into this library and one is in the trash, so 4 remain.
  EXPECT_EQ(preview.body["libraries"][0]["items"], 4);
  EXPECT_FALSE(fs::exists(b.db_path().parent_path() / cloud::PREVIEW_DB_NAME));

  auto started = b.post("/api/cloud/restore");
  ASSERT_EQ(started.status, 200) << started.raw;
  // The restore runs in the background and may already have ended when the start is answered.
  EXPECT_TRUE(started.body["status"] == "running" || started.body["status"] == "done");
  auto done = wait_restore(b);
  ASSERT_EQ(done["status"], "done") << done.dump();
  // Each live item counts once, whether its original or only its viewing copy is fetched.
  EXPECT_EQ(done["total_files"], live);
  EXPECT_EQ(done["downloaded_files"], live);
  // The TIFF, and the video when its codec is not one a browser plays.
  int64_t copies = s.db()
                       .fetchone(
                           "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL AND "
                           "playable_status = 'ok'")
                       ->values()[0]
                       .as_int();
  EXPECT_GE(copies, 1);
  // Items that came as a viewing copy only are also included in downloaded_files; they are a part
  // of it, not an addition.
  EXPECT_EQ(done["copy_only_files"], copies);
  EXPECT_EQ(done["copies_restored"], copies);
  EXPECT_EQ(done["failed_files"], 0) << done.dump();
  EXPECT_EQ(done["missing_files"], 0);
  EXPECT_EQ(done["downloaded_bytes"], done["total_bytes"]);
  EXPECT_EQ(done["local_is_empty"], false);
  // The phase keeps its last value after the end; the status field tells that the run is over.
  EXPECT_EQ(done["phase"], "finishing");

  // Every file where it was, byte for byte; the TIFF's viewing copy in place of its original.
  for (const auto& r : s.db().fetchall(LIVE_ROWS)) {
    auto rel = r.get("folder").as_text() + "/" + r.get("rel_path").as_text();
    auto hash = r.get("hash").as_text();
    // For these rows the original must be absent and the viewing copy must equal the source's.
    // Copies are found by content hash and extension under the library folder, not by the item's
    // own path.
    if (local_only(r)) {
      EXPECT_FALSE(fs::exists(b.master() / rel)) << rel;
      auto copy_a = indexer::playable_path(s.app.master() / r.get("folder").as_text(), hash,
                                           r.get("playable_ext").as_text());
      auto copy_b = indexer::playable_path(b.master() / r.get("folder").as_text(), hash,
                                           r.get("playable_ext").as_text());
      // The row's hash describes the original, so the copy can only be compared with the copy on
      // the first PC.
      EXPECT_EQ(file_md5(copy_b), file_md5(copy_a)) << rel;
      // Marks an item whose original is not on this PC, so that the absent file is not taken for a
      // loss.
      EXPECT_EQ(b.db()
                    .fetchone("SELECT original_elsewhere FROM media WHERE id = ?", {r.get("id")})
                    ->values()[0]
                    .as_int(),
                1);
    } else {
      ASSERT_TRUE(fs::is_regular_file(b.master() / rel)) << rel;
      EXPECT_EQ(file_md5(b.master() / rel), hash) << rel;
    }
  }
  EXPECT_TRUE(part_files(b.master()).empty());
  // Every row as the original archive holds it.
  for (const char* t : {"libraries", "collections", "collection_items", "cloud_uploads",
                        "cloud_derived", "sources", "deleted_hashes"})
    EXPECT_EQ(table(b.db(), t), table(s.db(), t)) << t;
  auto rows_b = table(b.db(), "media");
  auto rows_a = table(s.db(), "media");
  ASSERT_EQ(rows_b.size(), rows_a.size());
  for (size_t i = 0; i < rows_a.size(); ++i) {
    // The one column that may differ: it is set on the PC that received only the copy. Everything
    // else, ids and trashed rows included, must be equal.
    rows_a[i].erase("original_elsewhere");
    rows_b[i].erase("original_elsewhere");
    EXPECT_EQ(rows_b[i], rows_a[i]) << rows_a[i]["filename"];
  }
  // This PC's folder and its pairing, not the old PC's.
  EXPECT_EQ(resolve_path(*db::master_path(b.db())), resolve_path(b.master()));
  EXPECT_EQ(cloud::lookup_active_pairing(b.db(), pair_token).reason, "valid");
  // The index that was in place before the restore is kept under its own name, while the
  // downloaded working file is gone after the swap.
  EXPECT_TRUE(fs::exists(b.db_path().parent_path() / cloud::BEFORE_RESTORE_DB_NAME));
  EXPECT_FALSE(fs::exists(b.db_path().parent_path() / cloud::RESTORE_DB_NAME));
  // The archive is live: its listing shows the restored photos.
  auto stats = b.get("/api/stats");
  EXPECT_EQ(stats.body["total"], live);

  // Filled now, so a second restore is refused.
  auto again = b.post("/api/cloud/restore");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["detail"], cloud::NOT_EMPTY_MESSAGE);
}

// A small archive of photos, published; answers their file names in id order.
std::vector<std::string> small_archive(Cloud& c, Source& s, int photos,
                                       const std::function<void(sqlite3*)>& edit = {}) {
  std::map<std::string, std::string> files;
  std::vector<std::string> names;
  for (int i = 0; i < photos; ++i) {
    auto name = "p" + std::to_string(10 + i) + ".jpg";
    // The year repeats after five photos, but the variant goes on counting, so contents differ:
    // the seventh photo has year 2016 and variant 6.
    files[name] = dated(2015 + i % 5, i);
    names.push_back(name);
  }
  s.import("personal", files);
  publish(c, s, edit);
  return names;
}

// Takes the path from the source database, because the published snapshot may have been edited to
// hold another one.
fs::path restored_path(AppFixture& b, Source& s, const std::string& filename) {
  auto r = s.db().fetchone(
      "SELECT l.folder, m.rel_path FROM media m JOIN libraries l ON l.id = m.library_id WHERE "
      "m.filename = ?",
      {filename});
  return b.master() / r->get("folder").as_text() / r->get("rel_path").as_text();
}

// Six photos, each with a fate of its own, in one run: one comes back, one is missing and four
// fail. None of the failures may stop the others.
TEST(Restore, RecordedKeysPathsOutsideTheArchiveMissingAndCorruptedFiles) {
  Cloud c;
  Source s;
  auto names = small_archive(c, s, 6, [](sqlite3* snap) {
    // p10 went up under another library's key; p11 points out of the master folder; p12 at the
    // index itself; p13 has no library path.
    exec(snap,
         "UPDATE cloud_uploads SET cloud_key = 'family/moved/p10.jpg' WHERE media_id = (SELECT "
         "id FROM media WHERE filename = 'p10.jpg')");
    // From the library's folder, one step up is the master folder and the second step leaves it,
    // so this file would land beside the archive. The check for x.jpg further down looks exactly
    // there.
    exec(snap, "UPDATE media SET rel_path = '../../x.jpg' WHERE filename = 'p11.jpg'");
    // This path stays inside the master folder but would overwrite the index, so it has to be
    // refused too, with the same message.
    exec(snap, "UPDATE media SET rel_path = '../.orvane/orvane.db' WHERE filename = 'p12.jpg'");
    exec(snap, "UPDATE media SET rel_path = NULL WHERE filename = 'p13.jpg'");
  });
  auto p10_key =
      "personal/" + s.db()
                        .fetchone("SELECT rel_path FROM media WHERE filename = 'p10.jpg'")
                        ->get("rel_path")
                        .as_text();
  // The object is moved to the key the edited record names. The photo can then be found only
  // through that record, not through a key built from its path.
  fs::create_directories(c.object("family/moved"));
  fs::rename(c.object(p10_key), c.object("family/moved/p10.jpg"));
  // p14 is gone from the cloud; p15's stored bytes were altered.
  auto rel = [&](const std::string& n) {
    return "personal/" + s.db()
                             .fetchone("SELECT rel_path FROM media WHERE filename = ?", {n})
                             ->get("rel_path")
                             .as_text();
  };
  fs::remove(c.object(rel("p14.jpg")));
  auto altered = read_file(c.object(rel("p15.jpg")));
  // Flips a single bit in the middle. The size stays the same, so only the hash can reveal the
  // change.
  altered[altered.size() / 2] ^= 0x20;
  write_bytes(c.object(rel("p15.jpg")), altered);

  AppFixture b;
  ASSERT_EQ(b.post("/api/cloud/restore").status, 200);
  auto done = wait_restore(b);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["total_files"], 6);
  EXPECT_EQ(done["downloaded_files"], 1);
  EXPECT_EQ(
      file_md5(restored_path(b, s, "p10.jpg")),
      s.db().fetchone("SELECT hash FROM media WHERE filename = 'p10.jpg'")->values()[0].as_text());
  EXPECT_EQ(done["missing_files"], 1);
  // The label uses the library's folder name, the key its slug: the 9 characters of "personal/"
  // are cut off and "Personal/" is put in front.
  EXPECT_EQ(done["missing"], json::array({"Personal/" + rel("p14.jpg").substr(9)}));
  EXPECT_EQ(done["mismatched_files"], 1);
  EXPECT_FALSE(fs::exists(restored_path(b, s, "p15.jpg"))) << "altered bytes are never kept";
  // The two refused paths, the row without a path and the altered file. The missing object is
  // counted apart, so 1 downloaded, 1 missing and 4 failed make up the 6.
  EXPECT_EQ(done["failed_files"], 4);
  std::map<std::string, std::string> errors;
  for (const auto& e : done["errors"]) errors[e["file"]] = e["message"];
  EXPECT_EQ(errors["Personal/../../x.jpg"], cloud::OUTSIDE_MASTER_MESSAGE);
  EXPECT_EQ(errors["Personal/../.orvane/orvane.db"], cloud::OUTSIDE_MASTER_MESSAGE);
  EXPECT_EQ(errors["Personal/p13.jpg"], cloud::NO_LIBRARY_PATH_MESSAGE);
  EXPECT_EQ(errors["Personal/" + rel("p15.jpg").substr(9)], cloud::MISMATCH_MESSAGE);
  EXPECT_FALSE(fs::exists(b.master().parent_path() / "x.jpg"));
  EXPECT_TRUE(part_files(b.master()).empty());
  // The index went in whole, and it is this archive's live index.
  EXPECT_EQ(cloud::local_media_count(b.db()), 6);
}

// Parallel downloads of rows that share a path would write to the same temporary file. They have
// to take turns, so that one complete file results.
TEST(Restore, RowsNamingOneFileAreFetchedOneAfterAnother) {
  Cloud c;
  Source s;
  // Four rows, one path: each row's own object downloads to the same file.
  auto names = small_archive(c, s, 4, [](sqlite3* snap) {
    exec(snap,
         "UPDATE media SET rel_path = (SELECT rel_path FROM media WHERE filename = 'p10.jpg') "
         "WHERE filename <> 'p10.jpg'");
  });
  // Slow downloads, so that the parallel ones would overlap.
  c.gw.fault(
      {{"method", "GET"}, {"path", "/v1/media/personal/*"}, {"delay_ms", 200}, {"times", 0}});
  AppFixture b;
  ASSERT_EQ(b.post("/api/cloud/restore").status, 200);
  auto done = wait_restore(b);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["failed_files"], 0) << done.dump();
  // How many rows find the file already in place depends on the order, so only the sum is fixed:
  // each of the 4 rows is either downloaded or skipped.
  EXPECT_EQ(done["downloaded_files"].get<int>() + done["skipped_files"].get<int>(), 4);
  std::set<std::string> hashes;
  for (const auto& n : names)
    hashes.insert(
        s.db().fetchone("SELECT hash FROM media WHERE filename = ?", {n})->values()[0].as_text());
  auto file = restored_path(b, s, "p10.jpg");
  // Which row wins is left open. A mixture of two downloads would match none of the four hashes.
  EXPECT_EQ(hashes.count(file_md5(file)), 1u) << "a whole file of one of the rows";
  EXPECT_TRUE(part_files(b.master()).empty());
}

TEST(Restore, GatewayFaultsDuringDownloadAreRecordedAndTheRestGoesOn) {
  Cloud c;
  Source s;
  auto names = small_archive(c, s, 5);
  auto key_of = [&](const std::string& n) {
    return "personal/" + s.db()
                             .fetchone("SELECT rel_path FROM media WHERE filename = ?", {n})
                             ->get("rel_path")
                             .as_text();
  };
  // Two kinds of failure: an error status before any content, and below it a connection cut while
  // the answer is being sent.
  c.gw.fault({{"method", "GET"},
              {"path", "/v1/media/" + key_of("p11.jpg")},
              {"status", 503},
              {"body", "{\"error\":\"busy\"}"}});
  c.gw.fault({{"method", "GET"}, {"path", "/v1/media/" + key_of("p13.jpg")}, {"cut", true}});
  AppFixture b;
  ASSERT_EQ(b.post("/api/cloud/restore").status, 200);
  auto done = wait_restore(b);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["failed_files"], 2) << done.dump();
  std::map<std::string, std::string> errors;
  for (const auto& e : done["errors"]) errors[e["file"]] = e["message"];
  auto label = [&](const std::string& n) { return "Personal/" + key_of(n).substr(9); };
  // Only the beginning is compared: the status and the key are fixed, the detail after them is
  // not.
  EXPECT_EQ(errors[label("p11.jpg")].rfind("HTTP 503 fetching " + key_of("p11.jpg"), 0), 0u)
      << errors[label("p11.jpg")];
  EXPECT_EQ(errors[label("p13.jpg")].rfind("GET " + key_of("p13.jpg") + ": ", 0), 0u)
      << errors[label("p13.jpg")];
  EXPECT_EQ(done["downloaded_files"], 3);
  EXPECT_FALSE(fs::exists(restored_path(b, s, "p11.jpg")));
  EXPECT_FALSE(fs::exists(restored_path(b, s, "p13.jpg")));
  for (const char* n : {"p10.jpg", "p12.jpg", "p14.jpg"})
    EXPECT_EQ(
        file_md5(restored_path(b, s, n)),
        s.db().fetchone("SELECT hash FROM media WHERE filename = ?", {n})->values()[0].as_text());
  EXPECT_TRUE(part_files(b.master()).empty());
  // All five rows are in the live index, including the two without a file. That is what lets a
  // later check find and fetch them.
  EXPECT_EQ(cloud::local_media_count(b.db()), 5);
}

// A restore that ends "done" with files it could not fetch for now (a photo, and the viewing
// copy of a TIFF whose original stayed on the old PC): the checks of the backup loop that follow
// set none of them aside while the gateway still fails, and bring them back once it answers.
TEST(Restore, FilesThatFailedComeBackThroughTheChecksThatFollow) {
  Cloud c;
  Source s;
  s.import("personal", {{"p10.jpg", dated(2016, 1)},
                        {"p11.jpg", dated(2017, 2)},
                        {"scan.tif", make_image(".tif", 640, 480)}});
  maintenance::run(s.db());
  auto tif = s.db().fetchone(
      "SELECT id, hash, playable_status, playable_ext FROM media WHERE "
      "filename = 'scan.tif'");
  ASSERT_EQ(tif->get("playable_status").as_text(), "ok");
  publish(c, s);
  auto photo_key =
      "personal/" + s.db()
                        .fetchone("SELECT rel_path FROM media WHERE filename = 'p11.jpg'")
                        ->get("rel_path")
                        .as_text();
  // The key of the viewing copy is read from the push's own bookkeeping, so the test does not
  // depend on how such keys are built.
  auto copy_key = s.db()
                      .fetchone(
                          "SELECT cloud_key FROM cloud_derived WHERE hash = ? AND kind = "
                          "'playable'",
                          {tif->get("hash")})
                      ->get("cloud_key")
                      .as_text();
  // The TIFF's original never went up: only its viewing copy is in the cloud.
  ASSERT_FALSE(s.db().fetchone("SELECT 1 FROM cloud_uploads WHERE media_id = ?", {tif->get("id")}));
  // With times 0 the fault lasts until clear_faults, so it meets both the restore and the first
  // check after it.
  for (const auto& key : {photo_key, copy_key})
    c.gw.fault({{"method", "GET"}, {"path", "/v1/media/" + key}, {"status", 503}, {"times", 0}});

  AppFixture b;
  // The state of the backup loop belongs to the process. It is reset here and again at the end, so
  // no pending check leaks in or out.
  cloud::reset_sync_for_tests();
  ASSERT_EQ(b.post("/api/cloud/restore").status, 200);
  auto done = wait_restore(b);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["failed_files"], 2) << done.dump();
  // The only viewing copy of this archive failed to arrive, so none is counted although the run
  // ends as done.
  EXPECT_EQ(done["copy_only_files"], 0);
  // Reads the row anew at each call, since the checks in between may change it.
  auto tif_b = [&] {
    return *b.db().fetchone(
        "SELECT deleted_at, original_elsewhere FROM media WHERE filename = 'scan.tif'");
  };
  auto copy_b = indexer::playable_path(b.master() / "Personal", tif->get("hash").as_text(),
                                       tif->get("playable_ext").as_text());
  auto check = [&] {
    // The restore asked for this check; its push is waited for.
    cloud::tick(b.db(), monotonic_seconds() + 10 * cloud::QUIET_S);
    cloud::wait_for_push();
  };

  check();
  EXPECT_EQ(b.db()
                .fetchone("SELECT COUNT(*) FROM media WHERE deleted_at IS NOT NULL")
                ->values()[0]
                .as_int(),
            0)
      << "nothing is set aside while the cloud holds a copy";
  // Still unset, because the viewing copy has not arrived and so cannot stand in for the original
  // yet.
  EXPECT_EQ(tif_b().get("original_elsewhere").as_int(), 0);
  EXPECT_FALSE(fs::exists(restored_path(b, s, "p11.jpg")));
  EXPECT_FALSE(fs::exists(copy_b));
  // Nothing was lost from the cloud either.
  EXPECT_TRUE(fs::exists(c.object(photo_key)));
  EXPECT_TRUE(fs::exists(c.object(copy_key)));

  c.gw.clear_faults();
  // The first check used up the request the restore had made, so another has to be asked for.
  cloud::request_check();
  check();
  EXPECT_EQ(
      file_md5(restored_path(b, s, "p11.jpg")),
      s.db().fetchone("SELECT hash FROM media WHERE filename = 'p11.jpg'")->values()[0].as_text());
  auto copy_a = indexer::playable_path(s.app.master() / "Personal", tif->get("hash").as_text(),
                                       tif->get("playable_ext").as_text());
  EXPECT_EQ(file_md5(copy_b), file_md5(copy_a));
  EXPECT_TRUE(tif_b().get("deleted_at").is_null());
  EXPECT_EQ(tif_b().get("original_elsewhere").as_int(), 1);
  // One entry for the photo and one for the viewing copy.
  EXPECT_EQ(b.db()
                .fetchone("SELECT COUNT(*) FROM housekeeping_log WHERE action = 'redownloaded'")
                ->values()[0]
                .as_int(),
            2);
  EXPECT_EQ(b.db()
                .fetchone("SELECT COUNT(*) FROM media WHERE deleted_at IS NOT NULL")
                ->values()[0]
                .as_int(),
            0);
  EXPECT_TRUE(part_files(b.master()).empty());
  cloud::reset_sync_for_tests();
}

// A push in another program holds the push's lock file: no restore starts. A running restore
// holds it too, so no push of this archive starts in any program.
TEST(Restore, APushInAnotherProgramAndARestoreExcludeEachOther) {
  Cloud c;
  Source s;
  small_archive(c, s, 2);
  AppFixture b;
  auto push_lock = b.db_path().parent_path() / cloud::PUSH_LOCK_FILE;
  {
    LockHolder pushing(push_lock);
    auto a = b.post("/api/cloud/restore");
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body["detail"], cloud::PUSH_RUNNING_MESSAGE);
    // The refusal comes before any work: no worker is running and no index file was downloaded.
    EXPECT_FALSE(cloud::restore_is_running());
    EXPECT_FALSE(fs::exists(b.db_path().parent_path() / cloud::RESTORE_DB_NAME));
  }
  {
    // The push's own refusal, as another program's restore would make it.
    LockHolder restoring(s.app.db_path().parent_path() / cloud::PUSH_LOCK_FILE);
    // Here the lock belongs to the source archive, since each archive has a lock file of its own
    // beside its index.
    EXPECT_THROW(cloud::start_push_job(s.db()), cloud::PushRefused);
    EXPECT_FALSE(cloud::push_job().running());
  }

  ASSERT_TRUE(start_held_restore(c, s, b));
  EXPECT_FALSE(platform::JobLock::try_acquire(push_lock)) << "the restore holds the push's lock";
  // The hold kept the restore running while its lock was examined; from here it can finish.
  c.gw.config({{"hold_download", nullptr}});
  auto done = wait_restore(b);
  EXPECT_EQ(done["status"], "done") << done.dump();
  // The lock taken for this check is let go at once, because nothing keeps the returned object.
  EXPECT_TRUE(platform::JobLock::try_acquire(push_lock)) << "and lets go of it at its end";
}

TEST(Restore, CancelKeepsTheEmptyIndexAndTheDownloadedFilesWhichTheNextRunSkips) {
  Cloud c;
  Source s;
  // Three rounds of parallel downloads, each slow: the cancel comes in the first, the second has
  // begun by then and ends, the third never starts.
  const int files = 2 * cloud::RESTORE_WORKERS + 2;
  auto names = small_archive(c, s, files);
  AppFixture b;
  c.gw.fault(
      {{"method", "GET"}, {"path", "/v1/media/personal/*"}, {"delay_ms", 500}, {"times", 0}});
  ASSERT_EQ(b.post("/api/cloud/restore").status, 200);
  // Cancels only after one file is complete, so that there is something to keep and to skip in the
  // next run.
  wait_until(b, [](const json& j) { return j["downloaded_files"].get<int>() >= 1; });
  auto cancelled = b.post("/api/cloud/restore/cancel");
  EXPECT_EQ(cancelled.status, 200);
  auto first = wait_restore(b);
  ASSERT_EQ(first["status"], "cancelled") << first.dump();
  EXPECT_EQ(first["message"], cloud::RESTORE_CANCELLED_MESSAGE);
  // The exact number depends on timing, because downloads already under way may still end. The
  // test fixes only its limits and uses the value for the second run.
  int kept = first["downloaded_files"].get<int>();
  EXPECT_GE(kept, 1);
  EXPECT_LT(kept, files);
  // The downloaded index replaces the live one only at the end of a complete run, so after a
  // cancel the archive still counts as empty and a new restore is allowed.
  EXPECT_EQ(cloud::local_media_count(b.db()), 0);
  EXPECT_EQ(first["local_is_empty"], true);
  EXPECT_FALSE(fs::exists(b.db_path().parent_path() / cloud::RESTORE_DB_NAME));
  EXPECT_TRUE(part_files(b.master()).empty());
  int present = 0;
  for (const auto& n : names) present += fs::exists(restored_path(b, s, n)) ? 1 : 0;
  // The reported number has to agree with the files really on disk.
  EXPECT_EQ(present, kept);

  c.gw.clear_faults();
  ASSERT_EQ(b.post("/api/cloud/restore").status, 200);
  auto second = wait_restore(b);
  ASSERT_EQ(second["status"], "done") << second.dump();
  // Files that are already in place are recognised and not fetched again; the two counts together
  // give all files.
  EXPECT_EQ(second["skipped_files"], kept);
  EXPECT_EQ(second["downloaded_files"], files - kept);
  // The byte counts still meet at the end, although some of the files were skipped.
  EXPECT_EQ(second["downloaded_bytes"], second["total_bytes"]);
  for (const auto& n : names)
    EXPECT_EQ(
        file_md5(restored_path(b, s, n)),
        s.db().fetchone("SELECT hash FROM media WHERE filename = ?", {n})->values()[0].as_text());
}

// Each reason is set up alone and removed before the next, since a leftover one would answer in
// its place.
TEST(Restore, RefusalsAnswerWithTheirStatusAndText) {
  Cloud c;
  Source s;
  small_archive(c, s, 2);
  AppFixture b;
  auto refused = [&](int status, const std::string& detail) {
    auto a = b.post("/api/cloud/restore");
    EXPECT_EQ(a.status, status) << a.raw;
    EXPECT_EQ(a.body["detail"], detail);
  };

  // Even one trashed row makes the archive not empty.
  b.db().execute(
      "INSERT INTO media (hash, filename, deleted_at) VALUES ('0123456789abcdef0123456789abcdef', "
      "'gone.jpg', datetime('now'))");
  refused(409, cloud::NOT_EMPTY_MESSAGE);
  b.db().execute("DELETE FROM media");

  // Only the record says that a push is running; no worker exists. It is cleared right after, or
  // the later steps would get this refusal.
  cloud::push_job().update([](cloud::PushJobState& st) { st.status = "running"; });
  refused(409, cloud::PUSH_RUNNING_MESSAGE);
  cloud::push_job().clear_for_tests();

  {
    // The archive's lock file as an import or reorganize holds it.
    auto lock = platform::JobLock::try_acquire(b.db_path().parent_path() / "archive.lock");
    ASSERT_TRUE(lock);
    // The lock is held until the end of this block, so the later steps are not refused for the
    // same reason.
    refused(409, cloud::RESTORE_ARCHIVE_BUSY_MESSAGE);
  }

  // Without credentials both the start and the preview answer 401. They are saved again below,
  // because the held restore needs them.
  ASSERT_TRUE(cloud::delete_credentials());
  refused(401, cloud::RESTORE_NOT_SIGNED_IN_MESSAGE);
  auto preview = b.get("/api/cloud/restore/preview");
  EXPECT_EQ(preview.status, 401);
  EXPECT_EQ(preview.body["detail"], cloud::RESTORE_NOT_SIGNED_IN_MESSAGE);
  cloud::save_credentials(c.creds);

  // While one runs (held on its first photo): a second start, a push and an import are refused.
  ASSERT_TRUE(start_held_restore(c, s, b));
  // The hold on the first photo keeps the restore running through all of the checks up to its
  // release.
  refused(409, cloud::RESTORE_RUNNING_MESSAGE);
  EXPECT_TRUE(cloud::restore_is_running());
  {
    TempDir more;
    write_bytes(more / "late.jpg", dated(2001, 1));
    auto source = organizer::get_or_create_source(b.db(), resolve_path(more.path()));
    auto library = organizer::resolve_library(b.db(), "personal");
    // The import inside this process has to meet the same lock as the console programs started
    // below.
    EXPECT_THROW(organizer::import_source_with_db(b.db(), source, library,
                                                  resolve_path(b.master() / "Personal"),
                                                  resolve_path(more.path())),
                 organizer::ArchiveInUse);
    // The console's import and reorganize, other processes, are refused before they write.
    ScopedEnv archive("ORVANE_PATH", b.master().string());
    std::string cli = std::string(ORVANE_BINARY_DIR) + "/orvane";
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{cli, "import", more.path().string()},
                                               {cli, "reorganize", "--db", b.db_path().string()}}) {
      auto console = run_process(argv, std::chrono::seconds(120));
      // A failed exit alone could have another cause, so the message is looked for as well.
      EXPECT_NE(console.exit_code, 0) << argv[1] << ": " << console.out;
      EXPECT_NE(console.err.find(organizer::ARCHIVE_IN_USE_MESSAGE), std::string::npos)
          << argv[1] << ": " << console.err;
    }
  }
  c.gw.config({{"hold_download", nullptr}});
  auto done = wait_restore(b);
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_FALSE(cloud::restore_is_running());
  // Neither import left a file: the archive holds exactly the restored photos.
  std::vector<std::string> photos;
  // The library folder also holds files that are not originals, so only those below Photos/ are
  // counted.
  for (const auto& f : tree_files(b.master() / "Personal"))
    if (f.rfind("Photos/", 0) == 0) photos.push_back(f);
  EXPECT_EQ(photos.size(), 2u) << ::testing::PrintToString(photos);
  EXPECT_EQ(cloud::local_media_count(b.db()), 2);
}

TEST(Restore, PreviewRefusalsAndItsCache) {
  Cloud c;
  AppFixture b;
  // Clears the cache first, so each call reads the cloud again. The cache itself is tested further
  // down by a direct request.
  auto preview = [&] {
    cloud::clear_preview_cache();
    return b.get("/api/cloud/restore/preview");
  };

  auto none = preview();
  // The gateway holds no object yet, so there is no index to read. This has its own status, unlike
  // an index that cannot be used.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["detail"], cloud::NO_CLOUD_ARCHIVE_MESSAGE);
  // The restore ends the same way, with the live index untouched.
  ASSERT_EQ(b.post("/api/cloud/restore").status, 200);
  auto failed = wait_restore(b);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["message"], cloud::NO_CLOUD_ARCHIVE_MESSAGE);
  EXPECT_TRUE(failed["finished_at"].is_string());

  TempDir work;
  // Not a database at all, and a database without the archive's tables.
  write_bytes(work / "junk.db", std::string(4096, 'j'));
  {
    sqlite3* d = nullptr;
    sqlite3_open((work / "other.db").c_str(), &d);
    // A valid SQLite file, so opening it succeeds; only the look for the archive's tables can turn
    // it down.
    exec(d, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)");
    sqlite3_close(d);
  }
  for (const char* f : {"junk.db", "other.db"}) {
    // Overwrites the index object in the cloud, so each file of the loop replaces the one before.
    cloud::put_file(c.creds, cloud::CLOUD_INDEX_KEY, work / f);
    auto bad = preview();
    EXPECT_EQ(bad.status, 502) << f;
    EXPECT_EQ(bad.body["detail"], cloud::NOT_AN_ARCHIVE_MESSAGE) << f;
  }
  // The cloud still holds the last file of the loop, the database with a foreign table. The
  // restore must refuse it before the live index is replaced.
  ASSERT_EQ(b.post("/api/cloud/restore").status, 200);
  auto not_archive = wait_restore(b);
  EXPECT_EQ(not_archive["message"], cloud::NOT_AN_ARCHIVE_MESSAGE);
  EXPECT_EQ(cloud::local_media_count(b.db()), 0);
  EXPECT_FALSE(fs::exists(b.db_path().parent_path() / cloud::RESTORE_DB_NAME));

  // This fault ends by itself: the preview of the real archive further down succeeds without the
  // faults being cleared.
  c.gw.fault({{"method", "GET"},
              {"path", "/v1/media/.orvane/orvane.db"},
              {"status", 500},
              {"body", "{\"error\":\"down\"}"}});
  auto down = preview();
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(
      down.body["detail"].get<std::string>().rfind(
          std::string(cloud::CLOUD_READ_FAILED_PREFIX) + "HTTP 500 fetching .orvane/orvane.db", 0),
      0u)
      << down.raw;

  // Within a minute a second preview is answered without reading the index again.
  Source s;
  // The push replaces the unusable index, so the next preview sees a real archive.
  small_archive(c, s, 3);
  auto one = preview();
  ASSERT_EQ(one.status, 200) << one.raw;
  // Counted after the first preview. The second goes past the helper that clears the cache, so an
  // unchanged number proves that the answer was kept.
  int gets = c.gets_of(".orvane/orvane.db");
  auto two = b.get("/api/cloud/restore/preview");
  EXPECT_EQ(two.body, one.body);
  EXPECT_EQ(c.gets_of(".orvane/orvane.db"), gets);
  EXPECT_EQ(one.body["photos"], 3);
  EXPECT_EQ(one.body["available_items"], 3);
  EXPECT_FALSE(fs::exists(b.db_path().parent_path() / cloud::PREVIEW_DB_NAME));
}

// ---- A restore killed midway, in the real agent ---------------------------------------------

struct AgentChild {
  // A value of -1 means that there is no child to end.
  pid_t pid = -1;
  ~AgentChild() { kill_now(); }
  void kill_now() {
    // The guard is essential: kill with -1 would signal every process this user may signal. It
    // also allows repeated calls, such as one by the test and one by the destructor.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // Forgets the number once the child is reaped, because the system may give it to another
      // process.
      pid = -1;
    }
  }
};

// Starts the agent with an environment of just three variables, so nothing from the tester's own
// settings reaches it. HOME leads it to the saved credentials and ORVANE_PATH to its archive.
std::unique_ptr<AgentChild> start_agent(const fs::path& home, const fs::path& master) {
  auto c = std::make_unique<AgentChild>();
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "ORVANE_PATH=" + master.string()};
  std::vector<char*> envp;
  // These pointers refer to the strings in env, so that vector must stay unchanged until the spawn
  // is done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::string(ORVANE_BINARY_DIR) + "/orvane-agent";
  std::string log = (home / "agent-output.txt").string();
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both output streams append to one log, so a second agent in the same home adds to the text of
  // the first.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int rc = posix_spawn(&c->pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn reports failure through its return value, not through errno.
  if (rc != 0) throw std::runtime_error("cannot start the agent");
  return c;
}

// One request to the agent's fixed port. No connection and an answer that is not JSON both give a
// null value, so callers can poll while the agent is still starting.
json agent_call(const std::string& method, const std::string& path) {
  httplib::Client client("127.0.0.1", 8765);
  // Zero seconds and 300000 microseconds, so a failed attempt to connect takes at most 0.3
  // seconds.
  client.set_connection_timeout(0, 300000);
  auto r = method == "POST" ? client.Post(path, "", "application/json") : client.Get(path);
  if (!r) return json();
  auto j = json::parse(r->body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

// The agent counts as ready once its restore status answers with a JSON object. Without this wait
// the start request could come before it listens.
bool wait_for_agent(double seconds) {
  double end = monotonic_seconds() + seconds;
  while (monotonic_seconds() < end) {
    if (agent_call("GET", "/api/cloud/restore/status").is_object()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives a null value when the time is up, so the caller has to check for an object before trusting
// the fields.
json wait_agent_status(const std::function<bool(const json&)>& ready, double seconds = 60) {
  double end = monotonic_seconds() + seconds;
  while (monotonic_seconds() < end) {
    auto j = agent_call("GET", "/api/cloud/restore/status");
    if (j.is_object() && ready(j)) return j;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return json();
}

TEST(RestoreProcess, KilledMidwayLeavesTheEmptyIndexAndNoIncompleteFileThenCompletes) {
  // The result holds the reason when no private network could be set up; the test is then skipped,
  // not failed.
  if (auto why = enter_private_network())
    GTEST_SKIP() << "No private network namespace here (" << *why
                 << "): the agent needs port 8765 to itself.";
  Cloud c;
  Source s;
  std::map<std::string, std::string> files;
  // Six small photos, with the years 2010 to 2015, that can finish while the large one is held.
  for (int i = 0; i < 6; ++i) files["k" + std::to_string(i) + ".jpg"] = dated(2010 + i, i);
  // One large photo, held half-way while the agent is killed.
  files["big.jpg"] = encode_image(photo_like_image(2400, 1800), ".jpg[Q=100]");
  s.import("personal", files);
  publish(c, s);
  auto big = s.db().fetchone("SELECT rel_path, file_size FROM media WHERE filename = 'big.jpg'");
  auto big_rel = big->get("rel_path").as_text();
  // Downloads are written in blocks of a MiB: held after one and a half, one is on disk.
  ASSERT_GT(big->get("file_size").as_int(), 2 * 1048576);
  std::map<std::string, std::string> expected;  // "Personal/rel" -> md5
  // Built from the source database, so it stays the reference for both runs of the agent.
  for (const auto& r : s.db().fetchall(LIVE_ROWS))
    expected[r.get("folder").as_text() + "/" + r.get("rel_path").as_text()] =
        r.get("hash").as_text();

  TempDir place{"orvane-restore-pc2"};
  auto master = place / "Master library";
  // Of these 1572864 bytes one full block of 1048576 is written out, while the remaining 524288
  // wait for their block to fill.
  c.gw.config({{"hold_download", {{"key", "personal/" + big_rel}, {"after", 1572864}}}});
  {
    auto agent = start_agent(c.home.path(), master);
    ASSERT_TRUE(wait_for_agent(60)) << read_file(c.home.path() / "agent-output.txt");
    auto started = agent_call("POST", "/api/cloud/restore");
    ASSERT_EQ(started["status"], "running") << started.dump();
    auto part = master / "Personal" / (big_rel + ".part");
    // The kill must hit a known state: six files complete and at least one block of the seventh on
    // disk. The error codes keep the file queries from throwing while the agent works on the same
    // files.
    auto midway = wait_agent_status([&](const json& j) {
      std::error_code ec;
      return j["downloaded_files"] == 6 && fs::exists(part, ec) &&
             fs::file_size(part, ec) >= 1048576;
    });
    ASSERT_TRUE(midway.is_object()) << agent_call("GET", "/api/cloud/restore/status").dump()
                                    << read_file(c.home.path() / "agent-output.txt");
    // SIGKILL leaves the agent no chance to clean up, so what is on disk is what a power cut or
    // crash of the program could leave behind.
    agent->kill_now();
  }
  // The empty archive's index is as it was; every file under its own name is whole.
  {
    // Opened directly from disk, after the agent is gone, to see the index exactly as it was left.
    db::ScopedDatabase d(master / ".orvane" / "orvane.db");
    EXPECT_EQ(cloud::local_media_count(*d), 0);
    EXPECT_EQ(d->fetchone("SELECT COUNT(*) FROM cloud_uploads")->values()[0].as_int(), 0);
  }
  int whole = 0;
  for (const auto& f : tree_files(master / "Personal")) {
    // The unfinished download may remain under its .part name, and thumbnails are not in the
    // expected list. Every other file must be known and complete.
    if (f.ends_with(".part")) continue;
    if (f.rfind(".thumbs/", 0) == 0) continue;
    auto it = expected.find("Personal/" + f);
    ASSERT_NE(it, expected.end()) << f;
    EXPECT_EQ(file_md5(master / "Personal" / f), it->second) << f;
    ++whole;
  }
  EXPECT_EQ(whole, 6);
  // The large photo gets its real name only once it is complete, so an interrupted download cannot
  // pass for a finished one.
  EXPECT_FALSE(fs::exists(master / "Personal" / big_rel));

  // Run again: what is in place is skipped, the rest completes.
  c.gw.config({{"hold_download", nullptr}});
  // A new process on the same home and master folder knows nothing of the first run but what it
  // finds on disk.
  auto agent = start_agent(c.home.path(), master);
  ASSERT_TRUE(wait_for_agent(60)) << read_file(c.home.path() / "agent-output.txt");
  auto started = agent_call("POST", "/api/cloud/restore");
  // With only one file left to fetch, the run may be over before the answer is sent.
  ASSERT_TRUE(started["status"] == "running" || started["status"] == "done") << started.dump();
  auto done = wait_agent_status([](const json& j) { return j["status"] != "running"; });
  ASSERT_EQ(done["status"], "done") << done.dump();
  // The six whole files are skipped and the one that was interrupted is fetched, which makes up
  // the 7 rows of the index.
  EXPECT_EQ(done["skipped_files"], 6);
  EXPECT_EQ(done["downloaded_files"], 1);
  for (const auto& [rel, md5] : expected) EXPECT_EQ(file_md5(master / rel), md5) << rel;
  // The part file left by the killed agent must be gone as well.
  EXPECT_TRUE(part_files(master).empty());
  // The agent is ended before its database is opened, so the last checks have the index to
  // themselves.
  agent->kill_now();
  db::ScopedDatabase d(master / ".orvane" / "orvane.db");
  EXPECT_EQ(cloud::local_media_count(*d), 7);
  EXPECT_EQ(resolve_path(*db::master_path(*d)), resolve_path(master));
}

}  // namespace
}  // namespace orvane::testing
