/*
 * Checks the HTTP API for media items by making requests to a running app and comparing the
 * answers with the database rows and with the files on disk. Each test builds its own AppFixture,
 * puts rows and usually real files under the Personal library, then sends requests through get,
 * post or del. The helpers above the tests create items, build item URLs and read back rows,
 * headers and raw responses. Many tests depend on the order of their steps: a file is removed,
 * trashed or overwritten between requests to show how the next answer changes. Expected values
 * such as thumbnail sizes, ETags and trash names are worked out from the inputs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/fs.h"
#include "db/paths.h"
#include "indexer/thumbnailer.h"
#include "maintenance/playable.h"
#include "support/app_fixture.h"
#include "support/browse_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::AppFixture;
using orvane::testing::Fields;
using orvane::testing::image_size;
using orvane::testing::insert_media;
namespace stdfs = std::filesystem;

namespace {

// Ties a row to its picture: the id addresses the item in URLs, the hash names its thumbnails and
// viewing copy, and the file is where the picture was written. The path is not updated when a
// request moves the file, so tests use it to check the old location.
struct Item {
  int64_t id = 0;
  std::string hash;
  stdfs::path file;
};

// A real picture in the Personal library at `rel`, with its row.
Item add_photo(AppFixture& app, const std::string& rel = "Photos/2020/a.jpg", int w = 64,
               int h = 48, Fields extra = {}) {
  Item it;
  it.hash = orvane::testing::unique_hash();
  it.file = orvane::testing::library_file(app.db(), "personal", rel);
  // The picture has to be on disk before the fields are built, because stdfs::file_size below
  // throws for a missing file.
  orvane::testing::write_photo(it.file, w, h);
  Fields f = {{"hash", it.hash},
              {"filename", stdfs::path(rel).filename().string()},
              {"rel_path", rel},
              {"path", rel},
              {"mime_type", "image/jpeg"},
              {"taken_at", "2020-05-01T10:00:00"},
              {"file_size", static_cast<int64_t>(stdfs::file_size(it.file))}};
  // Extra columns go after the standard ones, so a caller can add one such as rotation without
  // repeating the rest.
  for (auto& e : extra) f.push_back(e);
  it.id = insert_media(app.db(), f);
  return it;
}

stdfs::path personal_root(AppFixture& app) {
  return app.master() / "Personal";
}

// The query result is dereferenced unchecked, so the id must belong to an existing row. Trashed
// rows are found too, since the query does not filter on deleted_at.
db::Row row_of(AppFixture& app, int64_t id) {
  return *app.db().fetchone("SELECT * FROM media WHERE id = ?", {id});
}

// The rest is appended as it stands, so it carries its own leading slash or question mark:
// media(5, "/thumb/s") gives /api/media/5/thumb/s.
std::string media(int64_t id, const std::string& rest = "") {
  return "/api/media/" + std::to_string(id) + rest;
}

// An absent header reads as an empty string, so comparing with "" is how a test states that a
// header was not sent.
std::string header(const AppFixture::Answer& a, const std::string& name) {
  auto it = a.headers.find(name);
  return it == a.headers.end() ? "" : it->second;
}

// Status line and headers exactly as sent.
std::string raw_get(int port, const std::string& path, const std::string& extra = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  // Connection: close makes the server end the connection after its answer, and that is what ends
  // the read loop below; on a kept-alive connection the read would go on waiting.
  std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The cut falls after the CRLF of the last header, so a search for a header line can include its
  // line ending even when that header comes last.
  return out.substr(0, out.find("\r\n\r\n") + 2);
}

// Counts regular files at any depth. With the error_code overload a directory that does not exist
// gives the end iterator, so the count is 0 instead of an exception.
size_t files_below(const stdfs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec);
       it != stdfs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) ++n;
  return n;
}

}  // namespace

// The words needs-attention and converted stand where an id would, and must reach their own
// handlers; any other non-numeric word is rejected with 422.
TEST(MediaApi, FixedPathsAreNeverReadAsIds) {
  AppFixture app;
  // This row goes in before a.mov but is expected second, so the list must be sorted by filename
  // and not by insertion. The third row, 0.mov, would sort first but is trashed and must not
  // appear.
  insert_media(app.db(), {{"filename", "b.mov"},
                          {"rel_path", "Originals/2020/b.mov"},
                          {"media_type", "video"},
                          {"playable_status", "failed"},
                          {"playable_note", "no picture"}});
  insert_media(app.db(),
               {{"filename", "a.mov"}, {"playable_status", "failed"}, {"playable_note", "x"}});
  insert_media(app.db(), {{"filename", "0.mov"},
                          {"playable_status", "failed"},
                          {"deleted_at", "2024-01-01 00:00:00"}});
  auto a = app.get("/api/media/needs-attention");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body.size(), 2u);
  EXPECT_EQ(a.body[0]["filename"], "a.mov");
  EXPECT_EQ(a.body[1]["playable_note"], "no picture");
  std::vector<std::string> keys;
  // The raw text is parsed again as ojson because this check is about the order of the keys, which
  // the plain json type does not keep: it sorts them by name.
  auto raw = ojson::parse(a.raw);
  for (auto it = raw[1].begin(); it != raw[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "rel_path", "media_type",
                                            "playable_note"}));
  EXPECT_EQ(app.get("/api/media/converted").body, json::array());
  EXPECT_EQ(app.get("/api/media/not-a-number").status, 422);
}

TEST(MediaApi, ItemRowAndTrashedItems) {
  AppFixture app;
  auto it = add_photo(app);
  auto a = app.get(media(it.id));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["hash"], it.hash);
  EXPECT_EQ(a.body["year"], 2020);
  EXPECT_TRUE(a.body.contains("playable_status"));
  // The id 987654 is used throughout as one that no row has.
  auto missing = app.get(media(987654));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "Media not found");
  app.db().execute("UPDATE media SET deleted_at = datetime('now') WHERE id = ?", {it.id});
  EXPECT_EQ(app.get(media(it.id)).status, 404);
  EXPECT_EQ(app.get(media(it.id, "?include_deleted=true")).status, 200);
  // A flag value that is not a boolean is an error, not a silent false.
  EXPECT_EQ(app.get(media(it.id, "?include_deleted=maybe")).status, 422);
}

TEST(MediaApi, ThumbnailsAreMadeOnceThenServedWithValidators) {
  AppFixture app;
  auto it = add_photo(app, "Photos/2020/big.jpg", 640, 480);
  // The size is checked before the item is looked up: a bad size on an unknown id gives 400, while
  // a good size on the same id gives 404.
  EXPECT_EQ(app.get("/api/media/987654/thumb/x").status, 400);
  EXPECT_EQ(app.get(media(it.id, "/thumb/x")).body["detail"], "Size must be s, m, or l");
  EXPECT_EQ(app.get("/api/media/987654/thumb/s").status, 404);

  auto m = app.get(media(it.id, "/thumb/m"));
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(header(m, "Content-Type"), "image/jpeg");
  // Tier m limits the long side to 600 and keeps the proportions: 640x480 scaled by 600/640 gives
  // 600x450.
  EXPECT_EQ(image_size(m.raw), std::make_pair(600, 450));
  auto thumb = indexer::get_thumbnail_path(personal_root(app) / ".thumbs", it.hash, "m");
  ASSERT_TRUE(stdfs::exists(thumb));
  EXPECT_EQ(read_file(thumb), m.raw);
  auto row = row_of(app, it.id);
  EXPECT_EQ(row.get("has_thumb_m").as_int(), 1);
  // Each tier has its own flag in the row, so making m must leave s unset until s itself is
  // requested.
  EXPECT_EQ(row.get("has_thumb_s").as_int(), 0);
  EXPECT_EQ(header(m, "Cache-Control"), "public, max-age=300, must-revalidate");
  // The ETag ends with the thumbnail's modification time in whole Unix seconds, so the file clock
  // value is converted to system time and its fraction dropped before comparing.
  auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(stdfs::last_write_time(thumb)).time_since_epoch());
  std::string etag = header(m, "ETag");
  // The prefix is the hash plus four characters: the opening quote and the three of "-m-".
  EXPECT_EQ(etag.substr(0, it.hash.size() + 4), "\"" + it.hash + "-m-");
  EXPECT_EQ(etag, "\"" + it.hash + "-m-" + std::to_string(mtime.count()) + "\"");

  auto again = app.get(media(it.id, "/thumb/m"), {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.raw.empty());
  EXPECT_EQ(app.get(media(it.id, "/thumb/m"), {{"If-None-Match", "\"other\""}}).status, 200);

  EXPECT_EQ(app.get(media(it.id, "/thumb/s")).status, 200);
  EXPECT_EQ(row_of(app, it.id).get("has_thumb_s").as_int(), 1);
  auto l = app.get(media(it.id, "/thumb/l"));
  EXPECT_EQ(image_size(l.raw), std::make_pair(640, 480)) << "never enlarged";
}

TEST(MediaApi, PlaceholderWhenNoPictureCanBeMade) {
  AppFixture app;
  auto it = add_photo(app);
  stdfs::remove(it.file);
  auto broken = add_photo(app, "Photos/2020/broken.jpg");
  orvane::testing::write_bytes(broken.file, "not a picture at all");
  for (const auto& item : {it, broken}) {
    auto a = app.get(media(item.id, "/thumb/s"));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(header(a, "Content-Type"), "image/jpeg");
    EXPECT_EQ(header(a, "Cache-Control"), "no-store");
    EXPECT_EQ(header(a, "ETag"), "");
    EXPECT_EQ(image_size(a.raw), std::make_pair(200, 200));
    EXPECT_EQ(row_of(app, item.id).get("has_thumb_s").as_int(), 0);
  }
  EXPECT_EQ(files_below(personal_root(app) / ".thumbs"), 0u) << "a placeholder is never saved";
}

TEST(MediaApi, TrashedItemThumbnailOnlyWithIncludeDeleted) {
  AppFixture app;
  auto it = add_photo(app);
  ASSERT_EQ(app.del(media(it.id)).status, 200);
  EXPECT_EQ(app.get(media(it.id, "/thumb/s")).status, 404);
  auto a = app.get(media(it.id, "/thumb/s?include_deleted=true"));
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(header(a, "Cache-Control"), "no-store") << "made from the file in the trash";
  // A thumbnail made for a trashed item is sent but not recorded in the row.
  EXPECT_EQ(row_of(app, it.id).get("has_thumb_s").as_int(), 0);
}

TEST(MediaApi, RawPhotoThumbnailComesFromItsViewingCopy) {
  AppFixture app;
  std::string hash = orvane::testing::unique_hash();
  // The original exists but cannot be decoded, so a real thumbnail can only come from the JPEG
  // stored at the playable path. The status ok and the extension jpg in the row point to that
  // copy.
  auto raw_file = personal_root(app) / "Originals/2020/x.dng";
  orvane::testing::write_bytes(raw_file, "II*\0 this is no picture libvips can read");
  orvane::testing::write_photo(maintenance::playable_path(personal_root(app), hash, "jpg"), 300,
                               200);
  auto id = insert_media(app.db(), {{"hash", hash},
                                    {"filename", "x.dng"},
                                    {"rel_path", "Originals/2020/x.dng"},
                                    {"playable_status", "ok"},
                                    {"playable_ext", "jpg"}});
  auto a = app.get(media(id, "/thumb/s"));
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(header(a, "Cache-Control"), "no-store");
  // The 300x200 copy is scaled to a long side of 200: 200 * 200 / 300 is 133.3, giving a height of
  // 133.
  EXPECT_EQ(image_size(a.raw), std::make_pair(200, 133));
}

TEST(MediaApi, VideoWithoutItsFileUsesTheViewingCopy) {
  if (!orvane::testing::ffmpeg_path()) GTEST_SKIP() << "no ffmpeg here";
  AppFixture app;
  std::string hash = orvane::testing::unique_hash();
  auto copy = maintenance::playable_path(personal_root(app), hash, "mp4");
  // The folder is made first because the video is written straight to the copy's path, whose
  // parent may not exist yet.
  stdfs::create_directories(copy.parent_path());
  orvane::testing::make_video(copy, {});
  auto with_copy = insert_media(app.db(), {{"hash", hash},
                                           {"filename", "clip.avi"},
                                           {"media_type", "video"},
                                           {"rel_path", "Originals/2020/clip.avi"},
                                           {"playable_status", "ok"},
                                           {"playable_ext", "mp4"}});
  // This row has neither an original nor a viewing copy, so it must fall back to the placeholder,
  // recognised below by no-store.
  auto neither = insert_media(
      app.db(),
      {{"filename", "gone.mp4"}, {"media_type", "video"}, {"rel_path", "Videos/2020/gone.mp4"}});
  auto a = app.get(media(with_copy, "/thumb/s"));
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(header(a, "Cache-Control"), "no-store");
  EXPECT_EQ(image_size(a.raw), std::make_pair(200, 150));
  auto b = app.get(media(neither, "/thumb/s"));
  EXPECT_EQ(header(b, "Cache-Control"), "no-store");
}

TEST(MediaApi, FileIsStreamedWithRangesAndValidators) {
  AppFixture app;
  auto it = add_photo(app, "Photos/2020/Été à Nice.jpg", 300, 200);
  std::string bytes = read_file(it.file);
  auto a = app.get(media(it.id, "/file"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.raw, bytes);
  EXPECT_EQ(header(a, "Content-Type"), "image/jpeg");
  // The test client decodes header values, so the name is checked on the wire.
  EXPECT_NE(raw_get(app.port(), media(it.id, "/file"))
                .find("Content-Disposition: inline; "
                      "filename*=utf-8''%C3%89t%C3%A9%20%C3%A0%20Nice.jpg\r\n"),
            std::string::npos);
  EXPECT_EQ(header(a, "Accept-Ranges"), "bytes");

  // Range ends are inclusive, so 10-19 is ten bytes. A range of -5 means the last five bytes, not
  // the first.
  auto part = app.get(media(it.id, "/file"), {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.raw, bytes.substr(10, 10));
  EXPECT_EQ(header(part, "Content-Range"), "bytes 10-19/" + std::to_string(bytes.size()));
  auto tail = app.get(media(it.id, "/file"), {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.raw, bytes.substr(bytes.size() - 5));

  auto beyond = raw_get(app.port(), media(it.id, "/file"), "Range: bytes=99999999-\r\n");
  EXPECT_EQ(beyond.rfind("HTTP/1.1 416 ", 0), 0u) << beyond;
  EXPECT_NE(beyond.find("Content-Range: bytes */" + std::to_string(bytes.size()) + "\r\n"),
            std::string::npos);
  auto past_end = app.get(media(it.id, "/file"), {{"Range", "bytes=20-99999999"}});
  EXPECT_EQ(past_end.status, 206);
  EXPECT_EQ(past_end.raw, bytes.substr(20));

  std::string etag = header(a, "ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(app.get(media(it.id, "/file"), {{"If-None-Match", etag}}).status, 304);
  // If-None-Match may hold a list and compares weakly, so the W/ prefix and the extra tag must not
  // prevent the match.
  EXPECT_EQ(app.get(media(it.id, "/file"), {{"If-None-Match", "W/" + etag + ", \"x\""}}).status,
            304);
  // Changed content gets a new validator.
  orvane::testing::write_photo(it.file, 30, 20);
  EXPECT_EQ(app.get(media(it.id, "/file"), {{"If-None-Match", etag}}).status, 200);

  // The row is given no mime_type, and the general binary type is expected in its place.
  auto none = insert_media(app.db(), {{"filename", "n.bin"}, {"rel_path", "Photos/2020/n.bin"}});
  orvane::testing::write_bytes(personal_root(app) / "Photos/2020/n.bin", "abc");
  EXPECT_EQ(header(app.get(media(none, "/file")), "Content-Type"), "application/octet-stream");
}

// The two files hold different text so the body shows which one was served. Type, download name
// and ETag must follow the chosen file; a shared ETag would let a cached copy pass for the
// original.
TEST(MediaApi, ViewingCopyIsServedUnlessTheOriginalIsAskedFor) {
  AppFixture app;
  std::string hash = orvane::testing::unique_hash();
  auto original = personal_root(app) / "Originals/2020/clip.avi";
  orvane::testing::write_bytes(original, "original bytes");
  auto copy = maintenance::playable_path(personal_root(app), hash, "mp4");
  orvane::testing::write_bytes(copy, "viewing copy bytes");
  auto id = insert_media(app.db(), {{"hash", hash},
                                    {"filename", "clip.avi"},
                                    {"media_type", "video"},
                                    {"mime_type", "video/x-msvideo"},
                                    {"rel_path", "Originals/2020/clip.avi"},
                                    {"playable_status", "ok"},
                                    {"playable_ext", "mp4"},
                                    {"file_size", 14},
                                    {"taken_at", "2020-01-01T00:00:00"}});
  auto a = app.get(media(id, "/file"));
  EXPECT_EQ(a.raw, "viewing copy bytes");
  EXPECT_EQ(header(a, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(a, "Content-Disposition"), "inline; filename*=utf-8''clip.mp4");
  auto b = app.get(media(id, "/file?original=true"));
  EXPECT_EQ(b.raw, "original bytes");
  EXPECT_EQ(header(b, "Content-Type"), "video/x-msvideo");
  EXPECT_NE(header(a, "ETag"), header(b, "ETag"));

  auto converted = app.get("/api/media/converted");
  ASSERT_EQ(converted.body.size(), 1u);
  // The 14 original bytes match the file_size in the row. The row has no column set for the copy's
  // size, so 18 has to be measured from the copy, "viewing copy bytes". The copy lies in a
  // subfolder named after the first two characters of the hash.
  EXPECT_EQ(converted.body[0],
            json::parse(R"({"id":)" + std::to_string(id) + R"(,"filename":"clip.avi",
    "rel_path":"Originals/2020/clip.avi","media_type":"video","taken_at":"2020-01-01T00:00:00","library":"Personal",
    "original_path":"Personal/Originals/2020/clip.avi","original_bytes":14,
    "copy_path":"Personal/.playable/)" +
                        hash.substr(0, 2) + "/" + hash + R"(.mp4","copy_bytes":18,
    "copy_format":"MP4","original_elsewhere":false})"));
  stdfs::remove(copy);
  EXPECT_TRUE(app.get("/api/media/converted").body[0]["copy_path"].is_null());
  EXPECT_EQ(app.get(media(id, "/file")).raw, "original bytes")
      << "without its copy the original is served";
}

// A plain GET has a lasting effect here: finding the file gone stores a flag and a reason in the
// config table, besides answering 404.
TEST(MediaApi, MissingFileRaisesTheReorganizeBanner) {
  AppFixture app;
  auto it = add_photo(app);
  stdfs::remove(it.file);
  auto a = app.get(media(it.id, "/file"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["detail"], "File not accessible");
  EXPECT_EQ(db::config_get(app.db(), "reorganize_needed"), "1");
  EXPECT_EQ(db::config_get(app.db(), "reorganize_reason"),
            "A media file wasn't at its expected location. Run Reorganize to heal the tree.");
}

TEST(MediaApi, DeleteMovesTheFileIntoTheTrash) {
  AppFixture app;
  auto it = add_photo(app);
  std::string bytes = read_file(it.file);
  auto a = app.del(media(it.id));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["deleted"], true);
  EXPECT_EQ(a.body["file_moved"], true);
  stdfs::path trashed = a.body["trash_path"].get<std::string>();
  EXPECT_EQ(trashed.parent_path(), app.master() / ".orvane" / "trash");
  std::string name = trashed.filename().string();
  // <YYYYMMDD-HHMMSS>-<id>-<filename>
  ASSERT_EQ(name.size(), 15 + 1 + std::to_string(it.id).size() + 1 + 5);
  EXPECT_EQ(name.substr(15), "-" + std::to_string(it.id) + "-a.jpg");
  EXPECT_EQ(name[8], '-');
  EXPECT_FALSE(stdfs::exists(it.file));
  EXPECT_EQ(read_file(trashed), bytes);
  auto row = row_of(app, it.id);
  EXPECT_FALSE(row.get("deleted_at").is_null());
  EXPECT_EQ(row.get("trashed_path").as_text(), trashed.string());
  EXPECT_EQ(app.get("/api/timeline").body["total"], 0);
  EXPECT_EQ(app.get("/api/trash").body["items"][0]["id"], it.id);
  // With include_deleted the file is read from its place in the trash, since the original path is
  // already empty.
  EXPECT_EQ(app.get(media(it.id, "/file?include_deleted=true")).raw, bytes);
  // An item already in the trash counts as not found, so a second delete cannot move or stamp it
  // again.
  EXPECT_EQ(app.del(media(it.id)).status, 404);
  EXPECT_EQ(app.del(media(987654)).status, 404);
}

// A missing file does not block the delete: the row is still marked, but nothing is moved and no
// trash path is recorded.
TEST(MediaApi, DeleteOfAnItemWhoseFileIsMissing) {
  AppFixture app;
  auto it = add_photo(app);
  stdfs::remove(it.file);
  auto a = app.del(media(it.id));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::parse(R"({"deleted":true,"file_moved":false,"trash_path":null})"));
  EXPECT_TRUE(row_of(app, it.id).get("trashed_path").is_null());
}

// The row must not be marked as deleted when its file could not be moved, or the item would vanish
// from the timeline while its file stayed in the library.
TEST(MediaApi, FailedMoveIntoTheTrashChangesNothing) {
  AppFixture app;
  auto it = add_photo(app);
  std::string bytes = read_file(it.file);
  // The trash folder cannot be made: a plain file holds its name.
  auto trash = app.master() / ".orvane" / "trash";
  // An existing trash folder has to go first, because a plain file cannot be written under the
  // name of a directory.
  stdfs::remove_all(trash);
  orvane::testing::write_bytes(trash, "in the way");
  auto a = app.del(media(it.id));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["detail"].get<std::string>().rfind("Couldn't move the file to the Trash: ", 0),
            0u)
      << a.body["detail"];
  EXPECT_EQ(read_file(it.file), bytes);
  EXPECT_TRUE(row_of(app, it.id).get("deleted_at").is_null());
  EXPECT_EQ(app.get("/api/timeline").body["total"], 1);

  // The bulk route meets the same failure but answers 200, reporting the item under failed instead
  // of failing the whole request.
  auto bulk = app.post("/api/media/bulk-delete", {{"ids", {it.id}}});
  ASSERT_EQ(bulk.status, 200);
  EXPECT_EQ(bulk.body["deleted"], 0);
  ASSERT_EQ(bulk.body["failed"].size(), 1u);
  EXPECT_EQ(bulk.body["failed"][0]["id"], it.id);
  EXPECT_TRUE(stdfs::exists(it.file));
  EXPECT_TRUE(row_of(app, it.id).get("deleted_at").is_null());
}

TEST(MediaApi, BulkDeleteUnderOneStamp) {
  AppFixture app;
  auto a = add_photo(app, "Photos/2020/a.jpg");
  auto b = add_photo(app, "Photos/2020/b.jpg");
  auto c = add_photo(app, "Photos/2020/c.jpg");
  stdfs::remove(c.file);
  // Four ids give three deleted, two moved and one failure: c counts as deleted although its file
  // is gone, and the unknown id does not stop the ids after it.
  auto r = app.post("/api/media/bulk-delete", {{"ids", {a.id, 987654, b.id, c.id}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["deleted"], 3);
  EXPECT_EQ(r.body["moved"], 2);
  EXPECT_EQ(r.body["failed"], json::parse(R"([{"id":987654,"error":"not found"}])"));
  auto ta = stdfs::path(row_of(app, a.id).get("trashed_path").as_text()).filename().string();
  auto tb = stdfs::path(row_of(app, b.id).get("trashed_path").as_text()).filename().string();
  // The first 15 characters are the date and time, so equal prefixes show that both items were
  // trashed under the same stamp.
  EXPECT_EQ(ta.substr(0, 15), tb.substr(0, 15));
  EXPECT_TRUE(row_of(app, c.id).get("trashed_path").is_null());
  // The three malformed bodies are ids that is not a list, ids that is absent, and a list holding
  // something other than a number.
  EXPECT_EQ(app.post("/api/media/bulk-delete", {{"ids", "1"}}).status, 422);
  EXPECT_EQ(app.post("/api/media/bulk-delete", json::object()).status, 422);
  EXPECT_EQ(app.post("/api/media/bulk-delete", {{"ids", {"x"}}}).status, 422);
}

TEST(MediaApi, RestoreUnderAFreeNameWhenTheOldOneWasTaken) {
  AppFixture app;
  auto it = add_photo(app, "Photos/2020/a.jpg", 64, 48);
  std::string bytes = read_file(it.file);
  ASSERT_EQ(app.del(media(it.id)).status, 200);
  // Occupies the old name after the delete, so the restore has to choose a_1.jpg. Overwriting
  // would lose this other file, which is why its content is checked again afterwards.
  orvane::testing::write_bytes(it.file, "another file took the name");
  auto r = app.post(media(it.id, "/restore"));
  ASSERT_EQ(r.status, 200);
  auto restored = it.file.parent_path() / "a_1.jpg";
  EXPECT_EQ(r.body, json::parse(R"({"id":)" + std::to_string(it.id) +
                                R"(,"restored":true,"path":")" + generic(restored) + "\"}"));
  EXPECT_EQ(read_file(restored), bytes);
  EXPECT_EQ(read_file(it.file), "another file took the name");
  auto row = row_of(app, it.id);
  EXPECT_TRUE(row.get("deleted_at").is_null());
  EXPECT_TRUE(row.get("trashed_path").is_null());
  // Every stored location must follow the new name. A row still pointing at a.jpg would show the
  // other file's content under this item.
  EXPECT_EQ(row.get("rel_path").as_text(), "Photos/2020/a_1.jpg");
  EXPECT_EQ(row.get("path").as_text(), "Photos/2020/a_1.jpg");
  EXPECT_EQ(row.get("retrieval_link").as_text(), generic(restored));
  EXPECT_EQ(app.get(media(it.id, "/file")).raw, bytes) << "the item shows its own file";

  auto again = app.post(media(it.id, "/restore"));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["detail"], "not found or not deleted");
}

TEST(MediaApi, RestoreWithoutAFileInTheTrashRestoresTheRow) {
  AppFixture app;
  auto it = add_photo(app);
  auto d = app.del(media(it.id));
  // Empties the trash behind the app's back. The restore still brings the row back, reports a null
  // path and leaves rel_path as it was.
  stdfs::remove(d.body["trash_path"].get<std::string>());
  insert_media(app.db(), {{"deleted_at", "2024-01-01 00:00:00"}, {"deleted_reason", "missing"}});
  auto r = app.post(media(it.id, "/restore"));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["path"].is_null());
  EXPECT_TRUE(row_of(app, it.id).get("deleted_at").is_null());
  EXPECT_EQ(row_of(app, it.id).get("rel_path").as_text(), "Photos/2020/a.jpg");
}

TEST(MediaApi, BulkRestoreListsFailuresPerId) {
  AppFixture app;
  auto a = add_photo(app, "Photos/2020/a.jpg");
  auto b = add_photo(app, "Photos/2020/b.jpg");
  auto live = add_photo(app, "Photos/2020/c.jpg");
  ASSERT_EQ(app.post("/api/media/bulk-delete", {{"ids", {a.id, b.id}}}).body["deleted"], 2);
  // This row has no library and its trashed_path points to a file that does not exist. It still
  // counts as restored, so the total is 3 with a and b, and its deleted_reason is cleared.
  auto aside = insert_media(app.db(), {{"deleted_at", "2024-01-01 00:00:00"},
                                       {"deleted_reason", "missing"},
                                       {"library_id", nullptr},
                                       {"trashed_path", "/nowhere/x.jpg"}});
  auto r = app.post("/api/media/bulk-restore", {{"ids", {a.id, live.id, b.id, aside}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["restored"], 3);
  // An item that was never deleted is reported as a failure, and b, which follows it in the list,
  // is still restored.
  EXPECT_EQ(r.body["failed"], json::parse(R"([{"id":)" + std::to_string(live.id) +
                                          R"(,"error":"not found or not deleted"}])"));
  EXPECT_TRUE(stdfs::exists(a.file));
  EXPECT_TRUE(stdfs::exists(b.file));
  EXPECT_TRUE(row_of(app, aside).get("deleted_reason").is_null());
}

TEST(MediaApi, RotateStoresTheTurnAndRewritesThumbnails) {
  AppFixture app;
  auto it = add_photo(app, "Photos/2020/r.jpg", 64, 48);
  std::string bytes = read_file(it.file);
  ASSERT_EQ(app.get(media(it.id, "/thumb/s")).status, 200);
  struct Case {
    int requested;
    int stored;
    std::pair<int, int> size;
  } cases[] = {{450, 90, {48, 64}}, {-90, 270, {48, 64}}, {180, 180, {64, 48}}, {0, 0, {64, 48}}};
  auto thumbs = personal_root(app) / ".thumbs";
  for (const auto& c : cases) {
    auto r = app.post(media(it.id, "/rotate"), {{"rotation", c.requested}});
    ASSERT_EQ(r.status, 200) << c.requested;
    EXPECT_EQ(r.body, json::parse("{\"rotation\":" + std::to_string(c.stored) + "}"));
    EXPECT_EQ(row_of(app, it.id).get("rotation").as_int(), c.stored);
    // Only tier s was requested beforehand, so finding m and l here shows that rotating writes all
    // three. The photo is smaller than the tier limits, so each tier keeps its own 64 by 48
    // pixels, turned.
    for (const char* tier : {"s", "m", "l"})
      EXPECT_EQ(image_size(read_file(indexer::get_thumbnail_path(thumbs, it.hash, tier))), c.size)
          << c.requested << " " << tier;
  }
  EXPECT_EQ(read_file(it.file), bytes) << "the file itself is never changed";
  EXPECT_FALSE(row_of(app, it.id).get("updated_at").is_null());
  EXPECT_EQ(app.post(media(it.id, "/rotate"), json::object()).status, 422);
  EXPECT_EQ(app.post(media(it.id, "/rotate"), {{"rotation", "ninety"}}).status, 422);
  EXPECT_EQ(app.post(media(987654, "/rotate"), {{"rotation", 90}}).status, 404);
  ASSERT_EQ(app.del(media(it.id)).status, 200);
  EXPECT_EQ(app.post(media(it.id, "/rotate"), {{"rotation", 90}}).status, 404);
}

TEST(MediaApi, RotatedThumbnailMadeOnDemand) {
  AppFixture app;
  // The rotation is in the row before any thumbnail exists, so it must be applied when the
  // thumbnail is first made and not only by the rotate request.
  auto it = add_photo(app, "Photos/2020/q.jpg", 64, 48, {{"rotation", 90}});
  auto a = app.get(media(it.id, "/thumb/m"));
  EXPECT_EQ(image_size(a.raw), std::make_pair(48, 64));
}

TEST(MediaApi, DuplicatesOfAnItem) {
  AppFixture app;
  auto a = insert_media(app.db(),
                        {{"duplicate_group_id", 7}, {"path", "b/x.jpg"}, {"date_source", "exif"}});
  auto b = insert_media(app.db(), {{"duplicate_group_id", 7},
                                   {"path", "a/x.jpg"},
                                   {"date_source", "exif"},
                                   {"deleted_at", "2024-01-01 00:00:00"}});
  auto c = insert_media(
      app.db(), {{"duplicate_group_id", 7}, {"path", "c/x.jpg"}, {"date_source", "container"}});
  auto lone = insert_media(app.db(), {});
  auto r = app.get(media(b, "/duplicates"));
  ASSERT_EQ(r.status, 200);
  std::vector<int64_t> ids;
  for (const auto& d : r.body["duplicates"]) ids.push_back(d["id"]);
  // The order is c, b, a: the container date source comes before exif, and within exif the path
  // a/x.jpg comes before b/x.jpg. The list includes the requested item b itself, even though it is
  // trashed.
  EXPECT_EQ(ids, (std::vector<int64_t>{c, b, a}));
  std::vector<std::string> keys;
  auto raw = ojson::parse(r.raw);
  for (auto it = raw["duplicates"][0].begin(); it != raw["duplicates"][0].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "source_type", "file_size", "taken_at",
                                            "date_source", "width", "height"}));
  EXPECT_EQ(app.get(media(lone, "/duplicates")).body, json::parse(R"({"duplicates":[]})"));
  // An unknown id gets the same empty list as an item without a group, not a 404.
  EXPECT_EQ(app.get(media(987654, "/duplicates")).body, json::parse(R"({"duplicates":[]})"));
}

TEST(MediaApi, RevealAnswers) {
  AppFixture app;
  auto it = add_photo(app);
  auto gone = add_photo(app, "Photos/2020/gone.jpg");
  stdfs::remove(gone.file);
  // The optional keeps an unset variable apart from one set to an empty string, so the environment
  // can be put back as it was. The variable belongs to the whole process and would otherwise
  // affect later tests.
  std::optional<std::string> saved;
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved = v;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(app.post(media(987654, "/reveal")).body["detail"], "Media not found");
  auto missing = app.post(media(gone.id, "/reveal"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "The file isn't on this PC");
  // The item has no viewing copy, so asking to reveal the copy gives 404 even though its original
  // is present.
  EXPECT_EQ(app.post(media(it.id, "/reveal?which=copy")).status, 404);
  // The file exists this time, so the request gets past the 404 checks and ends at 501 because
  // there is no desktop session to use.
  auto no_desktop = app.post(media(it.id, "/reveal"));
  EXPECT_EQ(no_desktop.status, 501);
  EXPECT_EQ(no_desktop.body["detail"], "Only on Windows");
  // The checks since the variable was unset use EXPECT, which carries on after a failure. An
  // ASSERT there would return early and skip this restore.
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
}
