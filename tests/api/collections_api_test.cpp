// The collections endpoints through the real application: rows, items and their order, paging,
// the local share file, and the export job with the files it leaves in the target folder.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"
#include "support/import_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::insert_media;
using orvane::testing::library_id;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// rest is appended as it stands and brings its own slash: url(5, "/items") gives
// /api/collections/5/items.
std::string url(int64_t id, const std::string& rest = "") {
  return "/api/collections/" + std::to_string(id) + rest;
}

int64_t create(AppFixture& app, const std::string& name) {
  auto a = app.post("/api/collections", {{"name", name}});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(a.status, 200) << a.raw;
  return a.body["id"];
}

// A live photo with a real file in library `slug`.
int64_t photo(AppFixture& app, const std::string& slug, const std::string& rel,
              const std::string& content, orvane::testing::Fields extra = {}) {
  auto file = orvane::testing::library_file(app.db(), slug, rel);
  // The file has to be written before the row is made, because the hash below is taken from it.
  orvane::testing::write_bytes(file, content);
  // extra is a copy, so the caller's fields, such as deleted_at, stay in front and these are added
  // behind them.
  extra.emplace_back("library_id", library_id(app.db(), slug));
  extra.emplace_back("rel_path", rel);
  extra.emplace_back("path", rel);
  extra.emplace_back("filename", stdfs::path(rel).filename().string());
  extra.emplace_back("hash", orvane::testing::file_md5(file));
  return insert_media(app.db(), extra);
}

// Polls the export record until it leaves "running" (bounded).
json wait_export(AppFixture& app, int64_t id) {
  json s;
  // 500 rounds with 10 ms of sleep give about 5 seconds plus the time of the requests. When they
  // run out, the last answer is returned still saying "running", so callers have to check the
  // status themselves.
  for (int i = 0; i < 500; ++i) {
    s = app.get(url(id, "/export/status")).body;
    if (s["status"] != "running") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}

}  // namespace

TEST(CollectionsApi, CreateRenameDelete) {
  AppFixture app;
  auto a = app.post("/api/collections", {{"name", " Summer "}, {"description", "Beach"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // The blanks around the name are trimmed before it is stored and before the slug is made.
  EXPECT_EQ(a.body["name"], "Summer");
  EXPECT_EQ(a.body["slug"], "summer");
  EXPECT_EQ(a.body["description"], "Beach");
  EXPECT_EQ(a.body["is_shared"], 0);
  EXPECT_TRUE(a.body["cover_media_id"].is_null());
  int64_t first = a.body["id"];
  auto b = app.post("/api/collections", {{"name", "Summer"}});
  // The slug "summer" is taken by the first collection, so the second gets a number, starting at
  // 2. Names themselves may repeat.
  EXPECT_EQ(b.body["slug"], "summer-2");
  // Nothing in "!!!" can go into a slug, so a fixed word stands in.
  EXPECT_EQ(app.post("/api/collections", {{"name", "!!!"}}).body["slug"], "collection");
  EXPECT_EQ(app.post("/api/collections", {{"name", "  "}}).body["detail"], "Name is required");
  // A value of the wrong type gives 422, whereas the blank name above is refused with a message of
  // its own.
  EXPECT_EQ(app.post("/api/collections", {{"name", 1}}).status, 422);
  EXPECT_EQ(app.post("/api/collections", {{"name", "X"}, {"description", 2}}).status, 422);

  auto list = app.get("/api/collections");
  // Three collections were accepted; the refused requests left no row behind.
  ASSERT_EQ(list.body.size(), 3u);
  EXPECT_EQ(list.body[0]["name"], "!!!");
  EXPECT_EQ(list.body[1]["item_count"], 0);

  // A rename always takes a new slug, even to the same name.
  auto r = app.put(url(first), {{"name", "Summer"}, {"is_shared", true}, {"description", ""}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // "summer" still belongs to this very collection and "summer-2" to the other, so the next free
  // slug is "summer-3".
  EXPECT_EQ(r.body["slug"], "summer-3");
  EXPECT_EQ(r.body["is_shared"], 1);
  // An empty description is a value to store, unlike an empty name.
  EXPECT_EQ(r.body["description"], "");
  EXPECT_EQ(app.put(url(first), {{"name", ""}}).body["detail"], "Name cannot be empty");
  EXPECT_EQ(app.put(url(first), {{"cover_media_id", 999}}).status, 404);
  // The answer shows is_shared as 1, but a request has to send a boolean.
  EXPECT_EQ(app.put(url(first), {{"is_shared", 1}}).status, 422);
  // None of the three refused changes touched the slug.
  EXPECT_EQ(app.get(url(first)).body["slug"], "summer-3");

  // The list is built in full before the loop starts, so all eight requests have run by then.
  // Those that need a body get a well-formed one, so the 404 is not hidden by a 422.
  for (auto answer :
       {app.get(url(999)), app.put(url(999), {{"name", "x"}}), app.del(url(999)),
        app.post(url(999, "/items"), {{"media_ids", {1}}}), app.get(url(999, "/media")),
        app.post(url(999, "/share")), app.get(url(999, "/share/download")),
        app.post(url(999, "/export"), {{"target_path", "/tmp/x"}})}) {
    EXPECT_EQ(answer.status, 404) << answer.raw;
    EXPECT_EQ(answer.body["detail"], "Collection not found");
  }
  EXPECT_EQ(app.del(url(first)).body, json({{"deleted", true}}));
  EXPECT_EQ(app.get(url(first)).status, 404);
}

TEST(CollectionsApi, ItemsOrderCoverAndPaging) {
  AppFixture app;
  auto& db = app.db();
  int64_t c = create(app, "Trip");
  auto m3 = insert_media(db, {});
  auto m7 = insert_media(db, {});
  auto a = app.post(url(c, "/items"), {{"media_ids", {m3, m3, m7}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // Three ids were sent and m3 came twice: total counts what was sent, added counts the new rows.
  EXPECT_EQ(a.body, json({{"added", 2}, {"total", 3}}));
  // The first item added to an empty collection becomes its cover.
  EXPECT_EQ(app.get(url(c)).body["cover_media_id"], m3);
  auto orders = db.fetchall(
      "SELECT media_id, sort_order FROM collection_items WHERE collection_id = ? ORDER BY "
      "sort_order",
      {c});
  EXPECT_EQ(orders[0].get("media_id").as_int(), m3);
  // Positions start at 1, and the repeated m3 leaves no gap, so m7 gets 2.
  EXPECT_EQ(orders[0].get("sort_order").as_int(), 1);
  EXPECT_EQ(orders[1].get("sort_order").as_int(), 2);
  // Unknown ids refuse the request and add nothing.
  auto bad = app.post(url(c, "/items"), {{"media_ids", {m7, 999}}});
  EXPECT_EQ(bad.status, 404);
  // m7 was already in the collection, so the count alone shows that 999 was not added.
  EXPECT_EQ(app.get(url(c)).body["item_count"], 2);
  EXPECT_EQ(app.post(url(c, "/items"), {{"media_ids", "1"}}).status, 422);
  // Removing the cover leaves the cover as it is.
  EXPECT_EQ(app.del(url(c, "/items")).status, 422);
  // This request needs a body, so it goes through the client directly. Of the two ids only m3 is
  // in the collection; 999 is passed over without an error and removed is 1.
  auto removed = app.client().Delete(url(c, "/items"), json({{"media_ids", {m3, 999}}}).dump(),
                                     "application/json");
  ASSERT_TRUE(removed);
  EXPECT_EQ(json::parse(removed->body), json({{"removed", 1}}));
  EXPECT_EQ(app.get(url(c)).body["cover_media_id"], m3);

  // 450 items, one of them trashed: counted, never listed.
  int64_t big = create(app, "Big");
  std::vector<int64_t> ids;
  {
    for (int i = 0; i < 450; ++i) ids.push_back(insert_media(db, {}));
  }
  app.post(url(big, "/items"), {{"media_ids", ids}});
  // Trashed after it was added, so its item row stays in the collection.
  db.execute("UPDATE media SET deleted_at = datetime('now') WHERE id = ?", {ids[10]});
  EXPECT_EQ(app.get(url(big)).body["item_count"], 450);
  std::vector<int64_t> seen;
  std::optional<std::string> cursor;
  std::vector<size_t> pages;
  // Three pages are expected; the bound keeps a cursor that never ends from looping forever.
  for (int guard = 0; guard < 10; ++guard) {
    // The first round has no cursor, and each later one hands back the text from the page before
    // unchanged.
    auto page = app.get(url(big, "/media?limit=200") + (cursor ? "&cursor=" + *cursor : ""));
    ASSERT_EQ(page.status, 200) << page.raw;
    pages.push_back(page.body["items"].size());
    for (const auto& it : page.body["items"]) {
      seen.push_back(it["id"]);
      EXPECT_TRUE(it.contains("collection_added_at"));
      EXPECT_TRUE(it.contains("hash"));
    }
    if (page.body["next_cursor"].is_null()) break;
    cursor = page.body["next_cursor"].get<std::string>();
  }
  // 450 items less the trashed one make 449, that is 200 + 200 + 49. The first page is full
  // although the trashed item falls within its range, so it is left out before the limit applies.
  EXPECT_EQ(pages, (std::vector<size_t>{200, 200, 49}));
  auto live = ids;
  live.erase(live.begin() + 10);
  // Comparing the whole sequence also catches an item that is repeated or skipped where two pages
  // meet.
  EXPECT_EQ(seen, live);
  // A cursor that cannot be read gives 400, while a limit that is not a number gives 422.
  EXPECT_EQ(app.get(url(big, "/media?cursor=abc")).status, 400);
  EXPECT_EQ(app.get(url(big, "/media?limit=x")).status, 422);

  auto by = app.get("/api/collections/by-media/" + std::to_string(m7));
  // m7 is still in this collection, since only m3 was removed from it.
  EXPECT_EQ(by.body, json({{"collection_ids", {c}}}));
  EXPECT_EQ(app.get("/api/collections/by-media/" + std::to_string(ids[0])).body["collection_ids"],
            json::array({big}));
  // Deleting a collection takes its item rows along, not the items.
  app.del(url(big));
  EXPECT_EQ(db.fetchone("SELECT COUNT(*) AS n FROM collection_items WHERE collection_id = ?", {big})
                ->get("n")
                .as_int(),
            0);
  // The two items of the first part and the 450 of the second are all still there, the trashed one
  // included.
  EXPECT_EQ(db.fetchone("SELECT COUNT(*) AS n FROM media")->get("n").as_int(), 452);
}

TEST(CollectionsApi, LocalShareFile) {
  AppFixture app;
  auto& db = app.db();
  int64_t c = create(app, "Summer");
  auto before = app.get(url(c, "/share/download"));
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.body["detail"], "No share file generated yet");
  // The rotation goes in as the number 90, which matters for the check of the column type below.
  auto a = insert_media(db, {{"taken_at", "2020-01-01T00:00:00"}, {"rotation", 90}});
  auto b = insert_media(
      db, {{"library_id", library_id(db, "family")}, {"taken_at", "2010-01-01T00:00:00"}});
  // A trashed item is left out of the share file: three are added, but item_count is 2.
  auto t = insert_media(db, {{"deleted_at", "2024-01-01 00:00:00"}});
  app.post(url(c, "/items"), {{"media_ids", {a, b, t}}});
  // Has to be set before the share is made, because the request names no owner and the file takes
  // it from here.
  db::config_set(db, "owner_name", "Aino");
  auto s = app.post(url(c, "/share"));
  ASSERT_EQ(s.status, 200) << s.raw;
  std::string name = s.body["filename"];
  EXPECT_TRUE(name.starts_with("coll_summer_") && name.ends_with(".tolvshare")) << name;
  // The name holds the time and cannot be known in advance, so its length is compared with a
  // sample. "coll_summer_" takes 12 characters and the date 8, which puts the next underscore at
  // index 20.
  EXPECT_EQ(name.size(), std::string("coll_summer_20240101_101010.tolvshare").size());
  EXPECT_EQ(name[20], '_');
  EXPECT_EQ(s.body["item_count"], 2);
  EXPECT_EQ(app.get(url(c)).body["is_shared"], 1);
  auto file = app.master() / ".orvane/shares" / name;
  EXPECT_EQ(s.body["size_bytes"], static_cast<int64_t>(stdfs::file_size(file)));

  TempDir dir;
  auto got = app.get(url(c, "/share/download"));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.find("Content-Type")->second, "application/octet-stream");
  // The downloaded bytes are stored apart and opened from there, so the checks cover what a client
  // receives.
  orvane::testing::write_bytes(dir / name, got.raw);
  // A separate sqlite3 process reads the file and returns everything as one row. The nested arrays
  // arrive as text inside that JSON and are parsed a second time below.
  auto r = run_process(
      {"sqlite3", "-json", path_utf8(dir / name),
       "SELECT (SELECT json_group_array(key) FROM (SELECT key FROM meta ORDER BY rowid)) AS keys, "
       "(SELECT value FROM meta WHERE key = 'owner') AS owner, "
       "(SELECT json_group_array(id) FROM (SELECT id FROM media)) AS ids, "
       "(SELECT type FROM pragma_table_info('media') WHERE name = 'rotation') AS rot, "
       "(SELECT COUNT(*) FROM pragma_table_info('media') WHERE name = 'library_slug') AS slug, "
       "(SELECT rotation FROM media WHERE id = " +
           std::to_string(a) + ") AS rv"},
      std::chrono::seconds(30));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto row = json::parse(r.out)[0];
  // The keys were read in rowid order, so their order is checked along with their names.
  EXPECT_EQ(json::parse(row["keys"].get<std::string>()),
            json({"format_version", "type", "owner", "collection_name", "collection_slug",
                  "cloud_url", "generated_at", "item_count"}));
  EXPECT_EQ(row["owner"], "Aino");
  EXPECT_EQ(json::parse(row["ids"].get<std::string>()), json({a, b}));
  // The shared table declares rotation as TEXT, so the number 90 comes back as the string "90".
  EXPECT_EQ(row["rot"], "TEXT");
  EXPECT_EQ(row["slug"], 0);
  EXPECT_EQ(row["rv"], "90");

  // A new generation replaces the old file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The file name carries the time to the second, so the pause of 1100 ms guarantees a new name.
  // Otherwise the old and the new file could not be told apart in the checks that follow.
  auto again = app.post(url(c, "/share"), {{"owner", "Eero"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_TRUE(
      stdfs::exists(app.master() / ".orvane/shares" / again.body["filename"].get<std::string>()));
  EXPECT_EQ(app.post(url(c, "/share"), {{"owner", 3}}).status, 422);
}

TEST(CollectionsApi, ExportCopiesUnderFreeNamesAndNeverOverwrites) {
  AppFixture app;
  int64_t c = create(app, "Export");
  auto a = photo(app, "personal", "Photos/2019/IMG_0001.JPG", "first");
  // The same file name in another library: both land in one target folder and compete for the
  // name.
  auto b = photo(app, "family", "Photos/2019/IMG_0001.JPG", "second");
  auto gone = photo(app, "personal", "Photos/2019/gone.jpg", "gone");
  // The file is removed only now because photo() needs it for the hash; the row stays and points
  // to nothing.
  stdfs::remove(app.master() / "Personal/Photos/2019/gone.jpg");
  auto trashed = photo(app, "personal", "Photos/2019/t.jpg", "trashed",
                       {{"deleted_at", "2024-01-01 00:00:00"}});
  app.post(url(c, "/items"), {{"media_ids", {a, b, gone, trashed}}});
  TempDir dir;
  auto target = dir / "out" / "deep";
  // Takes the first alternative name before the export starts, and also creates the target folder.
  orvane::testing::write_bytes(dir / "out" / "deep" / "IMG_0001_1.JPG", "already there");

  // Without an earlier export the status is a complete answer with zeros, not a 404.
  EXPECT_EQ(app.get(url(c, "/export/status")).body, json({{"status", "idle"},
                                                          {"collection_id", c},
                                                          {"total", 0},
                                                          {"copied", 0},
                                                          {"missing", 0},
                                                          {"error_message", ""}}));
  auto start = app.post(url(c, "/export"), {{"target_path", target.string()}});
  ASSERT_EQ(start.status, 200) << start.raw;
  // The total is fixed at the start: the trashed item is not counted, while the missing file is,
  // as its absence shows only during copying.
  EXPECT_EQ(start.body, json({{"ok", true}, {"total", 3}}));
  auto s = wait_export(app, c);
  EXPECT_EQ(s["status"], "done") << s.dump();
  EXPECT_EQ(s["copied"], 2);
  EXPECT_EQ(s["missing"], 1);
  // The first photo gets the plain name. For the second, IMG_0001.JPG is now taken and
  // IMG_0001_1.JPG was there before, so it becomes IMG_0001_2.JPG.
  EXPECT_EQ(orvane::testing::tree_files(target),
            (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001_1.JPG", "IMG_0001_2.JPG"}));
  EXPECT_EQ(read_file(target / "IMG_0001.JPG"), "first");
  EXPECT_EQ(read_file(target / "IMG_0001_1.JPG"), "already there");
  EXPECT_EQ(read_file(target / "IMG_0001_2.JPG"), "second");
  // The originals stay where they are.
  EXPECT_EQ(read_file(app.master() / "Personal/Photos/2019/IMG_0001.JPG"), "first");
  // The copy keeps the modification time of the original.
  EXPECT_EQ(stdfs::last_write_time(target / "IMG_0001.JPG"),
            stdfs::last_write_time(app.master() / "Personal/Photos/2019/IMG_0001.JPG"));
  // Another collection's status is idle.
  EXPECT_EQ(app.get(url(c + 1, "/export/status")).body["status"], "idle");

  // A target that is a file, and bodies of the wrong type: refused, nothing written.
  orvane::testing::write_bytes(dir / "file.txt", "x");
  auto f = app.post(url(c, "/export"), {{"target_path", (dir / "file.txt").string()}});
  EXPECT_EQ(f.status, 400) << f.raw;
  EXPECT_EQ(read_file(dir / "file.txt"), "x");
  // A missing path or one of the wrong type gives 422; an empty text has the right type and gives
  // 400.
  EXPECT_EQ(app.post(url(c, "/export"), {{"target_path", 5}}).status, 422);
  EXPECT_EQ(app.post(url(c, "/export"), json::object()).status, 422);
  EXPECT_EQ(app.post(url(c, "/export"), {{"target_path", ""}}).status, 400);
  // The refused requests did not replace the record of the finished export.
  EXPECT_EQ(app.get(url(c, "/export/status")).body["status"], "done");

  // A second export while one runs is refused and leaves the running one alone.
  int64_t many = create(app, "Many");
  std::vector<int64_t> ids;
  // 120 files of a little over 64 KiB each give the export enough work that it is probably still
  // running when the second request arrives.
  for (int i = 0; i < 120; ++i)
    ids.push_back(photo(app, "personal", "Photos/2020/m" + std::to_string(i) + ".jpg",
                        std::string(64 * 1024, 'x') + std::to_string(i)));
  app.post(url(many, "/items"), {{"media_ids", ids}});
  auto first = app.post(url(many, "/export"), {{"target_path", (dir / "many").string()}});
  ASSERT_EQ(first.status, 200);
  auto second = app.post(url(many, "/export"), {{"target_path", (dir / "many2").string()}});
  // Whether the two overlap depends on timing, so both outcomes are accepted, but a refusal must
  // carry this message.
  if (second.status == 409)
    EXPECT_EQ(second.body["detail"], "An export is already running");
  else
    EXPECT_EQ(second.status, 200) << "the first export had ended already";
  auto done = wait_export(app, many);
  EXPECT_EQ(done["status"], "done");
  // After a refusal, the complete set of 120 files shows that the running export was not
  // disturbed.
  if (second.status == 409) EXPECT_EQ(orvane::testing::tree_files(dir / "many").size(), 120u);
}
