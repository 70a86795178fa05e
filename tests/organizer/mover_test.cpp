/*
 * Checks how files are moved, named and redated, from the bare file operation up to the database
 * row that describes it. The first tests call move_file directly, within one file system and
 * across two, and make steps fail to see that the source survives and no partial copy stays. The
 * next ones cover free names and the building of destination paths. The rest run on a real
 * archive, where plan_move works out the target and new date from a row, and apply_move then
 * writes EXIF, moves the file and updates the row. The last group edits metadata in place, without
 * a move. Tests that need a second file system skip themselves where there is none.
 */
#include "organizer/mover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "db/paths.h"
#include "organizer/exif_writer.h"
#include "support/mover_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::organizer;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// On Linux this is normally a memory-backed file system, separate from the one holding temporary
// folders. TwoDevices still compares device numbers, since the temporary folder may lie on the
// same one.
const stdfs::path OTHER_DEVICE_BASE = "/dev/shm";

// A failed stat is reported as a test failure but does not stop the test; the caller then gets a
// zeroed struct. Links are followed, so the result describes the target of a link.
struct stat stat_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Names in a folder, hidden ones included (to catch leftover temporary copies).
std::vector<std::string> names_in(const stdfs::path& dir) {
  // Directory iteration has no defined order, so the names are sorted to let tests compare whole
  // lists.
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A source folder on this device and a destination folder on another; skips where there is no
// second one.
struct TwoDevices {
  TempDir here{"orvane-mover"};
  std::optional<orvane::testing::ScratchDir> there;
  bool available = false;
  // When the base folder is missing, the constructor returns early with `there` empty and
  // `available` false. A test must therefore check `available` before it uses `there`.
  TwoDevices() {
    if (!stdfs::is_directory(OTHER_DEVICE_BASE)) return;
    there.emplace(OTHER_DEVICE_BASE);
    available =
        orvane::testing::device_of(here.path()) != orvane::testing::device_of(there->path());
  }
};

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in, and
// that has to be the test body itself.
#define REQUIRE_TWO_DEVICES(d) \
  if (!(d).available) GTEST_SKIP() << "no second file system at " << OTHER_DEVICE_BASE

// Removing the source "fails" for one test; restored afterwards.
struct FailSourceRemoval {
  // The hook takes the place of the real deletion, so the source stays on disk and the mover sees
  // only the error code. The code is captured by value because the hook outlives this constructor
  // call.
  explicit FailSourceRemoval(std::errc e) {
    detail::remove_source_for_testing = [e](const stdfs::path&) { return std::make_error_code(e); };
  }
  // The hook is global, so it has to be cleared even when a failed assertion leaves the test
  // early; otherwise later moves across devices would fail too.
  ~FailSourceRemoval() { detail::remove_source_for_testing = nullptr; }
};

}  // namespace

// Within one file system the move must keep the inode, which proves that no data was copied.
TEST(MoveFile, SameDeviceIsOneRename) {
  TempDir dir;
  auto src = dir / "a/IMG.JPG";
  orvane::testing::write_bytes(src, "photo bytes");
  // Taken before the move, because the source path no longer exists afterwards.
  auto before = stat_of(src);
  auto dst = dir / "b/IMG.JPG";
  stdfs::create_directories(dst.parent_path());
  move_file(src, dst);
  EXPECT_FALSE(stdfs::exists(src));
  EXPECT_EQ(read_file(dst), "photo bytes");
  // The same inode: renamed, not copied.
  EXPECT_EQ(stat_of(dst).st_ino, before.st_ino);
  EXPECT_EQ(names_in(dst.parent_path()), std::vector<std::string>{"IMG.JPG"});
}

// Tries the same source against a target on each device, so both the rename and the copy route are
// covered. The source must survive the first refusal to be usable for the second.
TEST(MoveFile, NeverReplacesAnExistingDestination) {
  TwoDevices d;
  orvane::testing::write_bytes(d.here / "src.jpg", "new");
  std::vector<stdfs::path> targets = {d.here / "dst.jpg"};
  if (d.available) targets.push_back(d.there->path() / "dst.jpg");
  for (const auto& dst : targets) {
    orvane::testing::write_bytes(dst, "already here");
    EXPECT_THROW(move_file(d.here / "src.jpg", dst), stdfs::filesystem_error) << dst;
    EXPECT_EQ(read_file(dst), "already here");
    EXPECT_EQ(read_file(d.here / "src.jpg"), "new");
    // The folder on this device holds the source and the old target, which makes 2 names; the
    // other one holds just the target, which makes 1. A leftover temporary copy would raise either
    // count.
    EXPECT_EQ(names_in(dst.parent_path()).size(), dst.parent_path() == d.here.path() ? 2u : 1u);
  }
}

TEST(MoveFile, MissingSourceFailsWithTheSystemError) {
  TempDir dir;
  try {
    move_file(dir / "nothing.jpg", dir / "x.jpg");
    FAIL() << "no error";
  } catch (const stdfs::filesystem_error& e) {
    // The code is compared with a portable error condition, so the test does not depend on the raw
    // errno value.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_FALSE(stdfs::exists(dir / "x.jpg"));
}

// A rename cannot cross file systems, so the file is copied and the source deleted. Whatever a
// rename would have kept by itself, such as mode and times, has to be carried over explicitly.
TEST(MoveFile, AcrossDevicesCopiesContentTimesAndMode) {
  TwoDevices d;
  REQUIRE_TWO_DEVICES(d);
  auto src = d.here / "clip.mov";
  // The size is 3145745 bytes, an odd number, so any even block size leaves a short last block.
  // Losing or padding that tail would show up in the content check.
  std::string content = random_bytes(3 * 1048576 + 17);  // more than one copy block
  orvane::testing::write_bytes(src, content);
  // Owner read and write plus group read is 0400 + 0200 + 0040 = 0640, the mode expected on the
  // copy.
  stdfs::permissions(
      src, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  // utimensat takes the access time first and the modification time second. The two differ, so
  // swapping them during the copy would be noticed.
  struct timespec times[2] = {{1500000000, 123456789}, {1400000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  auto dst = d.there->path() / "2019" / "clip.mov";
  stdfs::create_directories(dst.parent_path());
  move_file(src, dst);

  auto st = stat_of(dst);  // before reading it, which would touch its access time
  EXPECT_FALSE(stdfs::exists(src));
  EXPECT_EQ(read_file(dst), content);
  // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
  // No temporary copy left beside it.
  EXPECT_EQ(names_in(dst.parent_path()), std::vector<std::string>{"clip.mov"});
}

// The copy succeeds and only the deletion of the source fails. The finished copy must then be
// taken away again, or the file would exist in two places.
TEST(MoveFile, AcrossDevicesUndeletableSourceLeavesNoCopy) {
  TwoDevices d;
  REQUIRE_TWO_DEVICES(d);
  auto src_dir = d.here / "locked";
  auto src = src_dir / "IMG_0001.JPG";
  orvane::testing::write_bytes(src, "the only copy");
  auto dst = d.there->path() / "IMG_0001.JPG";
  {
    // Immutable folder: even root cannot delete the file from it, so the real deletion fails.
    orvane::testing::ImmutableFolder lock(src_dir);
    // Setting the attribute needs privileges and support from the file system, so the test skips
    // where it cannot be set. The inner scope ends the lock's life before the results are checked
    // and the temporary folders are removed.
    if (!lock.ok()) GTEST_SKIP() << "cannot set the immutable attribute here";
    try {
      move_file(src, dst);
      FAIL() << "no error";
    } catch (const stdfs::filesystem_error& e) {
      // The caller must see the error of the failed deletion, not one from the cleanup that
      // follows it.
      EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
    }
  }
  EXPECT_EQ(read_file(src), "the only copy");
  EXPECT_FALSE(stdfs::exists(dst));
  EXPECT_TRUE(names_in(d.there->path()).empty());
}

TEST(MoveFile, AcrossDevicesFailedSourceDeletionRemovesTheCopy) {
  // The same cleanup through the seam, so it is exercised where the attribute cannot be set.
  TwoDevices d;
  REQUIRE_TWO_DEVICES(d);
  auto src = d.here / "IMG.JPG";
  orvane::testing::write_bytes(src, "the only copy");
  auto dst = d.there->path() / "IMG.JPG";
  // This code differs from the one an immutable folder gives, so the check below shows that the
  // hook's own error reaches the caller.
  FailSourceRemoval fail(std::errc::device_or_resource_busy);
  try {
    move_file(src, dst);
    FAIL() << "no error";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::device_or_resource_busy);
  }
  EXPECT_EQ(read_file(src), "the only copy");
  // The listing includes hidden names, so it rules out both the finished copy and a temporary one.
  EXPECT_TRUE(names_in(d.there->path()).empty());
}

// Here the failure comes earlier than in the two tests above: no copy can even be created, so the
// source must not have been touched at all.
TEST(MoveFile, AcrossDevicesFailedCopyLeavesSourceAndNothingElse) {
  TwoDevices d;
  REQUIRE_TWO_DEVICES(d);
  auto src = d.here / "IMG.JPG";
  orvane::testing::write_bytes(src, "the only copy");
  auto dst_dir = d.there->path() / "full";
  stdfs::create_directories(dst_dir);
  {
    orvane::testing::ImmutableFolder lock(dst_dir);  // nothing can be created in it
    if (!lock.ok()) GTEST_SKIP() << "cannot set the immutable attribute here";
    EXPECT_THROW(move_file(src, dst_dir / "IMG.JPG"), stdfs::filesystem_error);
  }
  EXPECT_EQ(read_file(src), "the only copy");
  EXPECT_TRUE(names_in(dst_dir).empty());
}

TEST(MoveFile, FileInUseCarriesTheUserMessage) {
  FileInUse e;
  EXPECT_STREQ(e.what(), IN_USE_MESSAGE);
  // The description puts the type name before the message, giving "FileInUse: " followed by the
  // user text.
  EXPECT_EQ(describe_exception(e), std::string("FileInUse: ") + IN_USE_MESSAGE);
}

// Numbers are tried from 1 upwards, and the first free one wins, not the one after the highest in
// use: with IMG.JPG and IMG_2.JPG present the result is IMG_1.JPG. The number goes before the last
// extension only, so a.tar.gz becomes a.tar_1.gz, and a name without an extension gets it at the
// end.
TEST(ResolveCollision, AppendsTheFirstFreeNumberToTheStem) {
  TempDir dir;
  struct Case {
    const char* wanted;
    std::vector<const char*> existing;
    const char* expected;
  } cases[] = {
      {"Photos/2019/IMG.JPG", {}, "Photos/2019/IMG.JPG"},
      {"Photos/2019/IMG.JPG", {"IMG.JPG", "IMG_1.JPG"}, "Photos/2019/IMG_2.JPG"},
      {"Photos/2019/IMG.JPG", {"IMG.JPG", "IMG_2.JPG"}, "Photos/2019/IMG_1.JPG"},
      {"Videos/2020/a.tar.gz", {"a.tar.gz"}, "Videos/2020/a.tar_1.gz"},
      {"Videos/2020/noext", {"noext"}, "Videos/2020/noext_1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate folder per case, because several cases want the same name and would otherwise see
    // each other's files.
    auto base = dir / ("case" + std::to_string(n++));
    auto wanted = base / c.wanted;
    for (auto name : c.existing) orvane::testing::write_bytes(wanted.parent_path() / name, "x");
    EXPECT_EQ(resolve_collision(wanted), base / c.expected) << c.wanted;
  }
}

// An existence check that follows links reports a dangling link as absent. The name is still
// occupied in the folder, so the link itself has to be looked at.
TEST(ResolveCollision, ADanglingLinkCountsAsTaken) {
  TempDir dir;
  stdfs::create_symlink(dir / "gone.jpg", dir / "a.jpg");
  EXPECT_EQ(resolve_collision(dir / "a.jpg"), dir / "a_1.jpg");
}

// The plain name and the suffixes 1 to 999 are all occupied, 1000 names in total, and the search
// must give up with an error instead of going on to 1000.
TEST(ResolveCollision, FailsWhenAllNamesAreTaken) {
  TempDir dir;
  orvane::testing::write_bytes(dir / "a.jpg", "");
  for (int i = 1; i <= 999; ++i)
    orvane::testing::write_bytes(dir / ("a_" + std::to_string(i) + ".jpg"), "");
  try {
    resolve_collision(dir / "a.jpg");
    FAIL() << "no error";
  } catch (const OrvaneError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not find free name for " + (dir / "a.jpg").string());
  }
  // Freeing the very last candidate shows that 999 itself is still tried.
  stdfs::remove(dir / "a_999.jpg");
  EXPECT_EQ(resolve_collision(dir / "a.jpg"), dir / "a_999.jpg");
}

// Only the media type, year and file name shape the destination; the month 7 and the event "Beach"
// leave no trace in it. Year 0 is not special and gives a folder named 0.
TEST(DestPaths, BuildAndDeriveRoot) {
  EXPECT_EQ(build_dest_rel_path("photo", 2019, 7, std::string("Beach"), "a.jpg"),
            "Photos/2019/a.jpg");
  EXPECT_EQ(build_dest_rel_path("video", 2004, std::nullopt, std::nullopt, "clip.avi"),
            "Videos/2004/clip.avi");
  EXPECT_EQ(build_dest_rel_path("photo", 0, std::nullopt, std::nullopt, "x.png"), "Photos/0/x.png");
  // The root is found by dropping as many trailing parts from the absolute path as the relative
  // path has. Three parts off /m/Personal/Photos/2019/a.jpg leave /m/Personal, and backslashes
  // separate parts as well. With more parts than the path has, as in the last case, the result
  // stops at "/".
  struct Case {
    const char* abs;
    const char* rel;
    const char* root;
  } cases[] = {{"/m/Personal/Photos/2019/a.jpg", "Photos/2019/a.jpg", "/m/Personal"},
               {"/m/Personal/Photos/2019/a.jpg", "Photos\\2019\\a.jpg", "/m/Personal"},
               {"/m/Personal/a.jpg", "a.jpg", "/m/Personal"},
               {"/m/a.jpg", "x/y/z/a.jpg", "/"}};
  for (auto c : cases) EXPECT_EQ(derive_organized_root(c.abs, c.rel), stdfs::path(c.root)) << c.rel;
}

// A real archive made by init_orvane, with helpers to file items in its Personal library.
class MoverArchive : public ::testing::Test {
 protected:
  // The archive has to be created first, since that is what makes the database file opened next
  // and the personal library looked up in it.
  void SetUp() override {
    master = db::init_orvane(dir / "Master library");
    database = std::make_unique<db::ScopedDatabase>(master / ".orvane" / "orvane.db");
    lib_id =
        dbref().fetchone("SELECT id FROM libraries WHERE slug = 'personal'")->get("id").as_int();
    root = master / "Personal";
  }
  // The first dereference goes through the unique_ptr, the second from the scoped wrapper to the
  // database itself.
  db::Database& dbref() { return **database; }

  // Inserts an item at `rel` (file written by `make`), dated 2019-05-06 by EXIF.
  int64_t add_item(const std::string& rel, const std::string& media_type,
                   const std::function<void(const stdfs::path&)>& make) {
    auto abs = root / rel;
    stdfs::create_directories(abs.parent_path());
    // The file must exist before the insert, because the row's fingerprint is computed from it.
    make(abs);
    auto& d = dbref();
    d.execute(
        "INSERT INTO media (hash, path, filename, media_type, library_id, rel_path, "
        "retrieval_link, taken_at, "
        "date_source, date_confidence, date_precision, event_name, location) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, '2019-05-06T07:08:09', 'exif', 'probable', 'day', 'Old "
        "event', 'Old place')",
        {orvane::testing::file_md5_hex(abs), rel, abs.filename().string(), media_type, lib_id, rel,
         abs.string()});
    // Tests add rows and never delete them, so the highest id is the row just inserted.
    return d.fetchone("SELECT max(id) AS id FROM media")->get("id").as_int();
  }
  // Reads the row anew on each call, so a row fetched before an edit can be compared with one
  // fetched after it. The id must exist, as the result is dereferenced unchecked.
  db::Row row(int64_t id) { return *dbref().fetchone("SELECT * FROM media WHERE id = ?", {id}); }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the folder must outlive the open database file.
  TempDir dir{"orvane-mover"};
  stdfs::path master, root;
  std::unique_ptr<db::ScopedDatabase> database;
  int64_t lib_id = 0;
};

// Each file a little different in size, so no two share a fingerprint.
static int fixture_serial = 0;
static void jpeg(const stdfs::path& p) {
  orvane::testing::write_jpeg(p, orvane::testing::JpegOptions{.width = 64 + fixture_serial++});
}
// Shares the counter with the JPEG helper, so each call to either one moves the size on for the
// next.
static void png(const stdfs::path& p) {
  orvane::testing::write_png(p, 32 + fixture_serial++);
}

// Follows one item through the whole path: the plan is checked first, then the result, the EXIF
// tags in the moved file and finally each affected column of the row.
TEST_F(MoverArchive, RedatedPhotoMovesToItsYearWithExifAndNewFingerprint) {
  auto id = add_item("Photos/2019/a.jpg", "photo", jpeg);
  auto old_hash = row(id).get("hash").as_text();
  auto plan = plan_move(row(id), 2015, std::nullopt, std::nullopt, dbref());
  EXPECT_EQ(plan.media_id, id);
  EXPECT_EQ(plan.src_abs, root / "Photos/2019/a.jpg");
  EXPECT_EQ(plan.dst_abs, root / "Photos/2015/a.jpg");
  EXPECT_EQ(plan.dst_rel, "Photos/2015/a.jpg");
  // No month was given, so January stands in for it. The precision "year" records that the month
  // and day in 2015-01-01 are only fillers.
  EXPECT_EQ(plan.month, 1);
  EXPECT_EQ(plan.taken_at, "2015-01-01T00:00:00");
  EXPECT_EQ(plan.date_precision, "year");

  auto result = apply_move(dbref(), plan);
  EXPECT_TRUE(result.exif_written);
  EXPECT_EQ(result.new_path, "Photos/2015/a.jpg");
  EXPECT_EQ(result.new_abs, root / "Photos/2015/a.jpg");
  EXPECT_FALSE(stdfs::exists(root / "Photos/2019/a.jpg"));
  auto tags = orvane::testing::exif_tags(result.new_abs);
  EXPECT_EQ(tags["Exif.Photo.DateTimeOriginal"], "2015:01:01 00:00:00");
  EXPECT_EQ(tags["Exif.Photo.DateTimeDigitized"], "2015:01:01 00:00:00");
  EXPECT_EQ(tags["Exif.Image.DateTime"], "2015:01:01 00:00:00");

  auto r = row(id);
  // Writing EXIF changed the bytes, so the stored fingerprint must be the one of the file as it is
  // now, not the one taken at insertion.
  EXPECT_EQ(r.get("hash").as_text(), orvane::testing::file_md5_hex(result.new_abs));
  EXPECT_NE(r.get("hash").as_text(), old_hash);
  EXPECT_EQ(r.get("path").as_text(), "Photos/2015/a.jpg");
  EXPECT_EQ(r.get("rel_path").as_text(), "Photos/2015/a.jpg");
  EXPECT_EQ(r.get("retrieval_link").as_text(), result.new_abs.string());
  EXPECT_EQ(r.get("taken_at").as_text(), "2015-01-01T00:00:00");
  // The helper inserts no year, so this value follows from the new date.
  EXPECT_EQ(r.get("year").as_int(), 2015);
  EXPECT_EQ(r.get("date_source").as_text(), "user");
  EXPECT_EQ(r.get("date_precision").as_text(), "year");
  EXPECT_EQ(r.get("date_confidence").as_text(), "certain");
  EXPECT_EQ(r.get("date_reason").as_text(), "user confirmed");
  EXPECT_TRUE(r.get("date_conflicts").is_null());
  // The plan had no event and the call no location. An absent value means keep what is there, not
  // clear it.
  EXPECT_EQ(r.get("event_name").as_text(), "Old event");
  EXPECT_EQ(r.get("location").as_text(), "Old place");
  // The name of the folder the file came from, which the new path no longer shows.
  EXPECT_EQ(r.get("source_folder").as_text(), "2019");
  EXPECT_EQ(r.get("reviewed").as_int(), 1);
  EXPECT_EQ(r.get("library_id").as_int(), lib_id);
  EXPECT_FALSE(r.get("updated_at").as_text().empty());
  // The output is compared as text, so an extra or missing key fails the test too.
  EXPECT_EQ(result.to_json().dump(), ojson({{"media_id", id},
                                            {"new_path", "Photos/2015/a.jpg"},
                                            {"new_abs", result.new_abs.string()},
                                            {"exif_written", true}})
                                         .dump());
}

// Two items from different years move to a name that a third already holds there.
TEST_F(MoverArchive, NameClashesGiveNumberedNames) {
  auto first = add_item("Photos/2015/a.jpg", "photo", jpeg);
  auto second = add_item("Photos/2019/a.jpg", "photo", png);
  auto third = add_item("Photos/2018/a.jpg", "photo", png);
  (void)first;
  auto r2 = apply_move(dbref(), plan_move(row(second), 2015, std::nullopt, std::nullopt, dbref()));
  // Planned only after the second item has moved, so a.jpg and a_1.jpg are both taken by now and
  // a_2.jpg is the first free name.
  auto r3 = apply_move(dbref(), plan_move(row(third), 2015, std::nullopt, std::nullopt, dbref()));
  EXPECT_EQ(r2.new_path, "Photos/2015/a_1.jpg");
  EXPECT_EQ(r3.new_path, "Photos/2015/a_2.jpg");
  EXPECT_EQ(row(third).get("rel_path").as_text(), "Photos/2015/a_2.jpg");
  EXPECT_EQ(names_in(root / "Photos/2015"),
            (std::vector<std::string>{"a.jpg", "a_1.jpg", "a_2.jpg"}));
}

// The destination is the file's own current path. Treating that as a clash would rename it to
// IMG_3_1.jpg on each edit, so the item's own file must not count as taken.
TEST_F(MoverArchive, ItemAlreadyInItsYearKeepsItsName) {
  auto id = add_item("Photos/2019/IMG_3.jpg", "photo", jpeg);
  auto plan = plan_move(row(id), 2019, 7, std::string("Summer"), dbref());
  EXPECT_EQ(plan.dst_rel, "Photos/2019/IMG_3.jpg");
  // The location is handed over when the plan is applied, while the event is already part of the
  // plan.
  auto result = apply_move(dbref(), plan, std::string("Helsinki"));
  EXPECT_EQ(result.new_abs, root / "Photos/2019/IMG_3.jpg");
  EXPECT_EQ(names_in(root / "Photos/2019"), std::vector<std::string>{"IMG_3.jpg"});
  auto r = row(id);
  // Month 7 was given, so only the day is a filler and the precision rises to "month".
  EXPECT_EQ(r.get("taken_at").as_text(), "2019-07-01T00:00:00");
  EXPECT_EQ(r.get("date_precision").as_text(), "month");
  EXPECT_EQ(r.get("event_name").as_text(), "Summer");
  EXPECT_EQ(r.get("location").as_text(), "Helsinki");
  EXPECT_EQ(orvane::testing::exif_tags(result.new_abs)["Exif.Photo.DateTimeOriginal"],
            "2019:07:01 00:00:00");
  EXPECT_EQ(r.get("hash").as_text(), orvane::testing::file_md5_hex(result.new_abs));
}

TEST_F(MoverArchive, PngIsMovedWithoutExifAndKeepsItsFingerprint) {
  auto id = add_item("Photos/2019/b.png", "photo", png);
  auto before = orvane::testing::file_md5_hex(root / "Photos/2019/b.png");
  auto result = apply_move(dbref(), plan_move(row(id), 2015, std::nullopt, std::nullopt, dbref()));
  EXPECT_FALSE(result.exif_written);
  EXPECT_EQ(result.new_abs, root / "Photos/2015/b.png");
  // No date is written into a PNG, so its bytes and fingerprint stay the same while the path
  // changes.
  EXPECT_EQ(orvane::testing::file_md5_hex(result.new_abs), before);
  EXPECT_EQ(row(id).get("hash").as_text(), before);
}

// The last argument turns off the EXIF write. The file still moves and the row still gets its new
// date; only the bytes must stay as they were.
TEST_F(MoverArchive, WriteExifFalseLeavesTheFileAlone) {
  auto id = add_item("Photos/2019/a.jpg", "photo", jpeg);
  auto before = orvane::testing::file_md5_hex(root / "Photos/2019/a.jpg");
  auto result =
      apply_move(dbref(), plan_move(row(id), 2016, 3, std::nullopt, dbref()), std::nullopt, false);
  EXPECT_FALSE(result.exif_written);
  EXPECT_EQ(orvane::testing::file_md5_hex(result.new_abs), before);
  EXPECT_EQ(row(id).get("taken_at").as_text(), "2016-03-01T00:00:00");
}

// The first folder of the destination comes from where the item is now, not from its media type: a
// video under Originals stays under Originals, although the type alone would send it to Videos.
TEST_F(MoverArchive, OriginalsAndVideosStayInTheirTree) {
  auto original = add_item("Originals/2019/clip.avi", "video",
                           [](auto& p) { orvane::testing::write_bytes(p, "avi"); });
  auto video = add_item("Videos/2019/clip.mp4", "video",
                        [](auto& p) { orvane::testing::write_bytes(p, "mp4"); });
  auto r1 =
      apply_move(dbref(), plan_move(row(original), 2016, std::nullopt, std::nullopt, dbref()));
  auto r2 = apply_move(dbref(), plan_move(row(video), 2016, std::nullopt, std::nullopt, dbref()));
  EXPECT_EQ(r1.new_path, "Originals/2016/clip.avi");
  EXPECT_EQ(r2.new_path, "Videos/2016/clip.mp4");
  EXPECT_FALSE(r1.exif_written);
  EXPECT_EQ(read_file(root / "Originals/2016/clip.avi"), "avi");
}

// Without a library the root is derived from the absolute link and the relative path in the path
// column: the link minus Photos/2019/old.png gives the Personal folder. Applying the plan fills in
// the missing rel_path.
TEST_F(MoverArchive, LegacyRowWithoutLibraryUsesItsRetrievalLink) {
  auto id = add_item("Photos/2019/old.png", "photo", png);
  dbref().execute("UPDATE media SET library_id = NULL, rel_path = NULL WHERE id = ?", {id});
  auto plan = plan_move(row(id), 2012, std::nullopt, std::nullopt, dbref());
  EXPECT_EQ(plan.src_abs, root / "Photos/2019/old.png");
  EXPECT_EQ(plan.dst_abs, root / "Photos/2012/old.png");
  apply_move(dbref(), plan);
  EXPECT_TRUE(stdfs::exists(root / "Photos/2012/old.png"));
  EXPECT_EQ(row(id).get("rel_path").as_text(), "Photos/2012/old.png");
}

TEST_F(MoverArchive, UnresolvableRowsAndMissingSourcesAreNotFound) {
  auto id = add_item("Photos/2019/a.png", "photo", png);
  // With neither a library nor a link, the relative path that remains cannot be turned into a file
  // on disk.
  dbref().execute("UPDATE media SET library_id = NULL, retrieval_link = NULL WHERE id = ?", {id});
  try {
    plan_move(row(id), 2015, std::nullopt, std::nullopt, dbref());
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot resolve source path for media " + std::to_string(id));
  }
  // A link without a relative path gives no root.
  dbref().execute("UPDATE media SET retrieval_link = ?, path = NULL WHERE id = ?",
                  {(root / "Photos/2019/a.png").string(), id});
  // The source can now be found through the link, so the failure moves on to the root. The
  // rel_path column is still set here; clearing path is enough to make the root unresolvable.
  try {
    plan_move(row(id), 2015, std::nullopt, std::nullopt, dbref());
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot resolve library root for media " + std::to_string(id));
  }

  auto other = add_item("Photos/2019/b.png", "photo", png);
  auto plan = plan_move(row(other), 2015, std::nullopt, std::nullopt, dbref());
  // The file disappears between planning and applying, so apply_move has to check for it again and
  // must fail before it touches the row.
  stdfs::remove(plan.src_abs);
  try {
    apply_move(dbref(), plan);
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Source missing: " + plan.src_abs.string());
  }
  EXPECT_EQ(row(other).get("rel_path").as_text(), "Photos/2019/b.png");
  // A month outside 1 to 12 is rejected while planning, with a different error type from a row
  // that cannot be resolved.
  EXPECT_THROW(plan_move(row(other), 2015, 13, std::nullopt, dbref()), ValueError);
}

TEST_F(MoverArchive, CrossDeviceYearFolderMovesTheFile) {
  TwoDevices d;
  REQUIRE_TWO_DEVICES(d);
  auto id = add_item("Photos/2019/a.jpg", "photo", jpeg);
  // The year folder lives on another file system, as a library spread over drives would.
  stdfs::create_directories(root / "Photos");
  // The destination path looks local but leads to the other device, so the move has to go by copy
  // and delete even though both paths lie under one root.
  stdfs::create_directory_symlink(d.there->path(), root / "Photos/2015");
  auto result = apply_move(dbref(), plan_move(row(id), 2015, std::nullopt, std::nullopt, dbref()));
  EXPECT_TRUE(result.exif_written);
  EXPECT_FALSE(stdfs::exists(root / "Photos/2019/a.jpg"));
  EXPECT_EQ(names_in(d.there->path()), std::vector<std::string>{"a.jpg"});
  // The date is written before the file crosses over, so the fingerprint must match the copy that
  // arrived.
  EXPECT_EQ(row(id).get("hash").as_text(),
            orvane::testing::file_md5_hex(d.there->path() / "a.jpg"));
}

// EXIF goes into the source first and the move comes second. When the move fails, the file is
// still at its old place but with new bytes, so a row left entirely alone would carry a stale
// fingerprint.
TEST_F(MoverArchive, FailedMoveAfterExifWriteKeepsRowTrue) {
  TwoDevices d;
  REQUIRE_TWO_DEVICES(d);
  auto id = add_item("Photos/2019/a.jpg", "photo", jpeg);
  stdfs::create_directory_symlink(d.there->path(), root / "Photos/2015");
  // The copy to the other device works and only the removal of the source fails, which is after
  // the EXIF write.
  FailSourceRemoval fail(std::errc::device_or_resource_busy);
  EXPECT_THROW(apply_move(dbref(), plan_move(row(id), 2015, std::nullopt, std::nullopt, dbref())),
               stdfs::filesystem_error);
  auto src = root / "Photos/2019/a.jpg";
  EXPECT_TRUE(names_in(d.there->path()).empty());
  // The date went into the file before the move failed: the fingerprint follows the file, the rest
  // stays.
  EXPECT_EQ(orvane::testing::exif_tags(src)["Exif.Photo.DateTimeOriginal"], "2015:01:01 00:00:00");
  auto r = row(id);
  EXPECT_EQ(r.get("hash").as_text(), orvane::testing::file_md5_hex(src));
  EXPECT_EQ(r.get("rel_path").as_text(), "Photos/2019/a.jpg");
  // The row keeps its old date although the file already carries the new one, because the edit as
  // a whole did not go through.
  EXPECT_EQ(r.get("taken_at").as_text(), "2019-05-06T07:08:09");
}

// Pointing item b at the content of item a would give two rows the same fingerprint, so b keeps
// its old value. Once the file holds bytes no other row has, the update goes through.
TEST_F(MoverArchive, RefreshHashNeverDuplicatesAFingerprint) {
  auto a = add_item("Photos/2019/a.png", "photo", png);
  auto b = add_item("Photos/2019/b.jpg", "photo", jpeg);
  auto b_hash = row(b).get("hash").as_text();
  refresh_hash(dbref(), b, root / "Photos/2019/a.png");  // same content as item a
  EXPECT_EQ(row(b).get("hash").as_text(), b_hash);
  orvane::testing::write_bytes(root / "Photos/2019/a.png", "changed");
  refresh_hash(dbref(), a, root / "Photos/2019/a.png");
  EXPECT_EQ(row(a).get("hash").as_text(), md5_hex("changed"));
  // A file that cannot be read raises an error instead of storing a fingerprint for nothing.
  EXPECT_THROW(refresh_hash(dbref(), a, root / "nope.png"), std::exception);
}

// An empty event is a value to store, unlike an absent one: the column ends up as an empty string,
// not null, and the edit counts as a change.
TEST_F(MoverArchive, InPlaceEditWithOnlyAnEvent) {
  auto id = add_item("Photos/2019/a.jpg", "photo", jpeg);
  auto before = row(id);
  auto result = update_metadata_in_place(dbref(), id, std::nullopt, std::nullopt, std::string(""),
                                         std::nullopt);
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(result.exif_written, false);
  auto r = row(id);
  EXPECT_EQ(r.get("event_name").as_text(), "");
  EXPECT_FALSE(r.get("event_name").is_null());
  // Without a year no date column may move, and neither may the fingerprint, since the file was
  // not written.
  for (auto col : {"taken_at", "date_source", "date_confidence", "date_precision", "date_reason",
                   "hash", "location"})
    EXPECT_EQ(r.get(col), before.get(col)) << col;
  EXPECT_EQ(r.get("reviewed").as_int(), 1);
  // The tag still has the date the JPEG was made with, which differs from the 2019-05-06 in the
  // row, so any rewrite from the row would show.
  EXPECT_EQ(orvane::testing::exif_tags(root / "Photos/2019/a.jpg")["Exif.Photo.DateTimeOriginal"],
            "2019:03:04 05:06:07");
}

// With all four values absent the call must not write to the row at all; even the reviewed flag
// stays as it was.
TEST_F(MoverArchive, InPlaceEditWithNothingChangesNothing) {
  auto id = add_item("Photos/2019/a.jpg", "photo", jpeg);
  auto before = row(id);
  auto result =
      update_metadata_in_place(dbref(), id, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(result.changed);
  // The exif_written key is left out when nothing changed, instead of being reported as false.
  EXPECT_EQ(result.to_json().dump(), ojson({{"media_id", id}, {"changed", false}}).dump());
  EXPECT_EQ(row(id).to_json(), before.to_json());
}

// The file stays in the 2019 folder although it is now dated 2001: an edit in place updates the
// date, tags and fingerprint but leaves the path alone.
TEST_F(MoverArchive, InPlaceDateEditWritesExifWithoutMoving) {
  auto id = add_item("Photos/2019/a.jpg", "photo", jpeg);
  auto result = update_metadata_in_place(dbref(), id, 2001, 12, std::nullopt, std::string("Turku"));
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(result.exif_written, true);
  auto file = root / "Photos/2019/a.jpg";
  EXPECT_EQ(orvane::testing::exif_tags(file)["Exif.Photo.DateTimeOriginal"], "2001:12:01 00:00:00");
  auto r = row(id);
  EXPECT_EQ(r.get("rel_path").as_text(), "Photos/2019/a.jpg");
  EXPECT_EQ(r.get("taken_at").as_text(), "2001-12-01T00:00:00");
  EXPECT_EQ(r.get("date_precision").as_text(), "month");
  EXPECT_EQ(r.get("date_source").as_text(), "user");
  EXPECT_EQ(r.get("location").as_text(), "Turku");
  EXPECT_EQ(r.get("hash").as_text(), orvane::testing::file_md5_hex(file));
  EXPECT_EQ(result.to_json().dump(),
            ojson({{"media_id", id}, {"changed", true}, {"exif_written", true}}).dump());
}

// A failed EXIF write is reported on standard output and in the result, but it does not stop the
// edit: the row gets the new date and the file keeps its bytes.
TEST_F(MoverArchive, InPlaceEditOfABrokenJpegStillRecordsTheDate) {
  auto id = add_item("Photos/2019/broken.jpg", "photo",
                     [](auto& p) { orvane::testing::write_bytes(p, "not a jpeg"); });
  ::testing::internal::CaptureStdout();
  auto result =
      update_metadata_in_place(dbref(), id, 2010, std::nullopt, std::nullopt, std::nullopt);
  // Fetching the text also ends the capture, so it comes before the checks, whose own output
  // should reach the console.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.exif_written, false);
  EXPECT_NE(out.find("[mover] EXIF write failed for " + (root / "Photos/2019/broken.jpg").string() +
                     ": "),
            std::string::npos)
      << out;
  EXPECT_EQ(read_file(root / "Photos/2019/broken.jpg"), "not a jpeg");
  EXPECT_EQ(row(id).get("taken_at").as_text(), "2010-01-01T00:00:00");
}

// A fresh archive holds no items, so the id 4242 cannot exist. The error here is a ValueError, not
// the NotFoundError that plan_move raises for rows it cannot resolve.
TEST_F(MoverArchive, InPlaceEditOfAnUnknownItem) {
  try {
    update_metadata_in_place(dbref(), 4242, 2010, std::nullopt, std::nullopt, std::nullopt);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Media 4242 not found");
  }
}
