/*
 * Runs the duplicate finder through its HTTP endpoints: a scan is started, its status polled, its
 * groups paged and its extra copies removed. Scans and removals work in the background, so the
 * tests poll until the status leaves "scanning" or "running" before they look at results or at the
 * disk. The registry of scans is reached through free functions and is emptied around each test.
 * Where a test needs a state that a real run would soon leave, such as an unfinished scan, it puts
 * a scan into the registry itself.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/fs.h"
#include "maintenance/duplicates.h"
#include "support/app_fixture.h"
#include "support/duplicates_fixtures.h"
#include "support/temp_dir.h"

namespace orvane::api {
namespace {

namespace stdfs = std::filesystem;
namespace dup = orvane::maintenance;
using testing::AppFixture;
using testing::LocalScratch;
using testing::wait_until;
using testing::write_bytes;

// Sent with 404 by the status, groups and remove endpoints alike, for an id the registry does not
// hold.
constexpr const char* GONE = "This duplicate check is no longer available. Run it again.";

class DuplicatesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry lives outside the fixture, so scans left by an earlier test would still be
    // found and would count towards the limit on kept scans.
    dup::clear_scans();
    source = scratch / "Phone dump";
    stdfs::create_directories(source);
  }
  void TearDown() override { dup::clear_scans(); }

  // Starts a scan of `root` and waits until it has finished; answers the final status.
  json scan(const stdfs::path& root, std::string* id = nullptr) {
    auto started = app.post("/api/duplicates/scan", {{"path", root.string()}});
    EXPECT_EQ(started.status, 200) << started.raw;
    // The default lets a reply without an id fall through to the wait instead of throwing; the
    // status check above has already recorded the failure.
    std::string scan_id = started.body.value("scan_id", "");
    if (id) *id = scan_id;
    json status;
    EXPECT_TRUE(wait_until([&] {
      status = app.get("/api/duplicates/scans/" + scan_id).body;
      // The type check comes first because indexing a body that is no object would throw. A reply
      // without a status also ends the wait, since null differs from "scanning".
      return status.is_object() && status["status"] != "scanning";
    }));
    return status;
  }

  // The removal field is null until a removal has been started, so the wait asks for an object as
  // well as for a status other than "running".
  json wait_removal(const std::string& id) {
    json status;
    EXPECT_TRUE(wait_until([&] {
      status = app.get("/api/duplicates/scans/" + id).body;
      return status["removal"].is_object() && status["removal"]["status"] != "running";
    }));
    return status;
  }

  // Declared before app, so it is built first and destroyed last: the home folder and trash it
  // supplies outlast the application.
  LocalScratch scratch{stdfs::path(ORVANE_BINARY_DIR)};
  AppFixture app;
  stdfs::path source;
};

TEST_F(DuplicatesApi, ScanStatusGroupsAndRemoval) {
  write_bytes(source / "IMG_1.jpg", "first photo");
  write_bytes(source / "IMG_1 (1).jpg", "first photo");
  write_bytes(source / "IMG_2.jpg", "other photo");
  std::string id;
  json s = scan(source, &id);
  EXPECT_EQ(s["id"], id);
  EXPECT_EQ(s["root"], resolve_path(source).string());
  EXPECT_EQ(s["kind"], "folder");
  EXPECT_EQ(s["status"], "ready");
  // Progress counts the files looked at, including IMG_2.jpg, which has no copy.
  EXPECT_EQ(s["done"], 3);
  EXPECT_EQ(s["total"], 3);
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_TRUE(s["removal"].is_null());
  EXPECT_TRUE(s["removal_blocked"].is_null()) << s["removal_blocked"];
  EXPECT_EQ(s["groups"], 1);
  // Counts what could go, not the whole group: two equal files less the one kept is 1 file, and
  // "first photo" is 11 bytes long.
  EXPECT_EQ(s["summary"]["within"], json({{"files", 1}, {"bytes", 11}}));
  EXPECT_EQ(s["summary"]["library"], json({{"files", 0}, {"bytes", 0}}));

  auto groups = app.get("/api/duplicates/scans/" + id + "/groups");
  ASSERT_EQ(groups.status, 200);
  EXPECT_EQ(groups.body["total"], 1);
  EXPECT_EQ(groups.body["offset"], 0);
  ASSERT_EQ(groups.body["groups"].size(), 1u);
  const auto& g = groups.body["groups"][0];
  EXPECT_EQ(g["hash"], md5_hex("first photo"));
  EXPECT_EQ(g["size"], 11);
  EXPECT_TRUE(g["library_path"].is_null());
  // The name without a copy number is the one proposed to keep, and it leads the file list.
  auto keep = resolve_path(source / "IMG_1.jpg").string();
  auto extra = resolve_path(source / "IMG_1 (1).jpg").string();
  EXPECT_EQ(g["keep"], keep);
  ASSERT_EQ(g["files"].size(), 2u);
  EXPECT_EQ(g["files"][0]["path"], keep);
  EXPECT_TRUE(g["files"][0]["mtime"].is_number());
  EXPECT_EQ(g["files"][1]["path"], extra);

  // The user keeps the numbered copy instead.
  auto removed = app.post("/api/duplicates/scans/" + id + "/remove",
                          {{"choice", "within"}, {"keep", {{md5_hex("first photo"), extra}}}});
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body, json({{"ok", true}}));
  // The post only answers that the removal was accepted; the disk may be checked once the removal
  // has ended.
  s = wait_removal(id);
  EXPECT_EQ(s["removal"]["status"], "done");
  EXPECT_EQ(s["removal"]["choice"], "within");
  EXPECT_EQ(s["removal"]["removed"], 1);
  EXPECT_EQ(s["removal"]["freed"], 11);
  EXPECT_EQ(s["removal"]["skipped"], json::array());
  // The keep entry, keyed by content hash, overrides the proposal: IMG_1.jpg goes to the trash and
  // the numbered copy stays.
  EXPECT_FALSE(stdfs::exists(keep));
  EXPECT_TRUE(stdfs::exists(extra));
  EXPECT_TRUE(stdfs::exists(scratch.home().trash() / "files" / "IMG_1.jpg"));
  EXPECT_TRUE(stdfs::exists(source / "IMG_2.jpg"));
  // One file is left of the pair, so it no longer forms a group.
  EXPECT_EQ(s["groups"], 0);
}

TEST_F(DuplicatesApi, ScanRequestErrors) {
  auto missing = app.post("/api/duplicates/scan", {{"path", "/no/such/folder"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["detail"], "Not a folder: /no/such/folder");
  write_bytes(source / "file.jpg", "x");
  auto file = app.post("/api/duplicates/scan", {{"path", (source / "file.jpg").string()}});
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body["detail"], "Not a folder: " + (source / "file.jpg").string());
  auto inside = app.post("/api/duplicates/scan", {{"path", (app.master() / "Personal").string()}});
  EXPECT_EQ(inside.status, 400);
  EXPECT_EQ(inside.body["detail"],
            "That folder is inside your Orvane archive. Choose a source folder outside it.");
  // A body without a path is malformed and gets 422, while a path that cannot be scanned gets 400.
  EXPECT_EQ(app.post("/api/duplicates/scan", json::object()).status, 422);
}

TEST_F(DuplicatesApi, TildeMeansTheHomeFolder) {
  stdfs::create_directories(scratch.home().path() / "Pictures");
  auto started = app.post("/api/duplicates/scan", {{"path", "~/Pictures"}});
  ASSERT_EQ(started.status, 200) << started.raw;
  auto status = app.get("/api/duplicates/scans/" + started.body["scan_id"].get<std::string>());
  EXPECT_EQ(status.body["root"], resolve_path(scratch.home().path() / "Pictures").string());
  // The root is known as soon as the scan starts, so it is checked first; the wait then keeps the
  // scan from running on while its folders are removed.
  ASSERT_TRUE(wait_until([&] {
    return app.get("/api/duplicates/scans/" + started.body["scan_id"].get<std::string>())
               .body["status"] != "scanning";
  }));
}

TEST_F(DuplicatesApi, UnknownScanAnswers404AndUnfinishedScan409) {
  for (const auto& path :
       {"/api/duplicates/scans/000000000000", "/api/duplicates/scans/000000000000/groups"}) {
    auto a = app.get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body["detail"], GONE);
  }
  auto r = app.post("/api/duplicates/scans/000000000000/remove", {{"choice", "within"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], GONE);

  // Nothing works on this scan, so it stays "scanning" for as long as the checks need.
  auto scanning = dup::new_scan(source.string(), "folder");
  dup::register_scan(scanning);
  auto st = app.get("/api/duplicates/scans/" + scanning->id);
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body["status"], "scanning");
  EXPECT_FALSE(st.body.contains("summary"));
  EXPECT_FALSE(st.body.contains("groups"));
  for (auto answer :
       {app.get("/api/duplicates/scans/" + scanning->id + "/groups"),
        app.post("/api/duplicates/scans/" + scanning->id + "/remove", {{"choice", "within"}})}) {
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body["detail"], "The check hasn't finished yet.");
  }

  // Five newer scans push it out.
  for (int i = 0; i < 5; ++i) dup::ScanRecorder(source.string()).finish();
  // Being unfinished does not protect a scan from being dropped for newer ones.
  EXPECT_EQ(app.get("/api/duplicates/scans/" + scanning->id).status, 404);
}

TEST_F(DuplicatesApi, RemoveRefusals) {
  write_bytes(source / "a.jpg", "same");
  write_bytes(source / "a (1).jpg", "same");
  std::string id;
  scan(source, &id);
  auto bad = app.post("/api/duplicates/scans/" + id + "/remove", {{"choice", "report"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["detail"], "choice must be within, library or both");
  EXPECT_EQ(app.post("/api/duplicates/scans/" + id + "/remove", json::object()).status, 422);
  EXPECT_EQ(
      app.post("/api/duplicates/scans/" + id + "/remove", {{"choice", "within"}, {"keep", "x"}})
          .status,
      422);

  // Sets a removal going by hand: a default RemovalState counts as running, and with no worker
  // behind it it cannot end before the request. The inner block gives the mutex back before the
  // post, so a handler that needs it does not wait on this thread.
  auto scan_ptr = dup::get_scan(id);
  {
    std::lock_guard lock(scan_ptr->mutex);
    scan_ptr->removal = dup::RemovalState{};
  }
  auto busy = app.post("/api/duplicates/scans/" + id + "/remove", {{"choice", "within"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["detail"], "already removing");

  // This folder is never created on disk and the scan has no files; the block follows from the
  // path alone.
  dup::ScanRecorder synced_rec((scratch / "Dropbox" / "Camera Uploads").string());
  auto synced = synced_rec.finish();
  auto status = app.get("/api/duplicates/scans/" + synced->id);
  const std::string why =
      "This folder is synced by a cloud service; removing files here would also remove them there. "
      "Clean it up in "
      "that service instead.";
  EXPECT_EQ(status.body["removal_blocked"], why);
  auto blocked = app.post("/api/duplicates/scans/" + synced->id + "/remove", {{"choice", "both"}});
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body["detail"], why);
  // The refused requests, including the one with a valid choice, left the extra copy in place.
  EXPECT_TRUE(stdfs::exists(source / "a (1).jpg"));
}

// 501 is one group more than the largest page, so both the cap and a last page with a single group
// can be seen.
TEST_F(DuplicatesApi, GroupPagesHoldBetweenOneAnd500Groups) {
  const int groups = 501;
  for (int i = 0; i < groups; ++i) {
    // Counting from 1000 keeps each text at 12 bytes, "content-1000" to "content-1500", so size
    // alone cannot tell the groups apart.
    std::string content = "content-" + std::to_string(1000 + i);
    write_bytes(source / ("g" + std::to_string(i) + "a.jpg"), content);
    write_bytes(source / ("g" + std::to_string(i) + "b.jpg"), content);
  }
  std::string id;
  auto s = scan(source, &id);
  EXPECT_EQ(s["groups"], groups);
  auto page = [&](const std::string& q) {
    return app.get("/api/duplicates/scans/" + id + "/groups" + q).body;
  };
  // Without a limit a page has 100 groups. Limits out of range are pulled to the nearest bound, 0
  // to 1 and 1000 to 500, not refused.
  EXPECT_EQ(page("")["groups"].size(), 100u);
  EXPECT_EQ(page("?limit=0")["groups"].size(), 1u);
  EXPECT_EQ(page("?limit=1000")["groups"].size(), 500u);
  auto tail = page("?offset=500&limit=10");
  EXPECT_EQ(tail["total"], groups);
  EXPECT_EQ(tail["offset"], 500);
  EXPECT_EQ(tail["groups"].size(), 1u);
  // Unlike a limit of 0, a negative offset is an error.
  EXPECT_EQ(app.get("/api/duplicates/scans/" + id + "/groups?offset=-3&limit=2").status, 422);
  // The largest signed 64-bit number: adding the limit to it would overflow, and the answer must
  // still be an empty page.
  EXPECT_EQ(page("?offset=9223372036854775807&limit=500")["groups"].size(), 0u);
  EXPECT_EQ(app.get("/api/duplicates/scans/" + id + "/groups?limit=abc").status, 422);
}

}  // namespace
}  // namespace orvane::api
