#include "indexer/scanner.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/fs.h"
#include "db/database.h"
#include "indexer/storage_backend.h"
#include "indexer/thumbnailer.h"
#include "support/duplicates_fixtures.h"
#include "support/import_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace orvane::indexer {
namespace {

namespace stdfs = std::filesystem;
using testing::ExifEntry;
using testing::IsolatedHome;
using testing::jpeg_with_exif;
using testing::set_mtime;
using testing::TempDir;
using testing::write_bytes;

// A real backend that also counts how often file content was read.
class CountingBackend : public LocalFolderBackend {
 public:
  using LocalFolderBackend::LocalFolderBackend;
  std::string read_file(const std::string& path) override {
    ++reads;
    return LocalFolderBackend::read_file(path);
  }
  std::string read_bytes(const std::string& path, int64_t offset, int64_t length) override {
    ++reads;
    return LocalFolderBackend::read_bytes(path, offset, length);
  }
  int reads = 0;
};

std::string photo(const std::string& date, const std::string& make = "Canon") {
  return jpeg_with_exif({{"Exif.Photo.DateTimeOriginal", date}, {"Exif.Image.Make", make}});
}

int64_t committed_rows(const stdfs::path& db_path) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM media", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return n;
}

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.connect();
    db.init_schema();
    stdfs::create_directories(root);
  }
  void TearDown() override { db.close(); }

  stdfs::path put(const std::string& rel, const std::string& bytes, double mtime = 1600000000.0) {
    auto p = root / rel;
    write_bytes(p, bytes);
    set_mtime(p, mtime);
    return p;
  }

  db::Row row(const std::string& path, const std::string& source_type = "local") {
    auto r =
        db.fetchone("SELECT * FROM media WHERE source_type = ? AND path = ?", {source_type, path});
    EXPECT_TRUE(r) << path;
    return r ? *r : db::Row();
  }

  TempDir dir{"orvane-scan"};
  IsolatedHome home{dir / "home"};
  stdfs::path root = dir / "tree";
  stdfs::path thumbs = dir / "thumbs";
  db::Database db{dir / "index.db"};
};

TEST_F(ScannerTest, IndexesPhotosAndVideosWhereTheyAre) {
  auto jpg = photo("2019:02:03 10:11:12");
  auto img = put("Trips/Lapland 2019/DCIM/IMG_1.jpg", jpg);
  auto clip = put("clip.mp4", testing::fast_start_mp4(1560000000, 1280, 720));
  put(".cache/hidden.jpg", photo("2019:01:01 00:00:00"));
  put("Trips/.thumbs/x.jpg", photo("2019:01:01 00:00:01"));
  put("skipme/y.jpg", photo("2019:01:01 00:00:02"));
  put("notes.txt", "not media");
  stdfs::create_directories(root / "folder.jpg");  // a folder with a media name is no file

  LocalFolderBackend storage(root);
  Scanner scanner(db, storage, "local", thumbs);
  auto r = scanner.scan("", std::set<std::string>{"skipme"});
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.processed, 2);
  EXPECT_EQ(r.new_, 2);
  EXPECT_EQ(r.duplicates, 0);
  EXPECT_EQ(r.errors, 0);

  auto p = row("Trips/Lapland 2019/DCIM/IMG_1.jpg");
  EXPECT_EQ(p["hash"].as_text(), md5_hex(jpg));
  EXPECT_EQ(p["filename"].as_text(), "IMG_1.jpg");
  EXPECT_EQ(p["retrieval_link"].as_text(), resolve_path(img).string());
  EXPECT_EQ(p["media_type"].as_text(), "photo");
  EXPECT_EQ(p["mime_type"].as_text(), "image/jpeg");
  EXPECT_EQ(p["format"].as_text(), "jpg");
  EXPECT_EQ(p["file_size"].as_int(), static_cast<int64_t>(jpg.size()));
  EXPECT_EQ(p["width"].as_int(), 64);
  EXPECT_EQ(p["height"].as_int(), 48);
  EXPECT_EQ(p["taken_at"].as_text(), "2019-02-03T10:11:12");
  EXPECT_EQ(p["date_source"].as_text(), "exif");
  EXPECT_EQ(p["camera_make"].as_text(), "Canon");
  EXPECT_EQ(p["event_name"].as_text(), "Lapland 2019");
  EXPECT_EQ(p["source_folder"].as_text(), "DCIM");
  EXPECT_EQ(p["has_thumb_s"].as_int(), 1);
  EXPECT_DOUBLE_EQ(p["file_mtime"].as_double(), 1600000000.0);
  EXPECT_FALSE(p["file_ctime"].is_null());
  EXPECT_TRUE(p["library_id"].is_null());
  EXPECT_TRUE(p["rel_path"].is_null());
  EXPECT_NE(p["dominant_color"].as_text(), "");
  EXPECT_TRUE(stdfs::is_regular_file(get_thumbnail_path(thumbs, md5_hex(jpg), "s")));

  auto v = row("clip.mp4");
  EXPECT_EQ(v["media_type"].as_text(), "video");
  EXPECT_EQ(v["mime_type"].as_text(), "video/mp4");
  EXPECT_EQ(v["width"].as_int(), 1280);
  EXPECT_EQ(v["height"].as_int(), 720);
  EXPECT_EQ(v["dominant_color"].as_text(), "#808080");
  EXPECT_TRUE(v["source_folder"].is_null());
  EXPECT_TRUE(v["event_name"].is_null());
  EXPECT_TRUE(v["camera_make"].is_null());
  EXPECT_EQ(v["retrieval_link"].as_text(), resolve_path(clip).string());

  EXPECT_EQ(db.fetchone("SELECT COUNT(*) AS n FROM media")->get("n").as_int(), 2);
}

TEST_F(ScannerTest, UnchangedTreeIsNotReadAgain) {
  put("a/IMG_1.jpg", photo("2019:02:03 10:11:12"));
  put("a/IMG_2.jpg", photo("2019:02:03 10:11:13"));
  put("b/clip.mp4", testing::fast_start_mp4(1560000000));
  CountingBackend storage(root);
  Scanner scanner(db, storage, "local", thumbs);
  auto first = scanner.scan();
  EXPECT_EQ(first.new_, 3);
  EXPECT_GT(storage.reads, 0);
  storage.reads = 0;
  auto second = scanner.scan();
  EXPECT_EQ(second.total, 3);
  EXPECT_EQ(second.processed, 3);
  EXPECT_EQ(second.new_, 0);
  EXPECT_EQ(second.duplicates, 0);
  EXPECT_EQ(storage.reads, 0);
}

TEST_F(ScannerTest, ChangedFileRefreshesItsRow) {
  put("IMG_1.jpg", photo("2019:02:03 10:11:12"));
  LocalFolderBackend storage(root);
  Scanner scanner(db, storage, "local", thumbs);
  scanner.scan();
  auto before = row("IMG_1.jpg");
  EXPECT_TRUE(before["updated_at"].is_null());

  auto edited = photo("2020:07:08 09:10:11", "Nikon");
  put("IMG_1.jpg", edited, 1700000000.0);
  auto r = scanner.scan();
  EXPECT_EQ(r.new_, 1);
  EXPECT_EQ(r.processed, 1);
  auto after = row("IMG_1.jpg");
  EXPECT_EQ(after["id"].as_int(), before["id"].as_int());
  EXPECT_EQ(after["hash"].as_text(), md5_hex(edited));
  EXPECT_EQ(after["taken_at"].as_text(), "2020-07-08T09:10:11");
  EXPECT_EQ(after["camera_make"].as_text(), "Nikon");
  EXPECT_DOUBLE_EQ(after["file_mtime"].as_double(), 1700000000.0);
  EXPECT_FALSE(after["updated_at"].is_null());
  EXPECT_EQ(db.fetchone("SELECT COUNT(*) AS n FROM media")->get("n").as_int(), 1);
}

TEST_F(ScannerTest, SamePhotoUnderTwoPathsIsOneRowAndADuplicate) {
  auto jpg = photo("2019:02:03 10:11:12");
  put("a/IMG_1.jpg", jpg);
  put("b/IMG_1 copy.jpg", jpg);
  LocalFolderBackend storage(root);
  Scanner scanner(db, storage, "local", thumbs);
  auto r = scanner.scan();
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.new_, 1);
  EXPECT_EQ(r.duplicates, 1);
  EXPECT_EQ(r.processed, 2);
  EXPECT_EQ(db.fetchone("SELECT COUNT(*) AS n FROM media")->get("n").as_int(), 1);
  EXPECT_TRUE(db.fetchone("SELECT 1 FROM media WHERE path = 'a/IMG_1.jpg'"));
}

TEST_F(ScannerTest, AFailingFileCountsAsOneErrorAndTheScanGoesOn) {
  auto a = photo("2019:02:03 10:11:12");
  auto b = photo("2019:02:03 10:11:13");
  put("a.jpg", a);
  put("b.jpg", b);
  put("broken.jpg", "not a picture at all");
  LocalFolderBackend storage(root);
  Scanner scanner(db, storage, "local", thumbs);
  auto first = scanner.scan();
  EXPECT_EQ(first.errors, 0);
  EXPECT_EQ(first.new_, 3);
  // An undecodable photo is still indexed, without metadata or thumbnail.
  EXPECT_EQ(row("broken.jpg")["has_thumb_s"].as_int(), 0);

  // a.jpg now holds b.jpg's content: its refresh would give two rows one fingerprint.
  put("a.jpg", b, 1700000000.0);
  put("c.jpg", photo("2019:02:03 10:11:14"));
  auto second = scanner.scan();
  EXPECT_EQ(second.total, 4);
  EXPECT_EQ(second.errors, 1);
  EXPECT_EQ(second.processed, 3);
  EXPECT_EQ(second.new_, 1);
  EXPECT_EQ(row("a.jpg")["hash"].as_text(), md5_hex(a));
  EXPECT_TRUE(db.fetchone("SELECT 1 FROM media WHERE path = 'c.jpg'"));
}

TEST_F(ScannerTest, NamesThatAreNotUtf8AreKeyedByTheirTextAndStillRead) {
  auto img = photo("2019:02:03 10:11:12");
  auto twin_a = photo("2019:02:03 10:11:13");
  auto twin_b = photo("2019:02:03 10:11:14");
  put("Trips/\xE9t\xE9/IMG_\xFF.jpg", img);  // Latin-1 bytes in a folder and a file name
  // A real name that is the very text of another's: the one that is not UTF-8 cannot be told
  // apart from it, so it is the error, and the other is indexed.
  put("a%FF.jpg", twin_a);
  put("a\xFF.jpg", twin_b);
  LocalFolderBackend storage(root);
  Scanner scanner(db, storage, "local", thumbs);
  auto r = scanner.scan();
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.new_, 2);
  EXPECT_EQ(r.errors, 1);
  auto rec = row("Trips/%E9t%E9/IMG_%FF.jpg");
  EXPECT_EQ(rec["filename"].as_text(), "IMG_%FF.jpg");
  EXPECT_EQ(rec["source_folder"].as_text(), "%E9t%E9");
  EXPECT_EQ(rec["hash"].as_text(), md5_hex(img)) << "read through its real name";
  EXPECT_EQ(rec["retrieval_link"].as_text(), path_text(root / "Trips/\xE9t\xE9/IMG_\xFF.jpg"));
  EXPECT_EQ(rec["has_thumb_s"].as_int(), 1);
  EXPECT_EQ(row("a%FF.jpg")["hash"].as_text(), md5_hex(twin_a));
  EXPECT_EQ(testing::texts_not_utf8(dir / "index.db"), std::vector<std::string>{});

  // Keyed by its text, the unchanged file is found again and not read.
  auto again = scanner.scan();
  EXPECT_EQ(again.new_, 0);
  EXPECT_EQ(again.processed, 2);
  EXPECT_EQ(again.errors, 1);
}

TEST_F(ScannerTest, ReportsProgressEvery50FilesAndCommitsOnceAtTheEnd) {
  for (int i = 0; i < 120; ++i)
    put("many/f" + std::to_string(i) + ".jpg", "bytes of file " + std::to_string(i));
  LocalFolderBackend storage(root);
  std::vector<std::pair<int64_t, int64_t>> calls;
  std::vector<int64_t> visible;
  const auto db_path = dir / "index.db";
  Scanner scanner(db, storage, "local", thumbs, [&](int64_t done, int64_t total) {
    calls.emplace_back(done, total);
    visible.push_back(committed_rows(db_path));
  });
  auto r = scanner.scan("many");
  EXPECT_EQ(r.new_, 120);
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{50, 120}, {100, 120}, {120, 120}}));
  EXPECT_EQ(visible, (std::vector<int64_t>{0, 0, 120}));
}

TEST_F(ScannerTest, CustomSourceTypeAndDefaultThumbnailFolder) {
  put("x.jpg", photo("2019:02:03 10:11:12"));
  LocalFolderBackend storage(root);
  Scanner scanner(db, storage, "nas");
  EXPECT_EQ(scanner.thumb_dir(), home.path() / ".orvane" / "thumbs");
  EXPECT_TRUE(stdfs::is_directory(scanner.thumb_dir()));
  scanner.scan();
  EXPECT_EQ(row("x.jpg", "nas")["source_type"].as_text(), "nas");
  EXPECT_FALSE(db.fetchone("SELECT 1 FROM media WHERE source_type = 'local'"));
}

// ---- The local folder backend ------------------------------------------------------------------

TEST_F(ScannerTest, LocalBackendListsReadsAndDescribesFiles) {
  put("top.jpg", "0123456789", 1600000000.5);
  put("sub/deep/clip.mov", "movie");
  LocalFolderBackend b(root);

  std::vector<std::string> flat;
  for (const auto& f : b.list_files()) flat.push_back(f.path + (f.is_dir ? "/" : ""));
  EXPECT_EQ(flat, (std::vector<std::string>{"sub/", "top.jpg"}));
  std::vector<std::string> all;
  for (const auto& f : b.list_files("", true)) all.push_back(f.path);
  EXPECT_EQ(all, (std::vector<std::string>{"sub", "sub/deep", "sub/deep/clip.mov", "top.jpg"}));
  EXPECT_EQ(b.list_files("sub/deep").size(), 1u);

  auto info = b.get_metadata("top.jpg");
  EXPECT_EQ(info.path, "top.jpg");
  EXPECT_EQ(info.name, "top.jpg");
  EXPECT_EQ(info.size, 10);
  EXPECT_DOUBLE_EQ(info.mtime, 1600000000.5);
  EXPECT_FALSE(info.is_dir);
  EXPECT_EQ(info.mime_type, "image/jpeg");
  EXPECT_TRUE(info.ctime);
  EXPECT_EQ(b.get_metadata("sub/deep/clip.mov").mime_type, "video/quicktime");
  EXPECT_TRUE(b.get_metadata("sub").is_dir);

  EXPECT_EQ(b.read_file("top.jpg"), "0123456789");
  EXPECT_EQ(b.read_bytes("top.jpg", 2, 3), "234");
  EXPECT_EQ(b.read_bytes("top.jpg", 7), "789");
  EXPECT_EQ(b.read_bytes("top.jpg", 8, 100), "89");
  EXPECT_EQ(b.read_bytes("top.jpg", 50, 2), "");
  EXPECT_EQ(b.read_file("sub\\deep\\clip.mov"), "movie");
  EXPECT_EQ(b.get_retrieval_link("sub/deep/clip.mov"),
            (resolve_path(root) / "sub/deep/clip.mov").string());
  EXPECT_FALSE(b.get_thumbnail("top.jpg", 256));
  EXPECT_THROW(b.get_metadata("nope.jpg"), StorageError);
}

TEST_F(ScannerTest, LocalBackendNeverLeavesItsFolder) {
  write_bytes(dir / "secret.jpg", "outside");
  put("inside.jpg", "in");
  stdfs::create_symlink(dir / "secret.jpg", root / "link.jpg");
  stdfs::create_directory_symlink(dir.path(), root / "up");
  LocalFolderBackend b(root);
  for (const std::string bad : {"../secret.jpg", "/etc/passwd", "a/../../secret.jpg", "C:/x.jpg",
                                "link.jpg", "up/secret.jpg"})
    EXPECT_THROW(b.read_file(bad), StorageError) << bad;
  std::vector<std::string> all;
  for (const auto& f : b.list_files("", true)) all.push_back(f.path);
  EXPECT_EQ(all, std::vector<std::string>{"inside.jpg"});
}

TEST_F(ScannerTest, LocalBackendIsReadOnly) {
  put("a.jpg", "a");
  LocalFolderBackend b(root);
  StorageBackend& base = b;
  try {
    base.write_file("b.jpg", "x");
    FAIL();
  } catch (const StorageError& e) {
    EXPECT_STREQ(e.what(), "LocalFolderBackend is read-only");
  }
  EXPECT_THROW(base.move_file("a.jpg", "c.jpg"), StorageError);
  EXPECT_THROW(base.delete_file("a.jpg"), StorageError);
  EXPECT_TRUE(stdfs::exists(root / "a.jpg"));
  EXPECT_FALSE(stdfs::exists(root / "b.jpg"));
}

}  // namespace
}  // namespace orvane::indexer
