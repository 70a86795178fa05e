// A real `orvane import` process killed with SIGKILL at several moments, then run again over the
// same source: the source stays whole, every content lands in the index exactly once, and the
// library holds no partial or extra copy under a visible name.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "db/database.h"
#include "db/paths.h"
#include "organizer/import/pipeline.h"
#include "support/import_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

constexpr int LOOSE_PHOTOS = 60;
constexpr int BIG_PHOTOS = 2;
constexpr int ZIP_MEMBERS = 12;

struct CrashArchive {
  TempDir dir{"orvane-crash"};
  stdfs::path master, root, src, db_path;
  std::set<std::string> contents;  // fingerprints of every media content in the source
  std::map<std::string, std::string> source_before;
  int total = 0;
  bool move = false;  // the import moves the loose files instead of copying them

  CrashArchive() {
    master = db::init_orvane(dir / "Master library");
    root = master / "Personal";
    db_path = master / ".orvane" / "orvane.db";
    src = dir / "source";
    for (int i = 0; i < LOOSE_PHOTOS; ++i) {
      std::string bytes = orvane::testing::dated_jpeg(2000 + i % 20, 1 + i % 12, 1 + i % 28, i);
      // Several photos share a name in different folders, so their year folders see name clashes.
      orvane::testing::write_bytes(
          src / ("card" + std::to_string(i % 3)) / ("IMG_" + std::to_string(i / 3) + ".jpg"),
          bytes);
      contents.insert(md5_hex(bytes));
    }
    // A few large ones, so that some kills land in the middle of a copy.
    for (int i = 0; i < BIG_PHOTOS; ++i) {
      std::string bytes =
          orvane::testing::dated_jpeg(2019, 6, 1 + i, 1000 + i) + random_bytes(2 * 1024 * 1024);
      orvane::testing::write_bytes(src / "big" / ("PANO_" + std::to_string(i) + ".jpg"), bytes);
      contents.insert(md5_hex(bytes));
    }
    std::vector<orvane::testing::ZipEntry> members;
    for (int i = 0; i < ZIP_MEMBERS; ++i) {
      std::string bytes = orvane::testing::dated_jpeg(2015, 5, 1 + i % 28, 2000 + i);
      members.emplace_back(
          "DCIM/10" + std::to_string(i / 10) + "CANON/IMG_" + std::to_string(i % 10) + ".jpg",
          bytes);
      contents.insert(md5_hex(bytes));
    }
    // The same file names again inside the zip.
    orvane::testing::write_zip(src / "phone.zip", members);
    source_before = orvane::testing::tree_fingerprints(src);
    total = LOOSE_PHOTOS + BIG_PHOTOS + ZIP_MEMBERS;
  }

  std::vector<std::string> argv() const {
    std::vector<std::string> args = {ORVANE_BINARY_DIR "/orvane", "import", src.string(), "--db",
                                     db_path.string()};
    if (move) args.push_back("--move");
    return args;
  }

  // Runs the import and kills it after `lines` progress lines (plus a short pause); returns how
  // many lines it printed.
  int run_and_kill(int lines, std::chrono::microseconds pause) {
    orvane::testing::Child child(argv());
    int seen = 0;
    while (auto line = child.read_line()) {
      if (line->rfind("  + ", 0) == 0 && ++seen >= lines) break;
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    child.kill_hard();
    child.wait();
    return seen;
  }

  int run_to_end(std::string* out = nullptr) {
    orvane::testing::Child child(argv());
    std::string text = child.read_rest();
    if (out) *out = text;
    return child.wait();
  }

  // Visible files of the media folders, relative to the library root.
  std::vector<std::string> visible_files() const {
    std::vector<std::string> out;
    for (const char* top : {"Photos", "Videos", "Originals"})
      for (const auto& f : orvane::testing::tree_files(root / top)) {
        std::string rel = std::string(top) + "/" + f;
        if (stdfs::path(rel).filename().string().rfind('.', 0) != 0) out.push_back(rel);
      }
    return out;
  }

  std::vector<std::string> hidden_files() const {
    std::vector<std::string> out;
    for (const char* top : {"Photos", "Videos", "Originals"})
      for (const auto& f : orvane::testing::tree_files(root / top))
        if (stdfs::path(f).filename().string().rfind('.', 0) == 0) out.push_back(f);
    return out;
  }

  // What must hold at any moment, even right after a kill.
  void check_always(const std::string& when) const {
    if (!move) {
      EXPECT_EQ(orvane::testing::tree_fingerprints(src), source_before)
          << when << ": the source changed";
    } else {
      // Moved or not, every content is still somewhere.
      std::set<std::string> found;
      for (const auto& [rel, md5] : orvane::testing::tree_fingerprints(src)) found.insert(md5);
      for (const auto& rel : visible_files()) found.insert(orvane::testing::file_md5(root / rel));
      for (const auto& [rel, md5] : source_before)
        if (rel.find(".zip") == std::string::npos)
          EXPECT_TRUE(found.count(md5)) << when << ": the content of " << rel << " is gone";
    }
    for (const auto& rel : visible_files())
      EXPECT_TRUE(contents.count(orvane::testing::file_md5(root / rel)))
          << when << ": " << rel << " is not a complete copy of any source file";
    db::Database db(db_path);
    db.connect();
    for (const auto& row : db.fetchall("SELECT hash, rel_path FROM media")) {
      stdfs::path file = root / row["rel_path"].as_text();
      ASSERT_TRUE(stdfs::exists(file)) << when << ": row without its file " << file;
      EXPECT_EQ(orvane::testing::file_md5(file), row["hash"].as_text()) << when;
    }
    db.close();
  }

  int64_t committed_rows() const {
    db::Database db(db_path);
    db.connect();
    int64_t n = db.fetchone("SELECT COUNT(*) FROM media")->values()[0].as_int();
    db.close();
    return n;
  }

  // What must hold once a run went through to the end.
  void check_complete(const std::string& when) const {
    check_always(when);
    db::Database db(db_path);
    db.connect();
    std::set<std::string> hashes;
    std::multiset<std::string> referenced;
    for (const auto& row :
         db.fetchall("SELECT hash, rel_path FROM media WHERE deleted_at IS NULL")) {
      hashes.insert(row["hash"].as_text());
      referenced.insert(row["rel_path"].as_text());
    }
    EXPECT_EQ(db.fetchone("SELECT COUNT(*) FROM media")->values()[0].as_int(),
              static_cast<int64_t>(contents.size()))
        << when;
    db.close();
    EXPECT_EQ(hashes, contents) << when << ": not every content is in the index exactly once";
    auto visible = visible_files();
    EXPECT_EQ(std::multiset<std::string>(visible.begin(), visible.end()), referenced)
        << when << ": the library holds files no row knows (or rows share a file)";
    EXPECT_TRUE(hidden_files().empty()) << when << ": unfinished copies left behind";
    EXPECT_FALSE(stdfs::exists(root / organizer::ZIP_STAGING))
        << when << ": staging folder left behind";
  }
};

}  // namespace

TEST(ImportCrash, KilledAtSeveralMomentsThenRunAgain) {
  ASSERT_TRUE(stdfs::exists(ORVANE_BINARY_DIR "/orvane"));
  struct Point {
    int lines;
    int pause_us;
  };
  // Among the large files (they sort first), in the first batch (copies without rows), around the
  // commit after 50, and inside the zip.
  const std::vector<Point> points = {
      {1, 2000}, {30, 0}, {51, 0}, {LOOSE_PHOTOS + BIG_PHOTOS + 4, 0}};
  for (const auto& pt : points) {
    SCOPED_TRACE("kill after " + std::to_string(pt.lines) + " lines");
    CrashArchive a;
    int seen = a.run_and_kill(pt.lines, std::chrono::microseconds(pt.pause_us));
    ASSERT_EQ(seen, pt.lines);
    a.check_always("after the kill");
    if (pt.lines == 30) {
      // The first batch was not committed yet: complete copies wait without rows.
      EXPECT_GT(static_cast<int64_t>(a.visible_files().size()), a.committed_rows());
    }
    if (pt.lines > LOOSE_PHOTOS + BIG_PHOTOS) {
      EXPECT_TRUE(stdfs::exists(a.root / organizer::ZIP_STAGING))
          << "the kill should leave a staging folder";
    }
    std::string out;
    ASSERT_EQ(a.run_to_end(&out), 0) << out;
    a.check_complete("after the second run");
    EXPECT_NE(out.find("(" + std::to_string(a.total) + "/" + std::to_string(a.total) + ")"),
              std::string::npos);
  }
}

TEST(ImportCrash, RepeatedKillsOfOneArchiveStillEndWhole) {
  CrashArchive a;
  // Each run skips what the earlier ones committed, so the same line counts land on later items.
  for (int lines : {15, 40, 55}) {
    a.run_and_kill(lines, std::chrono::microseconds(lines * 10));
    a.check_always("after a kill at " + std::to_string(lines));
  }
  std::string out;
  ASSERT_EQ(a.run_to_end(&out), 0) << out;
  a.check_complete("after the last run");
  // A further run finds everything in place.
  ASSERT_EQ(a.run_to_end(&out), 0) << out;
  EXPECT_NE(out.find("Imported new files: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Skipped duplicates: " + std::to_string(a.contents.size())), std::string::npos)
      << out;
}

TEST(ImportCrash, AKillDuringACopyLeavesNoPartialFileUnderARealName) {
  TempDir dir{"orvane-crash-copy"};
  stdfs::path src = dir / "source";
  std::string bytes = orvane::testing::dated_jpeg(2020, 2, 2, 1) + random_bytes(24 * 1024 * 1024);
  orvane::testing::write_bytes(src / "PANO.jpg", bytes);
  const std::string want = md5_hex(bytes);
  bool caught_mid_copy = false;
  // Later and later kills until one lands while the copy is being written.
  for (int attempt = 0, delay_ms = 0; attempt < 60 && !caught_mid_copy; ++attempt, delay_ms += 5) {
    SCOPED_TRACE("kill " + std::to_string(delay_ms) + " ms into the run");
    stdfs::path master = db::init_orvane(dir / ("Master " + std::to_string(attempt)));
    stdfs::path year = master / "Personal/Photos/2020";
    orvane::testing::Child child({ORVANE_BINARY_DIR "/orvane", "import", src.string(), "--db",
                                  (master / ".orvane/orvane.db").string()});
    while (auto line = child.read_line())
      if (line->rfind("Operation:", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    child.kill_hard();
    child.wait();
    for (const auto& f : orvane::testing::tree_files(year)) {
      if (f[0] == '.') {
        caught_mid_copy = true;  // the unfinished copy, under its hidden name
      } else {
        EXPECT_EQ(orvane::testing::file_md5(year / f), want) << f << " is a partial copy";
      }
    }
    if (caught_mid_copy) {
      // The next run clears the unfinished copy away and files the photo once.
      orvane::testing::Child again({ORVANE_BINARY_DIR "/orvane", "import", src.string(), "--db",
                                    (master / ".orvane/orvane.db").string()});
      again.read_rest();
      EXPECT_EQ(again.wait(), 0);
      EXPECT_EQ(orvane::testing::tree_files(year), (std::vector<std::string>{"PANO.jpg"}));
      EXPECT_EQ(orvane::testing::file_md5(year / "PANO.jpg"), want);
    }
    stdfs::remove_all(master);
  }
  EXPECT_TRUE(caught_mid_copy) << "no kill landed during the copy";
  EXPECT_EQ(orvane::testing::file_md5(src / "PANO.jpg"), want);
}

// Moving imports killed at several moments: whatever was moved in before a kill is filed with a
// row by the runs that follow, and nothing is left in the library that no row knows.
TEST(ImportCrash, KilledMovingImportsStillFileEveryPhoto) {
  CrashArchive a;
  a.move = true;
  for (int lines : {5, 20, 33, 47}) {
    a.run_and_kill(lines, std::chrono::microseconds(lines * 37));
    a.check_always("after a kill at " + std::to_string(lines));
  }
  std::string out;
  ASSERT_EQ(a.run_to_end(&out), 0) << out;
  a.check_complete("after the last run");
  for (const auto& [rel, md5] : orvane::testing::tree_fingerprints(a.src))
    EXPECT_NE(rel.find(".zip"), std::string::npos) << rel << " was not moved in";
}
