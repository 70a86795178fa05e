// The same source imported on one thread and on many, into two fresh archives: every row (but its
// id and clock times), every file, every progress call and every counter must come out the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "db/database.h"
#include "db/paths.h"
#include "organizer/import/pipeline.h"
#include "support/import_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::organizer;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// Many more workers than the test machine may have cores, so results finish out of order.
constexpr int MANY_WORKERS = 8;

// A photo with a date and enough pixels that thumbnails take visibly different times.
std::string photo(int year, int month, int day, int variant, int side) {
  return orvane::testing::dated_jpeg(year, month, day, variant, side);
}

// A source with what an import meets: photos in nested folders with clashing names (so the order
// of the free-name rule shows), identical files under other names and folders, an undated photo,
// files that need viewing copies (Originals/), a video, a damaged photo, a zip holding members that
// repeat loose files and names, and a file the archive will already hold.
struct Source {
  stdfs::path root;
  std::string known_bytes;  // put into both archives before the run

  explicit Source(const stdfs::path& dir) : root(dir / "source") {
    using orvane::testing::write_bytes;
    std::vector<std::string> firsts;
    for (int i = 0; i < 36; ++i) {
      // Some large, most small: the large ones finish last on their worker. Six cards reuse the
      // same six names within two years.
      int side = i % 9 == 0 ? 900 : 24 + i;
      std::string bytes = photo(2010 + i % 2, 1 + i % 12, 1 + i % 27, i, side);
      std::string folder = "card" + std::to_string(i / 6) + (i % 2 ? "/DCIM/100" : "");
      write_bytes(root / folder / ("IMG_" + std::to_string(i % 6) + ".jpg"), bytes);
      if (i < 6) firsts.push_back(bytes);
    }
    // Identical content under other names: one sorts before its twin, one after.
    write_bytes(root / "aaa-first-copy.jpg", firsts[1]);
    write_bytes(root / "zzz/late-copy.jpg", firsts[2]);
    write_bytes(root / "zzz/late-copy-again.jpg", firsts[2]);
    // Twins whose dates differ by their names only: their year folders differ, and so the second
    // one's read-ahead copy lands in a folder that no imported file needs.
    std::string undated = orvane::testing::make_image(".png", 30, 20);
    write_bytes(root / "scans/scan.png", undated);
    write_bytes(root / "scans/zz/IMG_20050607_101010.png", undated);
    write_bytes(root / "scans/other.png", orvane::testing::make_image(".png", 31, 20));
    write_bytes(
        root / "scans/page.tif",
        orvane::testing::with_exif(orvane::testing::make_image(".tif", 40, 30),
                                   {{"Exif.Photo.DateTimeOriginal", "2004:08:09 10:11:12"}}));
    write_bytes(root / "broken/damaged.jpg", "\xFF\xD8\xFF not really a photo");
    orvane::testing::VideoShape video;
    video.width = 64;
    video.height = 48;
    video.seconds = 1.2;
    video.creation_time = "2016-03-04T05:06:07Z";
    stdfs::create_directories(root / "clips");
    orvane::testing::make_video(root / "clips/clip.mp4", video);
    write_bytes(root / "clips/boxes.mov", orvane::testing::fast_start_mp4(1500000000, 640, 360));
    known_bytes = photo(2001, 1, 1, 999, 20);
    write_bytes(root / "known/already.jpg", known_bytes);

    std::vector<orvane::testing::ZipEntry> members;
    members.emplace_back("DCIM/IMG_0.jpg", photo(2010, 1, 1, 500, 30), 1514808000);
    members.emplace_back("DCIM/IMG_1.jpg", firsts[3], 1514808000);  // a loose file's twin
    members.emplace_back("IMG_0.jpg", photo(2011, 2, 2, 501, 30));
    members.emplace_back("nested/deeper/clip.jpg", photo(2012, 3, 3, 502, 30));
    members.emplace_back("DCIM/IMG_2.jpg", photo(2010, 1, 1, 500, 30));  // twin of the first
    stdfs::create_directories(root / "phone");
    orvane::testing::write_zip(root / "phone/backup.zip", members);
  }
};

struct RunRecord {
  ImportResult result;
  std::vector<std::string> progress;
  std::vector<std::string> source_files;
};

struct Archive {
  stdfs::path master, root;
  std::unique_ptr<db::Database> db;
  db::Row library;

  explicit Archive(const stdfs::path& dir) {
    master = db::init_orvane(dir);
    db = std::make_unique<db::Database>(master / ".orvane" / "orvane.db");
    db->connect();
    db->init_schema();
    library = resolve_library(*db);
    root = master / "Personal";
  }

  // The known file already in the archive, as an earlier import left it.
  void hold(const std::string& bytes) {
    orvane::testing::write_bytes(root / "Photos/2001/already.jpg", bytes);
    db->execute(
        "INSERT INTO media (hash, path, rel_path, filename, library_id, media_type) VALUES (?, "
        "'Photos/2001/already.jpg', 'Photos/2001/already.jpg', 'already.jpg', ?, 'photo')",
        {md5_hex(bytes), library["id"]});
  }

  RunRecord import(const stdfs::path& src, int workers, const CancelFlag& cancel = {}) {
    RunRecord run;
    stdfs::path s = resolve_path(src);
    db::Row source = get_or_create_source(*db, s);
    auto on_progress = [&](int64_t processed, int64_t total, const std::string& current,
                           const ImportCounters& c) {
      run.progress.push_back(std::to_string(processed) + "/" + std::to_string(total) + " " +
                             current + " " + std::to_string(c.imported) + " " +
                             std::to_string(c.skipped_dup) + " " +
                             std::to_string(c.skipped_deleted) + " " + std::to_string(c.errors));
    };
    auto on_file = [&](const stdfs::path& p, int64_t size, const std::string& hash) {
      run.source_files.push_back(p.string() + " " + std::to_string(size) + " " + hash);
    };
    run.result = import_source_with_db(*db, source, library, root, s, false, false, on_progress,
                                       cancel, on_file, true, workers);
    return run;
  }

  // Every media row in insertion order, without its id and clock times; the change time of an
  // unpacked zip member is the moment it was unpacked.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& row : db->fetchall("SELECT * FROM media ORDER BY id")) {
      ojson j = row.to_json();
      j.erase("id");
      j.erase("updated_at");
      j.erase("origin_source_id");
      if (j["origin_path"].is_string() &&
          j["origin_path"].get<std::string>().find("!/") != std::string::npos)
        j.erase("file_ctime");
      out.push_back(j.dump());
    }
    return out;
  }

  std::vector<std::string> sources() const {
    std::vector<std::string> out;
    for (const auto& row : db->fetchall("SELECT * FROM sources ORDER BY id")) {
      ojson j = row.to_json();
      j.erase("id");
      j.erase("created_at");
      j.erase("last_scan_at");
      out.push_back(j.dump());
    }
    return out;
  }

  // Every file and every folder of the library, hidden ones included, with the files' content.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(root);
         it != stdfs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(root).generic_string();
      out[rel] = it->is_directory() ? "folder" : orvane::testing::file_md5(it->path());
    }
    return out;
  }
};

}  // namespace

TEST(ImportParallel, ManyWorkersGiveExactlyWhatOneGives) {
  TempDir dir{"orvane-parallel"};
  Source src(dir / "in");
  auto source_before = orvane::testing::tree_fingerprints(src.root);
  Archive one(dir / "one" / "Master library");
  Archive many(dir / "many" / "Master library");
  one.hold(src.known_bytes);
  many.hold(src.known_bytes);

  RunRecord a = one.import(src.root, 1);
  RunRecord b = many.import(src.root, MANY_WORKERS);

  // What the source holds, so that the comparison below cannot pass on an empty run.
  EXPECT_EQ(a.result.total, 36 + 3 + 3 + 1 + 1 + 2 + 1 + 5);
  EXPECT_EQ(a.result.skipped_dup, 1 + 2 + 1 + 1 + 2);  // copies, the known file, zip twins
  EXPECT_EQ(a.result.errors, 0);
  EXPECT_EQ(a.result.imported, a.result.total - a.result.skipped_dup);

  EXPECT_EQ(b.result.to_json(), a.result.to_json());
  EXPECT_EQ(b.progress, a.progress);
  EXPECT_EQ(b.source_files, a.source_files);
  EXPECT_EQ(many.rows(), one.rows());
  EXPECT_EQ(many.sources(), one.sources());
  EXPECT_EQ(many.tree(), one.tree());
  EXPECT_EQ(orvane::testing::tree_fingerprints(src.root), source_before);

  // The cases the source was made for are in both the same way.
  auto rel_of = [&](const std::string& filename) {
    return one.db
        ->fetchone("SELECT rel_path FROM media WHERE filename = ? ORDER BY id LIMIT 1", {filename})
        ->values()[0]
        .as_text();
  };
  EXPECT_EQ(rel_of("scan.png"), "Photos/0/scan.png");
  EXPECT_EQ(rel_of("page.tif"), "Originals/2004/page.tif");
  EXPECT_EQ(rel_of("clip.mp4"), "Originals/2016/clip.mp4");
  EXPECT_EQ(rel_of("damaged.jpg"), "Photos/0/damaged.jpg");
  EXPECT_TRUE(one.db->fetchone("SELECT 1 FROM media WHERE rel_path = 'Photos/2010/IMG_0_1.jpg'"));
  // The first of two twins in work order is the one imported.
  EXPECT_FALSE(one.db->fetchone("SELECT 1 FROM media WHERE filename = 'late-copy-again.jpg'"));
  EXPECT_TRUE(one.db->fetchone("SELECT 1 FROM media WHERE filename = 'aaa-first-copy.jpg'"));
  EXPECT_FALSE(one.db->fetchone(
      "SELECT 1 FROM media WHERE filename = 'IMG_20050607_101010.png' OR rel_path LIKE "
      "'Photos/2005/%'"));
  for (const auto& [rel, what] : many.tree()) {
    EXPECT_NE(stdfs::path(rel).filename().string().rfind(COPY_TEMP_PREFIX, 0), 0u) << rel;
    EXPECT_NE(rel, "Photos/2005") << "a folder no imported file needs";
  }

  // Once more over the same source: nothing new, on either.
  RunRecord a2 = one.import(src.root, 1);
  RunRecord b2 = many.import(src.root, MANY_WORKERS);
  EXPECT_EQ(a2.result.imported, 0);
  EXPECT_EQ(b2.result.to_json(), a2.result.to_json());
  EXPECT_EQ(b2.progress, a2.progress);
  EXPECT_EQ(many.tree(), one.tree());
}

TEST(ImportParallel, CancelStopsBeforeTheNextItemAndClearsAwayWhatWasReadAhead) {
  TempDir dir{"orvane-parallel-cancel"};
  stdfs::path src = dir / "source";
  for (int i = 0; i < 60; ++i)
    orvane::testing::write_bytes(src / ("p" + std::to_string(100 + i) + ".jpg"),
                                 photo(1990 + i, 1, 1, i, 20));
  Archive archive(dir / "Master library");
  int64_t seen = 0;
  int asked = 0;
  // Stops once five photos are filed under their real names (their rows wait for the batch).
  auto cancel = [&] {
    ++asked;
    int placed = 0;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(archive.root / "Photos", ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().filename().string().rfind(COPY_TEMP_PREFIX, 0) != 0)
        ++placed;
    return placed >= 5;
  };
  RunRecord run = archive.import(src, MANY_WORKERS, cancel);
  seen = static_cast<int64_t>(run.progress.size());
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(asked, 6);  // once before every item, the last one said stop
  EXPECT_EQ(run.result.imported, 5);
  EXPECT_EQ(run.result.total, 60);
  EXPECT_EQ(archive.rows().size(), 5u);
  // Only the five filed photos and their year folders are left; nothing read ahead stayed.
  std::set<std::string> media;
  for (const auto& [rel, what] : archive.tree())
    if (rel.rfind(".thumbs", 0) != 0) media.insert(rel);
  EXPECT_EQ(media, (std::set<std::string>{
                       "Photos", "Photos/1990", "Photos/1990/p100.jpg", "Photos/1991",
                       "Photos/1991/p101.jpg", "Photos/1992", "Photos/1992/p102.jpg", "Photos/1993",
                       "Photos/1993/p103.jpg", "Photos/1994", "Photos/1994/p104.jpg", "Videos"}));
}

// Cancelled right after the first item while the workers are short of memory (the budget holds
// little more than two photos), the run ends every time, quickly, and leaves no hidden copy.
TEST(ImportParallel, CancelUnderMemoryPressureAlwaysEnds) {
  TempDir dir{"orvane-parallel-pressure"};
  stdfs::path src = dir / "source";
  uint64_t largest = 0;
  for (int i = 0; i < 8; ++i) {
    std::string bytes = photo(2000 + i, 1, 1, i, 400);
    largest = std::max<uint64_t>(largest, bytes.size());
    orvane::testing::write_bytes(src / ("big" + std::to_string(i) + ".jpg"), bytes);
  }
  detail::in_flight_bytes_for_testing = largest * 5 / 2;
  struct Restore {
    ~Restore() { detail::in_flight_bytes_for_testing = 0; }
  } restore;
  for (int round = 0; round < 12; ++round) {
    Archive archive(dir / ("Master " + std::to_string(round)));
    int asked = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    RunRecord run;
    std::thread importer([&] {
      run = archive.import(src, 2, [&] { return ++asked > 1; });
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      // Far beyond any slow machine: not returning means the run hangs.
      if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) {
        std::fprintf(stderr, "a cancelled import did not end: hang\n");
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
    importer.join();
    EXPECT_EQ(run.progress.size(), 1u) << round;
    EXPECT_EQ(archive.rows().size(), 1u) << round;
    for (const auto& [rel, what] : archive.tree())
      EXPECT_EQ(stdfs::path(rel).filename().string().rfind(COPY_TEMP_PREFIX, 0), std::string::npos)
          << rel;
  }
}
