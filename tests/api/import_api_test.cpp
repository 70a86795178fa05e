/*
 * Runs imports through the HTTP endpoints and checks the status counters, the database rows and
 * the files on disk against each other. A start answers at once and the work goes on in the
 * background, so tests poll the status, and the fixture waits for a run to end before its folders
 * go away. Several tests depend on timing: they use enough files, or hold the archive lock long
 * enough, to act while a run is under way. The last ones cover the lock on the archive, which
 * refuses a start when another program holds it but is waited for when this program does.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/time.h"
#include "maintenance/duplicates.h"
#include "organizer/import/job.h"
#include "organizer/import/pipeline.h"
#include "platform/job_lock.h"
#include "support/app_fixture.h"
#include "support/import_fixtures.h"
#include "support/lock_holder.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

class ImportApiTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed. Without the wait, a test that stopped early on a failed
  // assertion would pull the application and its folders from under a running import.
  void TearDown() override { wait_until_idle(); }

  // Polls the status until the import is no longer running.
  json wait_until_idle(std::chrono::seconds limit = std::chrono::seconds(600)) {
    // The steady clock is not moved by changes to the system time, so the limit holds.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto st = app.get("/api/import/status");
      EXPECT_EQ(st.status, 200);
      // A status other than "running" ends the wait, whether or not the run went well, so callers
      // check for "done" themselves.
      if (st.body["status"] != "running") return st.body;
      if (std::chrono::steady_clock::now() > until) {
        // Records a failure and returns, so that a stuck import fails the test instead of hanging
        // it.
        ADD_FAILURE() << "import still running: " << st.raw;
        return st.body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A refused start is recorded but does not stop the test; the status returned is then that of
  // whatever run came before.
  json import_and_wait(const json& body) {
    auto start = app.post("/api/import/start", body);
    EXPECT_EQ(start.status, 200) << start.raw;
    return wait_until_idle();
  }

  void put(const std::string& rel, const std::string& bytes) {
    orvane::testing::write_bytes(src / rel, bytes);
  }

  // The condition is pasted into the SQL as it stands, so it must come from the test itself. The
  // default "1" is true for each row and so counts deleted media too.
  int64_t rows(const std::string& where = "1") {
    return app.db().fetchone("SELECT COUNT(*) FROM media WHERE " + where)->values()[0].as_int();
  }

  AppFixture app;
  TempDir dir{"orvane-import-api"};
  // Built from dir, so it has to be declared after it. The folder itself does not exist until a
  // test puts a file there or creates it.
  stdfs::path src = dir / "source";
};

// Each file of a finished run must land in exactly one of the four counters. With 3 imported, 1
// duplicate, 0 deleted and 0 errors the sum is 4, which must equal both total_files and processed.
void expect_adds_up(const json& st) {
  EXPECT_EQ(st["imported"].get<int64_t>() + st["skipped_dup"].get<int64_t>() +
                st["skipped_deleted"].get<int64_t>() + st["errors"].get<int64_t>(),
            st["total_files"].get<int64_t>())
      << st.dump();
  EXPECT_EQ(st["processed"], st["total_files"]) << st.dump();
}

}  // namespace

// The answer is 200 even for a path that is missing or is no folder; what was found is in the
// body. A plain file exists but counts as not readable, and file_count stays null in each case.
TEST_F(ImportApiTest, ValidatePath) {
  stdfs::create_directories(dir / "empty");
  orvane::testing::write_bytes(dir / "file.jpg", "x");
  struct Case {
    stdfs::path path;
    bool exists, is_dir, readable;
  };
  for (const auto& c :
       {Case{dir / "empty", true, true, true}, Case{dir / "file.jpg", true, false, false},
        Case{dir / "missing", false, false, false}}) {
    auto a = app.post("/api/import/validate-path", {{"path", c.path.string()}});
    ASSERT_EQ(a.status, 200);
    // The outer parentheses are needed: the preprocessor does not treat braces as grouping and
    // would split the macro's arguments at the commas.
    EXPECT_EQ(a.body, (json{{"exists", c.exists},
                            {"is_dir", c.is_dir},
                            {"readable", c.readable},
                            {"file_count", nullptr}}))
        << c.path;
  }
  EXPECT_EQ(app.post("/api/import/validate-path", json::object()).status, 422);
}

TEST_F(ImportApiTest, BrowseListsFoldersWithoutHiddenOnes) {
  // Posted without a body, which lists the root of the file system.
  auto top = app.post("/api/import/browse");
  ASSERT_EQ(top.status, 200);
  EXPECT_EQ(top.body["path"], "/");
  EXPECT_TRUE(top.body["parent"].is_null());
  EXPECT_FALSE(top.body.contains("media_count"));
  std::vector<std::string> names;
  for (const auto& d : top.body["dirs"]) {
    names.push_back(d["name"]);
    EXPECT_EQ(d["path"], "/" + d["name"].get<std::string>());
    EXPECT_NE(d["name"].get<std::string>()[0], '.');
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Relies on the machine that runs the test having a /tmp folder.
  EXPECT_NE(std::find(names.begin(), names.end(), "tmp"), names.end());

  stdfs::create_directories(src / "b");
  stdfs::create_directories(src / "a");
  stdfs::create_directories(src / ".hidden");
  put("x.jpg", "x");
  put("clip.MOV", "x");
  put("notes.txt", "x");
  put("a/deeper.jpg", "x");
  // The path is sent with "." and "a/.." in it, and must come back in resolved form, as the source
  // folder itself.
  auto a = app.post("/api/import/browse", {{"path", (src / "." / "a" / "..").string()}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["path"], resolve_path(src).string());
  EXPECT_EQ(a.body["parent"], resolve_path(dir.path()).string());
  // x.jpg and clip.MOV count, so the case of the extension does not matter. notes.txt is no media,
  // and a/deeper.jpg is not directly in the folder.
  EXPECT_EQ(a.body["media_count"], 2);
  // "b" was created before "a", so the order comes from sorting, and ".hidden" is left out.
  EXPECT_EQ(a.body["dirs"],
            (json::array({{{"name", "a"}, {"path", resolve_path(src / "a").string()}},
                          {{"name", "b"}, {"path", resolve_path(src / "b").string()}}})));

  auto root = app.post("/api/import/browse", {{"path", "/"}});
  EXPECT_TRUE(root.body["parent"].is_null());

  std::string missing = (dir / "nope").string();
  auto m = app.post("/api/import/browse", {{"path", missing}});
  EXPECT_EQ(m.status, 400);
  // The message repeats the path as it was sent.
  EXPECT_EQ(m.body["detail"], "Path does not exist: " + missing);
  std::string file = (src / "x.jpg").string();
  auto f = app.post("/api/import/browse", {{"path", file}});
  EXPECT_EQ(f.status, 400);
  EXPECT_EQ(f.body["detail"], "Not a directory: " + file);
}

TEST_F(ImportApiTest, DryRunCountsWithoutChangingAnything) {
  put("a.jpg", orvane::testing::dated_jpeg(2019, 1, 1));
  put("sub/b.mp4", "not really a video");
  put("notes.txt", "text");
  // Neither this file nor the one under thumbs appears in any count below: hidden folders and
  // folders of that name are passed over.
  put(".hidden/c.jpg", "x");
  put("thumbs/d.jpg", "x");
  orvane::testing::write_zip(src / "set.zip", {{"e.jpg", "e"}, {"f.mov", "f"}, {"g.txt", "g"}});
  put("broken.zip", "not a zip");

  auto a = app.post("/api/import/dry-run", {{"source_path", src.string()}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["source_path"], resolve_path(src).string());
  EXPECT_EQ(a.body["library"], "Personal");
  EXPECT_EQ(a.body["library_slug"], "personal");
  EXPECT_EQ(a.body["media_files"], 4);  // a.jpg, b.mp4, e.jpg, f.mov
  EXPECT_EQ(a.body["video_files"], 2);
  // broken.zip counts here by its name and again under non_media, because it cannot be opened.
  // set.zip is replaced by its media members, and its g.txt is not counted.
  EXPECT_EQ(a.body["zip_files"], 2);
  EXPECT_EQ(a.body["non_media"], 2);  // notes.txt, broken.zip
  // 4 media files plus 2 non-media; set.zip itself is not one of them.
  EXPECT_EQ(a.body["total_files"], 6);
  EXPECT_EQ(a.body["would_import"], 4);
  // Null, not 0: the dry run gives no figure for files that are already in the library.
  EXPECT_TRUE(a.body["already_imported"].is_null());
  // Neither media nor a source may have been recorded.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(app.db().fetchone("SELECT COUNT(*) FROM sources")->values()[0].as_int(), 0);

  auto z = app.post("/api/import/dry-run",
                    {{"source_path", (src / "set.zip").string()}, {"library_slug", "family"}});
  ASSERT_EQ(z.status, 200) << z.raw;
  // An archive given as the source itself counts as one zip; total_files covers its two media
  // members, and g.txt is again left out.
  EXPECT_EQ(z.body["zip_files"], 1);
  EXPECT_EQ(z.body["media_files"], 2);
  EXPECT_EQ(z.body["total_files"], 2);
  EXPECT_EQ(z.body["non_media"], 0);
  EXPECT_EQ(z.body["library"], "Family");

  // An existing file that is neither a folder nor a .zip gets the same message as a missing path.
  std::string bad = (src / "notes.txt").string();
  auto b = app.post("/api/import/dry-run", {{"source_path", bad}});
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body["detail"], "Source path not found, or not a folder or .zip file: " + bad);
  auto l =
      app.post("/api/import/dry-run", {{"source_path", src.string()}, {"library_slug", "work"}});
  EXPECT_EQ(l.status, 400);
  EXPECT_EQ(l.body["detail"], "Library not found: work");
  EXPECT_EQ(app.post("/api/import/dry-run", json::object()).status, 422);
}

TEST_F(ImportApiTest, StartRefusesBadRequests) {
  std::string missing = (dir / "missing").string();
  auto a = app.post("/api/import/start", {{"source_path", missing}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["detail"], "Source path not found, or not a folder or .zip file: " + missing);
  stdfs::create_directories(src);
  auto l = app.post("/api/import/start", {{"source_path", src.string()}, {"library_slug", "nope"}});
  EXPECT_EQ(l.status, 400);
  EXPECT_EQ(l.body["detail"], "Library not found: nope");
  // With both columns empty there is nothing to work the folder out from, while the slug is still
  // found, so the request gets past the library check and fails on the root.
  app.db().execute("UPDATE libraries SET folder = NULL, root_path = NULL WHERE slug = 'family'");
  auto r =
      app.post("/api/import/start", {{"source_path", src.string()}, {"library_slug", "family"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"],
            "Library has no resolvable root; set master_path and libraries.folder first");
  // A text where a boolean belongs is refused, not read as true.
  EXPECT_EQ(app.post("/api/import/start", {{"source_path", src.string()}, {"skip_deleted", "yes"}})
                .status,
            422);
  // None of the refused requests may have started a run; the cancel below also depends on nothing
  // running.
  EXPECT_NE(app.get("/api/import/status").body["status"], "running");

  auto c = app.post("/api/import/cancel");
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.body["detail"], "No import in progress");
}

TEST_F(ImportApiTest, ImportRunsInTheBackgroundAndFeedsTheDuplicateFinder) {
  // The last argument varies the content. The two b.jpg files are made with the same arguments and
  // are therefore equal byte for byte, which gives the one duplicate.
  put("DCIM/a.jpg", orvane::testing::dated_jpeg(2019, 1, 1, 1));
  put("DCIM/b.jpg", orvane::testing::dated_jpeg(2019, 1, 2, 2));
  put("copy/b.jpg", orvane::testing::dated_jpeg(2019, 1, 2, 2));
  orvane::testing::write_zip(src / "z.zip",
                             {{"c.jpg", orvane::testing::dated_jpeg(2019, 1, 3, 3)}});
  // Taken before the start, to show afterwards that the source was not changed.
  auto before = orvane::testing::tree_fingerprints(src);

  auto start = app.post("/api/import/start",
                        {{"source_path", src.string()}, {"label", "Card"}, {"mode", "moves"}});
  ASSERT_EQ(start.status, 200) << start.raw;
  EXPECT_EQ(start.body["ok"], true);
  int64_t source_id = start.body["source_id"];
  json st = wait_until_idle();
  EXPECT_EQ(st["status"], "done") << st.dump();
  // Three loose files and one zip member make 4; the second b.jpg is skipped, which leaves 3
  // imported.
  EXPECT_EQ(st["total_files"], 4);
  EXPECT_EQ(st["imported"], 3);
  EXPECT_EQ(st["skipped_dup"], 1);
  EXPECT_EQ(st["errors"], 0);
  EXPECT_EQ(st["error_message"], "");
  EXPECT_EQ(st["cancel_requested"], false);
  EXPECT_TRUE(st["started_at"].is_string());
  EXPECT_TRUE(st["finished_at"].is_string());
  // Compared as text, which gives the order in time as long as both stamps share one fixed-width
  // format.
  EXPECT_LE(st["started_at"].get<std::string>(), st["finished_at"].get<std::string>());
  // The zip member is handled after the loose files, and the name of the last file stays in the
  // status when the run is over.
  EXPECT_EQ(st["current_file"], "c.jpg");
  expect_adds_up(st);
  // A misspelt mode copies: the source is untouched.
  EXPECT_EQ(orvane::testing::tree_fingerprints(src), before);

  auto source = app.db().fetchone("SELECT * FROM sources WHERE id = ?", {source_id});
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)["label"].as_text(), "Card");
  // The unknown mode "moves" is not stored as it was sent.
  EXPECT_EQ((*source)["mode"].as_text(), "one_time");
  EXPECT_EQ((*source)["total_files"].as_int(), 3);
  EXPECT_EQ(rows("origin_source_id = " + std::to_string(source_id)), 3);

  // The loose files the import read became a ready duplicate scan; zip members are not among them.
  ASSERT_TRUE(st["duplicates_scan_id"].is_string());
  auto scan = maintenance::get_scan(st["duplicates_scan_id"]);
  ASSERT_TRUE(scan);
  auto snap = maintenance::snapshot(*scan);
  EXPECT_EQ(scan->kind, "import");
  EXPECT_EQ(snap.status, "ready");
  ASSERT_TRUE(snap.files);
  std::set<std::string> paths;
  for (const auto& f : *snap.files) {
    paths.insert(stdfs::path(f.path).lexically_relative(resolve_path(src)).generic_string());
    // The files are still in the source after a copy, so the hash kept in the scan can be checked
    // against the real content.
    EXPECT_EQ(f.hash, orvane::testing::file_md5(f.path));
    EXPECT_GT(f.mtime, 0.0);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"DCIM/a.jpg", "DCIM/b.jpg", "copy/b.jpg"}));

  // A later start resets the record.
  auto again = import_and_wait({{"source_path", (src / "z.zip").string()}});
  // c.jpg came in with the first run, so it is now a duplicate. Counters carried over from that
  // run would show a total of 5 instead of 1.
  EXPECT_EQ(again["status"], "done");
  EXPECT_EQ(again["total_files"], 1);
  EXPECT_EQ(again["skipped_dup"], 1);
  EXPECT_EQ(again["imported"], 0);
  ASSERT_TRUE(again["duplicates_scan_id"].is_string());
  // Each of the two runs has its own scan, and the first one's id is not used again.
  EXPECT_NE(again["duplicates_scan_id"], st["duplicates_scan_id"]);
  auto zscan = maintenance::get_scan(again["duplicates_scan_id"]);
  ASSERT_TRUE(zscan);
  auto zsnap = maintenance::snapshot(*zscan);
  ASSERT_TRUE(zsnap.files);
  // With a zip as the source there are no loose files; the scan still exists and has a list, but
  // the list is empty.
  EXPECT_TRUE(zsnap.files->empty());
}

TEST_F(ImportApiTest, MoveModeAndBringingBackDeletedFiles) {
  std::string bytes = orvane::testing::dated_jpeg(2016, 4, 4, 9);
  put("keep.jpg", orvane::testing::dated_jpeg(2016, 4, 5, 10));
  put("thrown.jpg", bytes);
  // Marks the content as deleted earlier by writing its hash directly. The match is on content, so
  // the import has to hash thrown.jpg to recognise it.
  app.db().execute(
      "INSERT INTO deleted_hashes (hash, filename, deleted_at) VALUES (?, 'thrown.jpg', "
      "datetime('now'))",
      {md5_hex(bytes)});
  json st = import_and_wait({{"source_path", src.string()}, {"mode", "move"}});
  EXPECT_EQ(st["imported"], 1);
  EXPECT_EQ(st["skipped_deleted"], 1);
  // Move mode takes a file out of the source once it is imported. A file skipped as deleted must
  // stay, since the source may hold its last copy.
  EXPECT_FALSE(stdfs::exists(src / "keep.jpg"));
  EXPECT_TRUE(stdfs::exists(src / "thrown.jpg"));
  expect_adds_up(st);

  // With skip_deleted off the same file is accepted. It is the single import of this run, as
  // keep.jpg has already left the source.
  json back =
      import_and_wait({{"source_path", src.string()}, {"mode", "move"}, {"skip_deleted", false}});
  EXPECT_EQ(back["imported"], 1);
  EXPECT_FALSE(stdfs::exists(src / "thrown.jpg"));
  // The folder 2016 comes from the date inside the photo.
  EXPECT_TRUE(stdfs::exists(app.master() / "Personal/Photos/2016/thrown.jpg"));
}

// 300 files give the cancel time to arrive while the run is still going; if the run finished
// first, the cancel would be refused.
TEST_F(ImportApiTest, CancelEndsTheRunAsDone) {
  for (int i = 0; i < 300; ++i)
    put("p/" + std::to_string(1000 + i) + ".jpg", orvane::testing::dated_jpeg(2014, 1, 1, i));
  auto start = app.post("/api/import/start", {{"source_path", src.string()}});
  ASSERT_EQ(start.status, 200);
  auto c = app.post("/api/import/cancel");
  EXPECT_EQ(c.status, 200) << c.raw;
  EXPECT_EQ(c.body, (json{{"ok", true}}));
  json st = wait_until_idle();
  // A cancelled run has no status of its own; cancel_requested tells it apart from a full one.
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(st["cancel_requested"], true);
  EXPECT_EQ(st["total_files"], 300);
  // processed still reaches the total, although the cancel left files that were not imported.
  EXPECT_EQ(st["processed"], 300);
  EXPECT_LT(st["imported"].get<int64_t>(), 300);
  // The counter and the table must agree even when the run is cut short: no row without a count,
  // and no count without a row.
  EXPECT_EQ(rows(), st["imported"].get<int64_t>());
  EXPECT_FALSE(stdfs::exists(app.master() / "Personal" / ".zip-import"));
}

TEST_F(ImportApiTest, TwoThousandPhotosThroughTheApi) {
  std::set<std::string> contents;
  for (int i = 0; i < 2000; ++i) {
    // The running number makes each photo different, and days stop at 28 so that they are valid in
    // any month. For i = 1999 the date is 2014-08-12: 1999 % 30 = 19, 1999 % 12 = 7 and 1999 % 28
    // = 11.
    std::string bytes = orvane::testing::dated_jpeg(1995 + i % 30, 1 + i % 12, 1 + i % 28, i);
    contents.insert(md5_hex(bytes));
    put("card" + std::to_string(i % 7) + "/DCIM/IMG_" + std::to_string(i) + ".jpg", bytes);
  }
  // Checks the test's own data: two equal photos would be skipped as duplicates and spoil the
  // counts further down.
  ASSERT_EQ(contents.size(), 2000u);
  auto start = app.post("/api/import/start", {{"source_path", src.string()}});
  ASSERT_EQ(start.status, 200) << start.raw;
  // One import at a time.
  auto second = app.post("/api/import/start", {{"source_path", src.string()}});
  // Holds only while the first import is still running, which 2000 files make sure of in practice.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["detail"], "Import already in progress");
  json st = wait_until_idle();
  EXPECT_EQ(st["status"], "done") << st.dump();
  EXPECT_EQ(st["total_files"], 2000);
  EXPECT_EQ(st["imported"], 2000);
  expect_adds_up(st);
  EXPECT_EQ(rows("deleted_at IS NULL"), 2000);
  std::set<std::string> indexed;
  for (const auto& r : app.db().fetchall("SELECT hash FROM media"))
    indexed.insert(r["hash"].as_text());
  // 2000 rows and the same 2000 distinct hashes together mean that each photo was indexed exactly
  // once.
  EXPECT_EQ(indexed, contents);

  json again = import_and_wait({{"source_path", src.string()}});
  EXPECT_EQ(again["status"], "done");
  EXPECT_EQ(again["imported"], 0);
  EXPECT_EQ(again["skipped_dup"], 2000);
  expect_adds_up(again);
}

TEST_F(ImportApiTest, LinksOutOfTheSourceAreNeverFollowed) {
  put("a.jpg", orvane::testing::dated_jpeg(2020, 5, 1));
  // Outside the source: a secret with a photo's name, and a folder of photos.
  stdfs::path outside = dir / "outside";
  orvane::testing::write_bytes(outside / "secret.txt", "root:x:0:0:secret");
  orvane::testing::write_bytes(outside / "pics" / "far.jpg",
                               orvane::testing::dated_jpeg(2019, 1, 1));
  // One link leads to a file and one to a folder, as a walk through the source meets them in
  // different ways.
  stdfs::create_symlink(outside / "secret.txt", src / "passwd.jpg");
  stdfs::create_directory_symlink(outside / "pics", src / "pics");
  // Inside the source a link is just another name for a file that is there.
  orvane::testing::write_bytes(src / "sub" / "b.jpg", orvane::testing::dated_jpeg(2021, 6, 2));
  stdfs::create_symlink(src / "sub" / "b.jpg", src / "alias.jpg");
  auto st = import_and_wait({{"source_path", src.string()}});
  EXPECT_EQ(st["status"], "done") << st.dump();
  // a.jpg and b.jpg. The alias has the same content as b.jpg and adds no row of its own.
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(rows("filename IN ('passwd.jpg', 'far.jpg')"), 0);
  // Searches the content of each file in the archive, since a copy could have been stored under
  // another name.
  for (const auto& f : orvane::testing::tree_files(app.master()))
    EXPECT_EQ(read_file(app.master() / f).find("root:x:0:0"), std::string::npos) << f;
  EXPECT_TRUE(stdfs::exists(outside / "secret.txt"));
}

// A file listed as a plain file and swapped for a link out of the source while the import works
// through the files before it: it is refused with an error of its own, in copy and in move mode,
// and what the link names never reaches the archive.
TEST_F(ImportApiTest, AFileSwappedForAnOutwardLinkAfterTheWalkIsRefused) {
  stdfs::path outside = dir / "outside";
  orvane::testing::write_bytes(outside / "secret.jpg", orvane::testing::dated_jpeg(2011, 1, 1, 7));
  // Kept in memory for two comparisons: with the archive's files, and with the file itself, which
  // must not change.
  const auto secret = read_file(outside / "secret.jpg");
  int round = 0;
  for (const char* mode : {"copy", "move"}) {
    SCOPED_TRACE(mode);
    ++round;
    // The "zz-" prefix sorts after the "a" names, so this file's turn comes last and there is time
    // to swap it.
    const std::string name = std::string("zz-") + mode + ".jpg";
    constexpr int before = 400;
    // New content each round, so that none of it is a duplicate to skip quickly.
    for (int i = 0; i < before; ++i)
      put(std::string("a") + mode + std::to_string(1000 + i) + ".jpg",
          orvane::testing::dated_jpeg(2000 + i % 20, 1 + i % 12, 1 + i % 28, round * 1000 + i));
    put(name, orvane::testing::dated_jpeg(2022, 2, 2, round));
    // In place before the start, so that messages from the whole run are caught.
    orvane::testing::LogCapture log;
    auto start = app.post("/api/import/start", {{"source_path", src.string()}, {"mode", mode}});
    ASSERT_EQ(start.status, 200) << start.raw;
    // Once files are being processed the walk is over; the last one is far from its turn.
    json st;
    for (;;) {
      st = app.get("/api/import/status").body;
      // A run that has already ended also leaves the loop, and the assertion after it then reports
      // the bad timing.
      if (st["status"] != "running" || st["processed"].get<int64_t>() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(st["status"], "running") << st.dump();
    // Fewer than 200 of the 400 files before the last one may be done, which leaves the rest as
    // time for the swap.
    ASSERT_LT(st["processed"].get<int64_t>(), before / 2) << "too fast to swap in time";
    stdfs::remove(src / name);
    stdfs::create_symlink(outside / "secret.jpg", src / name);
    st = wait_until_idle();
    EXPECT_EQ(st["status"], "done") << st.dump();
    // One error and no more: the swapped file fails alone and the run goes on to its end.
    EXPECT_EQ(st["errors"], 1) << st.dump();
    EXPECT_NE(log.text().find(name + " is a link now, not the file that was listed"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(rows("filename = '" + name + "'"), 0);
    for (const auto& f : orvane::testing::tree_files(app.master()))
      EXPECT_NE(read_file(app.master() / f), secret) << f;
    // In move mode too, neither the link nor the file it names may be removed.
    EXPECT_TRUE(stdfs::is_symlink(src / name));
    EXPECT_EQ(read_file(outside / "secret.jpg"), secret);
    // Clears the copies that copy mode leaves behind, so they do not join the move round. The
    // zz-copy.jpg link stays, and it must not add an error there, as that round also expects
    // exactly 1.
    for (const auto& entry : stdfs::directory_iterator(src))
      if (!stdfs::is_symlink(entry.symlink_status())) stdfs::remove(entry.path());
  }
}

TEST_F(ImportApiTest, AnotherProgramWorkingOnTheArchiveRefusesTheStartAndNothingIsWritten) {
  put("a.jpg", orvane::testing::dated_jpeg(2020, 5, 1));
  auto sources = [&] {
    return app.db().fetchone("SELECT COUNT(*) FROM sources")->values()[0].as_int();
  };
  // The whole status is kept, so that a refused start can be shown to leave each field as it was.
  const auto before = app.get("/api/import/status").body;
  {
    // Stands in for another program. The hold ends with this block, and the import after it can
    // then go ahead.
    orvane::testing::LockHolder other(app.master() / ".orvane" / organizer::ARCHIVE_LOCK_FILE);
    for (const char* mode : {"copy", "move"}) {
      auto start = app.post("/api/import/start",
                            {{"source_path", src.string()}, {"mode", mode}, {"label", "Camera"}});
      EXPECT_EQ(start.status, 409) << start.raw;
      EXPECT_EQ(start.body.value("detail", ""), organizer::ARCHIVE_IN_USE_MESSAGE) << start.raw;
      EXPECT_EQ(app.get("/api/import/status").body, before);
    }
    // Two starts with a label were refused, and neither may leave a source row behind.
    EXPECT_EQ(sources(), 0);
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(stdfs::exists(src / "a.jpg"));
    EXPECT_TRUE(orvane::testing::tree_files(app.master() / "Personal" / "Photos").empty());
  }
  auto st = import_and_wait({{"source_path", src.string()}});
  EXPECT_EQ(st["status"], "done") << st.dump();
  EXPECT_EQ(rows(), 1);
  // One row after three starts: just the accepted one is recorded.
  EXPECT_EQ(sources(), 1);
}

// Another thread of this program holding the lock (the background check moving originals for
// their viewing copies) is waited for, not taken as another program.
TEST_F(ImportApiTest, AnImportWaitsForThisProgramsOwnHoldOfTheArchive) {
  put("a.jpg", orvane::testing::dated_jpeg(2020, 5, 1));
  auto lock_file = app.master() / ".orvane" / organizer::ARCHIVE_LOCK_FILE;
  // Taken by this process through JobLock itself, unlike the LockHolder of the test before.
  auto here = platform::JobLock::try_acquire_briefly(lock_file);
  ASSERT_TRUE(here);
  EXPECT_TRUE(platform::JobLock::held_briefly_here(lock_file));
  // The thread uses `here` by reference, so the test must not touch the lock or leave this scope
  // before the join. The checks up to the join are EXPECTs for that reason: a failing ASSERT would
  // return with the thread unjoined, which ends the program.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    here.reset();
  });
  // The start answers at once; the run waits for the hold to end.
  double started = monotonic_seconds();
  auto start = app.post("/api/import/start", {{"source_path", src.string()}});
  EXPECT_EQ(start.status, 200) << start.raw;
  // The hold lasts 1.5 seconds, so an answer within 1 second cannot have waited for it.
  EXPECT_LT(monotonic_seconds() - started, 1.0);
  // A run that is still waiting for the lock already reports "running".
  EXPECT_EQ(app.get("/api/import/status").body["status"], "running");
  auto st = wait_until_idle();
  release.join();
  EXPECT_EQ(st["status"], "done") << st.dump();
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(platform::JobLock::held_briefly_here(lock_file));
}
