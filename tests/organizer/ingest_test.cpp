/*
 * Runs whole imports against a throwaway archive and compares the outcome on disk, in the media
 * table and in the returned counters. The fixture builds a new archive with its database and a
 * source folder beside it; put() fills the source, run() turns it into a source row and hands it
 * to import_source_with_db, and rows(), row_named() and library_files() read back what was filed.
 * Checks and import share one database connection, so a test that cares about commits opens a
 * second one. Helper functions for names, MIME types and zip listings are tested without the
 * fixture, and the console command is run as a child process on the same database file.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "db/paths.h"
#include "indexer/thumbnailer.h"
#include "organizer/import/pipeline.h"
#include "support/import_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::organizer;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// A fresh archive with its default libraries, a source folder beside it, and the run helpers.
class IngestTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the database lies inside the folder init_orvane makes, and
  // resolve_library reads a table that must exist by then. root is spelled out rather than read
  // from the library row, so it has to stay the folder of the library that is picked by default.
  void SetUp() override {
    master = db::init_orvane(dir / "Master library");
    db = std::make_unique<db::Database>(master / ".orvane" / "orvane.db");
    db->connect();
    db->init_schema();
    library = resolve_library(*db);
    root = master / "Personal";
    src = dir / "source";
    stdfs::create_directories(src);
  }

  // Returns the path as built from src, not resolved. The import records resolved paths, so a test
  // that compares with origin_path calls resolve_path first.
  stdfs::path put(const std::string& rel, const std::string& bytes) {
    stdfs::path p = src / rel;
    orvane::testing::write_bytes(p, bytes);
    return p;
  }

  // The defaults describe a real, copying import that skips what was deleted before. It has to
  // stay an aggregate, because one test fills it with a designated initializer.
  struct Options {
    bool do_move = false;
    bool dry_run = false;
    bool skip_deleted = true;
    ProgressCallback on_progress;
    CancelFlag cancel;
    SourceFileCallback on_source_file;
    std::optional<stdfs::path> source;  // default: the source folder
    std::optional<stdfs::path> master;  // containment bound, default: the library root
    int workers = 0;                    // default: one per hardware thread
  };

  // An overload instead of a default argument: inside a function body the enclosing class counts
  // as complete, so the member initializers of the nested Options can be used. Written as a
  // default argument of the overload below, compilers reject it.
  ImportResult run() { return run(Options{}); }
  ImportResult run(const Options& o) {
    // The source row is found or created here, before the import starts, so even a dry run through
    // this helper leaves a row in sources. Tests of dry runs therefore look at that row's counters
    // and not at its absence.
    stdfs::path s = resolve_path(o.source.value_or(src));
    db::Row source = get_or_create_source(*db, s);
    return import_source_with_db(*db, source, library, o.master.value_or(root), s, o.do_move,
                                 o.dry_run, o.on_progress, o.cancel, o.on_source_file,
                                 o.skip_deleted, o.workers);
  }

  // Ids grow with insertion, so this is also the order in which items were filed.
  std::vector<db::Row> rows() { return db->fetchall("SELECT * FROM media ORDER BY id"); }
  // Looks up the name the file had in its source, which stays the same when the copy gets a
  // suffix. With several rows of one name the lowest id wins; with none the result is empty, so a
  // test that dereferences it relies on the row being there.
  std::optional<db::Row> row_named(const std::string& filename) {
    return db->fetchone("SELECT * FROM media WHERE filename = ? ORDER BY id LIMIT 1", {filename});
  }
  // Files of the library's media folders (hidden names included).
  std::vector<std::string> library_files() {
    // The result is grouped in the order of this list, Photos before Videos before Originals, and
    // expected lists must follow it. Thumbnails and the zip staging folder lie outside these three
    // and do not show up.
    std::vector<std::string> out;
    for (const char* top : {"Photos", "Videos", "Originals"})
      for (const auto& f : orvane::testing::tree_files(root / top))
        out.push_back(std::string(top) + "/" + f);
    return out;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the database
  // must be closed before its folder is deleted.
  TempDir dir{"orvane-ingest"};
  stdfs::path master, root, src;
  std::unique_ptr<db::Database> db;
  db::Row library;
};

// The same date and variant give the same bytes, which is how tests make twins; another variant on
// the same date gives a different file that goes to the same year folder.
std::string jpeg_on(int y, int m, int d, int variant = 0) {
  return orvane::testing::dated_jpeg(y, m, d, variant);
}

// Dereferences the first row without a check, so the query must return one. An aggregate does so
// on an empty table too, but MIN or MAX is then NULL, which is why one caller wraps it in
// COALESCE.
int64_t count(db::Database& db, const std::string& sql, const db::Params& p = {}) {
  return db.fetchone(sql, p)->values()[0].as_int();
}

// Drops the calling thread's rights to bypass file permissions (held by root) while alive.
class WithoutFileAccessOverride {
 public:
  // Only the effective set is reduced. The permitted set keeps both rights, and that is what lets
  // the destructor raise them again without being root in any other way. Threads started while
  // this object lives inherit the reduced set, so the workers of an import run inside the scope
  // are bound by it as well.
  WithoutFileAccessOverride() {
    // If the current rights cannot be read, nothing is changed and dropped_ stays false, so the
    // destructor will not write back an empty set.
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    // The two rights are numbers 1 and 2, so the mask clears bits 1 and 2 (value 6) of the first
    // word. The second word holds rights from 32 upwards and stays as it was.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &hdr_, reduced) == 0;
  }
  ~WithoutFileAccessOverride() {
    // Restores exactly what was read at the start, and only if the reduction took effect.
    if (dropped_) ::syscall(SYS_capset, &hdr_, saved_);
  }

 private:
  // The zero is the process id field and means the calling thread. Version 3 of the header goes
  // with two data structs, which is why the arrays have two elements.
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

}  // namespace

// ---- Sources and libraries ----------------------------------------------------------------------

TEST_F(IngestTest, SourceRowIsFoundByResolvedPathAndUpdatesModeAndLabel) {
  // One folder is looked up repeatedly with different arguments, and each call builds on the row
  // the one before left.
  db::Row a = get_or_create_source(*db, src, "local", std::string("Phone"), "one_time");
  EXPECT_EQ(a["root_path"].as_text(), resolve_path(src).string());
  EXPECT_EQ(a["name"].as_text(), "Phone");
  EXPECT_EQ(a["label"].as_text(), "Phone");
  EXPECT_EQ(a["source_type"].as_text(), "local");
  EXPECT_FALSE(a["created_at"].is_null());

  // The same folder written another way is the same source; an empty label changes nothing.
  db::Row b =
      get_or_create_source(*db, src / "." / ".." / "source", "local", std::string(""), "watch");
  EXPECT_EQ(b["id"].as_int(), a["id"].as_int());
  EXPECT_EQ(b["mode"].as_text(), "watch");
  EXPECT_EQ(b["label"].as_text(), "Phone");
  // Leaving the mode out does not keep the stored one: the default argument sets it back from
  // watch to one_time, while the new label replaces the old.
  db::Row c = get_or_create_source(*db, src, "local", std::string("Old phone"));
  EXPECT_EQ(c["label"].as_text(), "Old phone");
  EXPECT_EQ(c["mode"].as_text(), "one_time");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sources"), 1);

  // Without a label the name is the path.
  db::Row d = get_or_create_source(*db, dir / "other");
  // The folder was never created, so a source row does not need its path to exist on disk.
  EXPECT_EQ(d["name"].as_text(), resolve_path(dir / "other").string());
  EXPECT_NE(d["id"].as_int(), a["id"].as_int());
}

// Goes through the choices in order: the library marked as default, one named by its slug, the
// lowest id when none is marked, a changed default, and no library left. Each step changes the
// table for the next, so the steps cannot be reordered.
TEST_F(IngestTest, LibraryResolution) {
  EXPECT_EQ(resolve_library(*db)["slug"].as_text(), "personal");
  EXPECT_EQ(resolve_library(*db, std::string("family"))["slug"].as_text(), "family");
  try {
    resolve_library(*db, std::string("nope"));
    // Reached only if nothing was thrown. Without it a call that wrongly succeeds would pass
    // unnoticed, since the checks sit in the catch block.
    FAIL();
  } catch (const LibraryError& e) {
    EXPECT_STREQ(e.what(), "Library not found: nope");
  }
  // No default: the lowest id.
  db->execute("UPDATE libraries SET is_default = 0");
  EXPECT_EQ(resolve_library(*db)["id"].as_int(), count(*db, "SELECT MIN(id) FROM libraries"));
  db->execute("UPDATE libraries SET is_default = 1 WHERE slug = 'family'");
  EXPECT_EQ(resolve_library(*db)["slug"].as_text(), "family");
  db->execute("DELETE FROM libraries");
  try {
    resolve_library(*db);
    FAIL();
  } catch (const LibraryError& e) {
    EXPECT_NE(std::string(e.what()).find("No libraries are configured"), std::string::npos);
  }
}

// The extension decides, whatever its case. An unknown extension and a name without one both give
// no type at all, not a generic one.
TEST(IngestHelpers, MimeTypes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.JPG", "image/jpeg"},  {"b.jpeg", "image/jpeg"},     {"c.png", "image/png"},
      {"d.heic", "image/heic"}, {"e.mov", "video/quicktime"}, {"f.mp4", "video/mp4"},
      {"g.tif", "image/tiff"},  {"h.avi", "video/x-msvideo"}, {"i.xyz", std::nullopt},
      {"noext", std::nullopt}};
  for (const auto& [name, want] : cases) EXPECT_EQ(guess_mime_type(name), want) << name;
}

TEST(IngestHelpers, MemberNamesStayInsideTheStagingFolder) {
  // Backslashes count as separators, and a drive letter, a leading slash, empty parts, single dots
  // and double dots are dropped. Double dots are not resolved: the fourth case keeps its leading a
  // and gives a/b/c.jpg, where resolving would climb out of the folder. When no part is left, the
  // name becomes file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../evil.jpg", "evil.jpg"},
      {"C:/x/y.jpg", "x/y.jpg"},
      {"/etc/abs.jpg", "etc/abs.jpg"},
      {"a\\..\\..\\b\\c.jpg", "a/b/c.jpg"},
      {"./d//e/./f.jpg", "d/e/f.jpg"},
      {"D:\\photos\\g.jpg", "photos/g.jpg"},
      {"..", "file"},
      {"/", "file"},
  };
  for (const auto& [name, want] : cases) {
    stdfs::path got = safe_member_path(name);
    EXPECT_EQ(got.generic_string(), want) << name;
    // Checked apart from the containment below because joining an absolute path with / throws away
    // the left side, so such a name would replace the staging folder entirely.
    EXPECT_FALSE(got.is_absolute()) << name;
    EXPECT_TRUE(path_is_within(stdfs::path("/staging") / got, "/staging")) << name;
  }
}

// The name alone does not decide: a folder called folder.zip and a path that does not exist both
// give false. The extension may be in capitals.
TEST(IngestHelpers, IsZipNeedsAnExistingFile) {
  TempDir d{"orvane-iszip"};
  orvane::testing::write_zip(d / "a.ZIP", {{"x.jpg", "x"}});
  stdfs::create_directories(d / "folder.zip");
  EXPECT_TRUE(is_zip(d / "a.ZIP"));
  EXPECT_FALSE(is_zip(d / "folder.zip"));
  EXPECT_FALSE(is_zip(d / "missing.zip"));
  orvane::testing::write_bytes(d / "a.jpg", "x");
  EXPECT_FALSE(is_zip(d / "a.jpg"));
}

// Of the ten entries three stay, in the order the zip lists them. Left out are the folder entry,
// the resource fork, the empty file, the one in a hidden folder, the one in thumbs, the one named
// like a thumbnail and the text file.
TEST(IngestHelpers, ZipMediaMembersLeaveOutWhatIsNotMedia) {
  TempDir d{"orvane-members"};
  stdfs::path z = d / "set.zip";
  orvane::testing::write_zip(z, {{"DCIM/", "", std::nullopt, true},
                                 {"DCIM/IMG_1.jpg", "a"},
                                 {"Win\\IMG_2.JPG", "b"},
                                 {"__MACOSX/DCIM/._IMG_1.jpg", "c"},
                                 {"empty.jpg", ""},
                                 {".hidden/IMG_3.jpg", "d"},
                                 {"thumbs/IMG_4.jpg", "e"},
                                 {"0123456789abcdef0123456789abcdef.s.jpg", "f"},
                                 {"notes.txt", "g"},
                                 {"clip.mp4", "h"}});
  auto members = zip_media_members(z);
  std::vector<std::string> names;
  // Name and path are compared separately: the name stays as the zip stores it, backslash
  // included, while the path has forward slashes.
  for (const auto& m : members)
    names.push_back(m.name + "|" + m.path + "|" + std::to_string(m.size));
  EXPECT_EQ(names,
            (std::vector<std::string>{"DCIM/IMG_1.jpg|DCIM/IMG_1.jpg|1",
                                      "Win\\IMG_2.JPG|Win/IMG_2.JPG|1", "clip.mp4|clip.mp4|1"}));
  orvane::testing::write_bytes(d / "bad.zip", "this is not a zip");
  // A file that is no zip throws instead of giving an empty list, so a caller can tell a damaged
  // zip from one without media.
  EXPECT_THROW(zip_media_members(d / "bad.zip"), ZipError);
}

// ---- A whole import -----------------------------------------------------------------------------

TEST_F(IngestTest, ImportsEveryMediaFileIntoItsYearFolderWithItsMetadata) {
  // The values are chosen so that each needs some work: the make has spaces to trim, 28/10 becomes
  // 2.8, and the coordinates are degrees, minutes and seconds. 60 degrees 10 minutes is 60 + 10/60
  // = 60.1666667, and 24 degrees 56 minutes is 24 + 56/60 = 24.9333333.
  put("DCIM/IMG_0001.jpg",
      orvane::testing::jpeg_with_exif({{"Exif.Photo.DateTimeOriginal", "2019:05:12 14:30:22"},
                                       {"Exif.Image.Make", "  Canon "},
                                       {"Exif.Image.Model", "EOS"},
                                       {"Exif.Image.Orientation", "6"},
                                       {"Exif.Photo.FNumber", "28/10"},
                                       {"Exif.Photo.ISOSpeedRatings", "200"},
                                       {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                                       {"Exif.GPSInfo.GPSLatitude", "60/1 10/1 0/1"},
                                       {"Exif.GPSInfo.GPSLongitudeRef", "E"},
                                       {"Exif.GPSInfo.GPSLongitude", "24/1 56/1 0/1"}},
                                      40, 30));
  put("Trip/2021/beach.jpg", jpeg_on(2021, 7, 1));
  put("notes.txt", "not media");
  // These four are real photos, each with its own variant, so only where they lie or how they are
  // named can keep them out: a hidden folder, a hidden file, a thumbs folder and a thumbnail's
  // name. None of them counts in the total, and neither does the text file.
  put(".cache/hidden.jpg", jpeg_on(2018, 1, 1, 1));
  put("DCIM/.trashed-IMG.jpg", jpeg_on(2018, 1, 1, 2));
  put("thumbs/t.jpg", jpeg_on(2018, 1, 1, 3));
  put("0123456789abcdef0123456789abcdef.m.jpg", jpeg_on(2018, 1, 1, 4));
  auto before = orvane::testing::tree_fingerprints(src);

  std::vector<std::string> seen_progress;
  std::vector<std::string> hooked;
  Options o;
  o.on_progress = [&](int64_t processed, int64_t total, const std::string& current,
                      const ImportCounters& c) {
    seen_progress.push_back(std::to_string(processed) + "/" + std::to_string(total) + " " +
                            current + " " + std::to_string(c.imported));
  };
  o.on_source_file = [&](const stdfs::path& p, int64_t size, const std::string& hash) {
    EXPECT_EQ(hash, orvane::testing::file_md5(p));
    EXPECT_EQ(size, static_cast<int64_t>(stdfs::file_size(p)));
    // Relative to the resolved source, because that is the path the import walks. A temporary
    // folder reached through a link would otherwise give a path full of double dots.
    hooked.push_back(p.lexically_relative(resolve_path(src)).generic_string());
  };
  ImportResult r = run(o);

  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.imported, 2);
  EXPECT_EQ(r.skipped_dup + r.skipped_deleted + r.errors, 0);
  // Has to stop the test on failure, as source_id is dereferenced further down.
  ASSERT_TRUE(r.source_id);
  // The count at the end of each entry shows that progress is reported after an item is finished:
  // the first call already has one import.
  EXPECT_EQ(seen_progress, (std::vector<std::string>{"1/2 IMG_0001.jpg 1", "2/2 beach.jpg 2"}));
  EXPECT_EQ(hooked, (std::vector<std::string>{"DCIM/IMG_0001.jpg", "Trip/2021/beach.jpg"}));
  // The source is untouched.
  EXPECT_EQ(orvane::testing::tree_fingerprints(src), before);
  EXPECT_EQ(library_files(),
            (std::vector<std::string>{"Photos/2019/IMG_0001.jpg", "Photos/2021/beach.jpg"}));

  auto row = *row_named("IMG_0001.jpg");
  stdfs::path original = resolve_path(src / "DCIM/IMG_0001.jpg");
  EXPECT_EQ(row["hash"].as_text(), orvane::testing::file_md5(original));
  EXPECT_EQ(orvane::testing::file_md5(root / "Photos/2019/IMG_0001.jpg"), row["hash"].as_text());
  EXPECT_EQ(row["path"].as_text(), "Photos/2019/IMG_0001.jpg");
  EXPECT_EQ(row["rel_path"].as_text(), "Photos/2019/IMG_0001.jpg");
  EXPECT_EQ(row["source_type"].as_text(), "local");
  EXPECT_TRUE(row["retrieval_link"].is_null());
  EXPECT_EQ(row["media_type"].as_text(), "photo");
  EXPECT_EQ(row["mime_type"].as_text(), "image/jpeg");
  EXPECT_EQ(row["format"].as_text(), "jpg");
  EXPECT_EQ(row["file_size"].as_int(), static_cast<int64_t>(stdfs::file_size(original)));
  // Width and height are those of the stored pixels. Orientation 6 means the picture is shown
  // turned by a quarter, yet the sides are not swapped here.
  EXPECT_EQ(row["width"].as_int(), 40);
  EXPECT_EQ(row["height"].as_int(), 30);
  EXPECT_EQ(row["orientation"].as_int(), 6);
  // A number sign and six hex digits make seven characters. The exact colour depends on the
  // picture and its encoding, so only the form is checked.
  EXPECT_EQ(row["dominant_color"].as_text().size(), 7u);
  EXPECT_EQ(row["taken_at"].as_text(), "2019-05-12T14:30:22");
  EXPECT_EQ(row["year"].as_int(), 2019);
  EXPECT_EQ(row["date_source"].as_text(), "exif");
  EXPECT_EQ(row["date_confidence"].as_text(), "certain");
  EXPECT_EQ(row["date_reason"].as_text(), "EXIF DateTimeOriginal");
  EXPECT_TRUE(row["date_conflicts"].is_null());
  EXPECT_EQ(row["date_precision"].as_text(), "day");
  EXPECT_EQ(row["camera_make"].as_text(), "Canon");
  EXPECT_EQ(row["camera_model"].as_text(), "EOS");
  EXPECT_DOUBLE_EQ(row["aperture"].as_double(), 2.8);
  EXPECT_EQ(row["iso"].as_int(), 200);
  EXPECT_NEAR(row["latitude"].as_double(), 60.1666667, 1e-6);
  EXPECT_NEAR(row["longitude"].as_double(), 24.9333333, 1e-6);
  // Only the folder directly around the file is kept, not the path below the source. For
  // Trip/2021/beach.jpg that is 2021, as checked further down.
  EXPECT_EQ(row["source_folder"].as_text(), "DCIM");
  EXPECT_EQ(row["origin_source_id"].as_int(), *r.source_id);
  EXPECT_EQ(row["origin_path"].as_text(), original.string());
  EXPECT_EQ(row["library_id"].as_int(), library["id"].as_int());
  EXPECT_EQ(row["reviewed"].as_int(), 0);
  EXPECT_EQ(row["rotation"].as_int(), 0);
  EXPECT_TRUE(row["event_name"].is_null());
  EXPECT_TRUE(row["deleted_at"].is_null());
  EXPECT_EQ(row["has_thumb_s"].as_int(), 1);
  EXPECT_TRUE(stdfs::is_regular_file(
      indexer::get_thumbnail_path(root / ".thumbs", row["hash"].as_text(), "s")));

  // Times: the index holds the source's, and the copy carries them too.
  struct stat st {};
  ASSERT_EQ(::stat(original.c_str(), &st), 0);
  struct stat cst {};
  ASSERT_EQ(::stat((root / "Photos/2019/IMG_0001.jpg").c_str(), &cst), 0);
  EXPECT_EQ(cst.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(cst.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  // The column holds seconds with a fraction. A double near 1.7 billion has steps of about 2.4e-7,
  // so the nanoseconds cannot come back exactly and a tolerance is needed.
  EXPECT_NEAR(row["file_mtime"].as_double(),
              static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9, 1e-5);
  // Compared with the source only. The change time of a file cannot be set by a program, so the
  // copy has its own and the source's survives just in the row.
  EXPECT_NEAR(row["file_ctime"].as_double(),
              static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9, 1e-5);

  EXPECT_EQ((*row_named("beach.jpg"))["source_folder"].as_text(), "2021");

  auto source = db->fetchone("SELECT * FROM sources WHERE id = ?", {*r.source_id});
  EXPECT_EQ((*source)["total_files"].as_int(), 2);
  EXPECT_FALSE((*source)["last_scan_at"].is_null());

  // Everything is committed: a second connection sees it.
  db::Database other(master / ".orvane" / "orvane.db");
  other.connect();
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM media"), 2);
  other.close();

  // The same folder again: nothing new, every file a duplicate, the counter stays.
  ImportResult again = run();
  EXPECT_EQ(again.imported, 0);
  EXPECT_EQ(again.skipped_dup, 2);
  EXPECT_EQ(again.total, 2);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(library_files().size(), 2u);
  EXPECT_EQ(count(*db, "SELECT total_files FROM sources WHERE id = ?", {*r.source_id}), 2);
}

// The twins are recognised through the row of the first one, which shows in the difference between
// the preview and the real run.
TEST_F(IngestTest, IdenticalFilesInOneSourceAreImportedOnce) {
  std::string bytes = jpeg_on(2020, 2, 2);
  put("a/IMG_1.jpg", bytes);
  put("b/copy.jpg", bytes);

  Options dry;
  dry.dry_run = true;
  ImportResult preview = run(dry);
  // A preview writes no row for the first twin, so the second finds nothing to match and both
  // count as imported.
  EXPECT_EQ(preview.imported, 2);
  EXPECT_EQ(preview.skipped_dup, 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(library_files().empty());
  EXPECT_EQ(count(*db, "SELECT COALESCE(MAX(total_files), 0) FROM sources"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sources WHERE last_scan_at IS NOT NULL"), 0);

  ImportResult r = run();
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.skipped_dup, 1);
  ASSERT_EQ(rows().size(), 1u);
  // The twin in folder a comes first in the walk, so its name is the one that is kept.
  EXPECT_EQ(rows()[0]["filename"].as_text(), "IMG_1.jpg");
}

// Sets up both forms a deletion can take: a media row with a deletion time and a file in the
// trash, and a bare hash in deleted_hashes after the trash was emptied. Both must be skipped by
// default, and both must give way when skip_deleted is off.
TEST_F(IngestTest, DeletedBeforeIsSkippedOrBroughtBack) {
  std::string trashed_bytes = jpeg_on(2015, 3, 3, 1), emptied_bytes = jpeg_on(2015, 3, 3, 2);
  put("trashed.jpg", trashed_bytes);
  put("emptied.jpg", emptied_bytes);
  stdfs::path trash_file = master / ".orvane/trash/20240101-1-trashed.jpg";
  orvane::testing::write_bytes(trash_file, trashed_bytes);
  db->execute(
      "INSERT INTO media (hash, filename, rel_path, library_id, media_type, deleted_at, "
      "trashed_path) "
      "VALUES (?, 'trashed.jpg', 'Photos/2015/trashed.jpg', ?, 'photo', datetime('now'), ?)",
      {md5_hex(trashed_bytes), library["id"], trash_file.string()});
  db->execute(
      "INSERT INTO deleted_hashes (hash, filename, deleted_at) VALUES (?, 'emptied.jpg', "
      "datetime('now'))",
      {md5_hex(emptied_bytes)});

  ImportResult r = run();
  EXPECT_EQ(r.skipped_deleted, 2);
  EXPECT_EQ(r.imported, 0);
  EXPECT_TRUE(stdfs::exists(trash_file));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM deleted_hashes"), 1);

  Options back;
  back.skip_deleted = false;
  ImportResult r2 = run(back);
  EXPECT_EQ(r2.imported, 2);
  EXPECT_EQ(r2.skipped_deleted, 0);
  EXPECT_FALSE(stdfs::exists(trash_file));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM deleted_hashes"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL"), 2);
  // Together with the count before it, this shows that the old row is gone: two rows in all and
  // both of them live. Had the trashed row stayed beside the new one, there would be three.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM media"), 2);
  EXPECT_TRUE(stdfs::exists(root / "Photos/2015/trashed.jpg"));
}

// The reason on the row makes the difference. A row with a deletion time but the reason missing
// was not deleted by the user, so it does not hold the file back even while skip_deleted is on.
TEST_F(IngestTest, SetAsideItemsAreReplacedByTheCopyFoundNow) {
  std::string bytes = jpeg_on(2012, 6, 6);
  put("IMG.jpg", bytes);
  db->execute(
      "INSERT INTO media (hash, filename, rel_path, library_id, media_type, deleted_at, "
      "deleted_reason) "
      "VALUES (?, 'IMG.jpg', 'Photos/2012/IMG.jpg', ?, 'photo', datetime('now'), 'missing')",
      {md5_hex(bytes), library["id"]});
  ImportResult r = run();  // skip_deleted stays true
  EXPECT_EQ(r.imported, 1);
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0]["deleted_at"].is_null());
  EXPECT_TRUE(all[0]["deleted_reason"].is_null());
  EXPECT_EQ(orvane::testing::file_md5(root / all[0]["rel_path"].as_text()), md5_hex(bytes));
}

// The set-aside item gives way only once the new copy and its row are in place: a placement that
// fails (its year folder cannot be made) leaves the old row and its file in the trash as they
// were, and the next run replaces them.
TEST_F(IngestTest, FailedReplacementOfASetAsideItemKeepsTheOldCopyAndRow) {
  // Unlike the test before, the old row has a file in the trash, so a replacement that cleared it
  // away too early would destroy a copy.
  std::string bytes = jpeg_on(2012, 6, 6);
  put("IMG.jpg", bytes);
  stdfs::path trashed = master / ".orvane" / "trash" / "kept-IMG.jpg";
  orvane::testing::write_bytes(trashed, bytes);
  db->execute(
      "INSERT INTO media (hash, filename, rel_path, library_id, media_type, deleted_at, "
      "deleted_reason, trashed_path) VALUES (?, 'IMG.jpg', 'Photos/2012/IMG.jpg', ?, 'photo', "
      "datetime('now'), 'unreadable', ?)",
      {md5_hex(bytes), library["id"], trashed.string()});
  struct Case {
    bool do_move;
    int workers;
  };
  // Copying on one thread, copying with workers and moving must each leave the old state as it
  // was. The rounds share one archive, so every round also starts from what the failed one before
  // left behind.
  for (Case c : {Case{false, 1}, Case{false, 3}, Case{true, 1}}) {
    SCOPED_TRACE(std::string(c.do_move ? "move" : "copy") + " with " + std::to_string(c.workers));
    // A file where the year folder must go.
    orvane::testing::write_bytes(root / "Photos" / "2012", "in the way");
    Options o;
    o.do_move = c.do_move;
    o.workers = c.workers;
    ImportResult r = run(o);
    EXPECT_EQ(r.imported, 0);
    EXPECT_EQ(r.errors, 1);
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["deleted_reason"].as_text(), "unreadable");
    EXPECT_EQ(orvane::testing::file_md5(trashed), md5_hex(bytes));
    // Matters above all in the move round: a file that could not be placed must still be in its
    // source.
    EXPECT_TRUE(stdfs::exists(src / "IMG.jpg"));
    // Clears the way for the next round and, after the last one, for the run that has to succeed.
    stdfs::remove(root / "Photos" / "2012");
  }
  ImportResult r = run();
  EXPECT_EQ(r.imported, 1);
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0]["deleted_at"].is_null());
  EXPECT_EQ(orvane::testing::file_md5(root / all[0]["rel_path"].as_text()), md5_hex(bytes));
  EXPECT_FALSE(stdfs::exists(trashed));
}

// A photo without a date is no error. It was written a moment ago and so has a modification time,
// yet the date stays unknown: the file time is not taken for the day the photo was made.
TEST_F(IngestTest, UndatedPhotoGoesToYearZero) {
  put("scan.png", orvane::testing::make_image(".png", 20, 10));
  ImportResult r = run();
  EXPECT_EQ(r.imported, 1);
  auto row = *row_named("scan.png");
  EXPECT_EQ(row["rel_path"].as_text(), "Photos/0/scan.png");
  EXPECT_EQ(row["date_source"].as_text(), "unknown");
  EXPECT_EQ(row["date_confidence"].as_text(), "unknown");
  EXPECT_TRUE(row["taken_at"].is_null());
  EXPECT_EQ(row["mime_type"].as_text(), "image/png");
  EXPECT_EQ(row["width"].as_int(), 20);
}

// The folder follows from whether the file can be shown as it is, not from its media type: a photo
// and a video both end up in Originals, each under its own year.
TEST_F(IngestTest, FilesABrowserCannotShowGoToOriginals) {
  std::string tif =
      orvane::testing::with_exif(orvane::testing::make_image(".tif", 24, 16),
                                 {{"Exif.Photo.DateTimeOriginal", "2004:08:09 10:11:12"}});
  put("scan.tif", tif);
  // A video in a browser container whose codec a browser cannot play.
  orvane::testing::VideoShape video;
  video.width = 64;
  video.height = 48;
  video.seconds = 1.5;
  video.creation_time = "2016-03-04T05:06:07Z";
  orvane::testing::make_video(src / "clip.mp4", video);
  ImportResult r = run();
  EXPECT_EQ(r.imported, 2);
  EXPECT_EQ((*row_named("scan.tif"))["rel_path"].as_text(), "Originals/2004/scan.tif");
  auto clip = *row_named("clip.mp4");
  EXPECT_EQ(clip["rel_path"].as_text(), "Originals/2016/clip.mp4");
  EXPECT_EQ(clip["media_type"].as_text(), "video");
  EXPECT_EQ(clip["date_source"].as_text(), "video");
  // The time in the container ends in Z, and the row keeps the same digits without the zone.
  EXPECT_EQ(clip["taken_at"].as_text(), "2016-03-04T05:06:07");
  EXPECT_EQ(clip["width"].as_int(), 64);
  EXPECT_EQ(clip["height"].as_int(), 48);
  EXPECT_EQ(clip["dominant_color"].as_text(), "#808080");
  EXPECT_TRUE(clip["orientation"].is_null());
  EXPECT_TRUE(clip["camera_make"].is_null());
  EXPECT_EQ(clip["has_thumb_s"].as_int(), 1);
}

// The counterpart of the clip above: the same container, but a codec browsers play. The pixel
// format is given because the test pattern is RGB, from which x264 would otherwise make a 4:4:4
// stream that many browsers refuse. The creation time leads to the folder 2018.
TEST_F(IngestTest, BrowserVideoGoesToVideos) {
  auto ffmpeg = orvane::testing::ffmpeg_path();
  ASSERT_TRUE(ffmpeg);
  auto made = run_process(
      {ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
       "-metadata", "creation_time=2018-09-10T11:12:13Z", (src / "phone.mp4").string()},
      std::chrono::seconds(60));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ImportResult r = run();
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ((*row_named("phone.mp4"))["rel_path"].as_text(), "Videos/2018/phone.mp4");
}

TEST_F(IngestTest, LargeVideoIsFingerprintedAndCopiedInBlocks) {
  // Past the size from which videos are no longer held in memory; sparse, so it costs little disk.
  const uint64_t size = static_cast<uint64_t>(STREAM_THRESHOLD) + 3 * 1024 * 1024 + 17;
  // The 17 odd bytes in the size leave a last block that is not full. The word tail! takes up the
  // final five bytes, so a copy or a fingerprint that dropped the end of the file would not match.
  stdfs::path video = src / "long.mov";
  orvane::testing::write_sparse(
      video, size,
      {{0, orvane::testing::fast_start_mp4(1500000000, 640, 360)}, {size - 5, "tail!"}});
  // Lies in 2014, while the time inside the video is in 2017. The date checked below can thus only
  // come from the video, and the comparison of write times shows that the copy received the
  // source's.
  orvane::testing::set_mtime(video, 1400000000);
  std::string hash = orvane::testing::file_md5(video);
  ImportResult r = run();
  EXPECT_EQ(r.imported, 1);
  auto row = *row_named("long.mov");
  EXPECT_EQ(row["hash"].as_text(), hash);
  EXPECT_EQ(row["file_size"].as_int(), static_cast<int64_t>(size));
  EXPECT_EQ(row["taken_at"].as_text(), "2017-07-14T02:40:00");
  EXPECT_EQ(row["width"].as_int(), 640);
  stdfs::path copy = root / row["rel_path"].as_text();
  EXPECT_EQ(orvane::testing::file_md5(copy), hash);
  EXPECT_EQ(stdfs::last_write_time(copy), stdfs::last_write_time(video));
  EXPECT_EQ(orvane::testing::file_md5(video), hash);
}

// The suffix goes before the extension and only onto the file in the archive; the filename column
// keeps IMG.jpg. The file that held the name first must keep its content.
TEST_F(IngestTest, NameCollisionGetsSuffixAndKeepsTheSourceName) {
  orvane::testing::write_bytes(root / "Photos/2019/IMG.jpg", "someone else's photo");
  put("IMG.jpg", jpeg_on(2019, 1, 1));
  ImportResult r = run();
  EXPECT_EQ(r.imported, 1);
  auto row = *row_named("IMG.jpg");
  EXPECT_EQ(row["rel_path"].as_text(), "Photos/2019/IMG_1.jpg");
  EXPECT_EQ(orvane::testing::file_md5(root / "Photos/2019/IMG.jpg"),
            md5_hex("someone else's photo"));
}

TEST_F(IngestTest, CompleteCopyWithoutRowIsTakenOver) {
  std::string bytes = jpeg_on(2019, 1, 1);
  put("IMG.jpg", bytes);
  // A different file of the same size holds the first name, the copy a killed run left holds the
  // second.
  std::string other = bytes;
  // Changes one byte and keeps the length, so comparing sizes alone would take the wrong file for
  // the copy. The last two bytes of a JPEG are its end marker, so this one lies just before it.
  other[other.size() - 3] ^= 0x55;
  orvane::testing::write_bytes(root / "Photos/2019/IMG.jpg", other);
  orvane::testing::write_bytes(root / "Photos/2019/IMG_1.jpg", bytes);
  ImportResult r = run();
  EXPECT_EQ(r.imported, 1);
  // The search passes the name held by the different file and stops at IMG_1.jpg because its
  // content matches. The list below shows that no IMG_2.jpg was written.
  EXPECT_EQ((*row_named("IMG.jpg"))["rel_path"].as_text(), "Photos/2019/IMG_1.jpg");
  EXPECT_EQ(library_files(),
            (std::vector<std::string>{"Photos/2019/IMG.jpg", "Photos/2019/IMG_1.jpg"}));

  // A copy that a row already claims is never taken over.
  put("IMG2.jpg", jpeg_on(2019, 1, 1, 7));
  std::string hash2 = orvane::testing::file_md5(src / "IMG2.jpg");
  orvane::testing::write_bytes(root / "Photos/2019/IMG2.jpg",
                               orvane::testing::dated_jpeg(2019, 1, 1, 7));
  // The hash must differ from that of the file itself. With the true hash the import would see a
  // duplicate and never come to choose a name.
  db->execute(
      "INSERT INTO media (hash, filename, rel_path, library_id, media_type) VALUES "
      "('ffffffffffffffffffffffffffffffff', 'IMG2.jpg', 'Photos/2019/IMG2.jpg', ?, 'photo')",
      {library["id"]});
  ImportResult r2 = run();
  EXPECT_EQ(r2.imported, 1);
  // Both rows have the filename IMG2.jpg and row_named gives the lower id, so this only shows that
  // the older row still has its path. The new row is counted by its path and hash below.
  EXPECT_EQ((*row_named("IMG2.jpg"))["rel_path"].as_text(),
            "Photos/2019/IMG2.jpg");  // the older row
  EXPECT_EQ(
      count(*db,
            "SELECT COUNT(*) FROM media WHERE rel_path = 'Photos/2019/IMG2_1.jpg' AND hash = ?",
            {hash2}),
      1);
}

// The library still places files under its own root while the bound points to another folder, so
// every destination is refused. Both files count as errors, which shows that the first refusal
// does not end the run.
TEST_F(IngestTest, DestinationOutsideTheBoundIsAnError) {
  put("a.jpg", jpeg_on(2019, 1, 1));
  put("b.jpg", jpeg_on(2019, 1, 2));
  Options o;
  o.master = dir / "elsewhere";
  ImportResult r = run(o);
  EXPECT_EQ(r.errors, 2);
  EXPECT_EQ(r.imported, 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(library_files().empty());
}

// Covers three ways a moved file can go: a.jpg is moved in, b.jpg finds a full copy already in the
// archive and takes it over, and dup.jpg matches the row of a.jpg. In the second case the source
// file must go although nothing had to be moved.
TEST_F(IngestTest, MoveModeEmptiesTheSourceOnlyOfImportedFiles) {
  std::string a = jpeg_on(2011, 1, 1), b = jpeg_on(2011, 1, 2);
  put("a.jpg", a);
  put("b.jpg", b);
  orvane::testing::write_bytes(root / "Photos/2011/b.jpg",
                               b);  // already there, but unknown to the index
  put("dup.jpg", a);
  Options o;
  o.do_move = true;
  ImportResult r = run(o);
  EXPECT_EQ(r.imported, 2);
  EXPECT_EQ(r.skipped_dup, 1);
  EXPECT_FALSE(stdfs::exists(src / "a.jpg"));
  EXPECT_FALSE(stdfs::exists(src / "b.jpg"));
  EXPECT_TRUE(stdfs::exists(src / "dup.jpg"));  // duplicates stay where they are
  EXPECT_EQ(orvane::testing::file_md5(root / "Photos/2011/a.jpg"), md5_hex(a));
  EXPECT_EQ(orvane::testing::file_md5(root / "Photos/2011/b.jpg"), md5_hex(b));
  EXPECT_EQ(library_files(), (std::vector<std::string>{"Photos/2011/a.jpg", "Photos/2011/b.jpg"}));
}

// A file written to after it was read (a phone still saving it, an editor) is not moved: the
// archive would hold it under the fingerprint of what it was, its only copy.
TEST_F(IngestTest, MoveModeLeavesAFileChangedAfterItWasRead) {
  std::string a = jpeg_on(2012, 1, 1), b = jpeg_on(2012, 1, 2);
  put("a.jpg", a);
  auto changing = put("b.jpg", b);
  Options o;
  o.do_move = true;
  // The callback comes after the file was read and its hash computed, but before it is moved, so
  // appending here hits exactly the gap the test is about.
  o.on_source_file = [&](const stdfs::path& file, int64_t, const std::string&) {
    if (file.filename() == "b.jpg") {
      std::ofstream out(file, std::ios::binary | std::ios::app);
      out << "saved once more";
    }
  };
  ImportResult r = run(o);
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.errors, 1);
  EXPECT_FALSE(stdfs::exists(src / "a.jpg"));
  // The file keeps its place and the added bytes, and the list below shows that nothing of it
  // reached the archive.
  EXPECT_EQ(read_file(changing), b + "saved once more");
  EXPECT_EQ(library_files(), std::vector<std::string>{"Photos/2012/a.jpg"});
  EXPECT_FALSE(row_named("b.jpg"));
  // Imported again, it is filed with what it holds now.
  r = run(Options{.do_move = true});
  // Runs without the callback, which would otherwise append again and make this attempt fail too.
  // The file is read afresh, so the hash covers the added text.
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(row_named("b.jpg")->get("hash").as_text(), md5_hex(b + "saved once more"));
}

// A move-mode import killed after a file was moved in and before its row was written: the next
// import finds it through the note made before the move, puts it back and files it.
TEST_F(IngestTest, AFileMovedInByAKilledImportIsFiledByTheNextOne) {
  std::string b = jpeg_on(2012, 3, 4), c = jpeg_on(2012, 3, 5);
  settle_interrupted_moves(*db);
  // The state the kill left: the files in the archive, no rows, the source folder without them.
  auto stranded = root / "Photos/2012/b.jpg";
  orvane::testing::write_bytes(stranded, b);
  // Writes the note a move leaves before it starts: where the file goes, where it came from, and
  // the hash that identifies it.
  auto note = [&](const stdfs::path& dest, const stdfs::path& origin, const std::string& bytes) {
    db->execute("INSERT INTO import_moves (dest, origin, hash) VALUES (?, ?, ?)",
                {path_utf8(dest), path_utf8(origin), md5_hex(bytes)});
  };
  note(stranded, src / "b.jpg", b);
  // One whose card is not in the reader now, and one killed before its move.
  auto away = root / "Photos/2012/c.jpg";
  orvane::testing::write_bytes(away, c);
  // The folder of this origin does not exist, so the file cannot be put back. It has to stay in
  // the archive, and its note has to stay with it.
  note(away, dir.path() / "card-taken-out" / "c.jpg", c);
  // Neither end of this move exists, so there is nothing to put back and the note can go.
  note(root / "Photos/2012/never.jpg", src / "never.jpg", "never moved");

  Options o;
  o.do_move = true;
  ImportResult r = run(o);
  // Just b.jpg counts: it goes back to the source first and is then imported like any other file,
  // ending up under the same name as before.
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.errors, 0);
  ASSERT_TRUE(row_named("b.jpg"));
  EXPECT_EQ(row_named("b.jpg")->get("rel_path").as_text(), "Photos/2012/b.jpg");
  EXPECT_EQ(read_file(stranded), b);
  EXPECT_FALSE(stdfs::exists(src / "b.jpg"));
  // The card's file waits for its card; nothing else is noted any more.
  EXPECT_EQ(read_file(away), c);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM import_moves"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM import_moves WHERE dest = ?", {path_utf8(away)}), 1);
  // A move that completes leaves no note behind.
  put("d.jpg", jpeg_on(2012, 3, 6));
  // The one note left is still that of c.jpg. It survives this run as well, while the note for
  // d.jpg is gone once its row is written.
  EXPECT_EQ(run(o).imported, 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM import_moves"), 1);
}

// The photo is dated 2019 and already lies in Photos/2019, so its destination is the file itself.
// A move that took over the copy and then deleted the source would destroy the only one.
TEST_F(IngestTest, MovingFromAFolderInsideTheLibraryKeepsItsFiles) {
  std::string bytes = jpeg_on(2019, 4, 4);
  orvane::testing::write_bytes(root / "Photos/2019/stray.jpg",
                               bytes);  // in its place, unknown to the index
  Options o;
  o.do_move = true;
  o.source = root / "Photos";
  ImportResult r = run(o);
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(orvane::testing::file_md5(root / "Photos/2019/stray.jpg"), md5_hex(bytes));
  EXPECT_EQ((*row_named("stray.jpg"))["rel_path"].as_text(), "Photos/2019/stray.jpg");
  EXPECT_EQ(library_files(), (std::vector<std::string>{"Photos/2019/stray.jpg"}));
}

// Each photo has its own variant, so none is a duplicate and the number of processed items equals
// the number of imports. The names have equal length and so sort by number.
TEST_F(IngestTest, CommitsEveryFiftyImports) {
  for (int i = 0; i < 120; ++i)
    put("p" + std::to_string(1000 + i) + ".jpg", jpeg_on(2010, 1, 1, i));
  // A second connection sees only what has been committed; the one the import writes through would
  // show every row at once.
  db::Database reader(master / ".orvane" / "orvane.db");
  reader.connect();
  std::map<int64_t, int64_t> committed;
  Options o;
  o.on_progress = [&](int64_t processed, int64_t, const std::string&, const ImportCounters&) {
    if (processed == 1 || processed == 49 || processed == 50 || processed == 99 ||
        processed == 100 || processed == 120)
      committed[processed] = count(reader, "SELECT COUNT(*) FROM media");
  };
  ImportResult r = run(o);
  EXPECT_EQ(r.imported, 120);
  // At 50 the rows are already visible, so the commit comes before the progress call. At 120 still
  // only 100 are: the last 20 do not fill a batch and are committed when the run ends, as the
  // count below shows.
  EXPECT_EQ(committed, (std::map<int64_t, int64_t>{
                           {1, 0}, {49, 0}, {50, 50}, {99, 50}, {100, 100}, {120, 100}}));
  EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM media"), 120);
  reader.close();
}

TEST_F(IngestTest, VanishedOrUnreadableFileCountsOneErrorAndTheRunGoesOn) {
  // Files are read a window ahead of their turn, so the two that go away lie past that window when
  // the first item is done: they vanish after the walk listed them and before they are read.
  const int files = 40;
  for (int i = 0; i < files; ++i)
    put("p" + std::to_string(10 + i) + ".jpg", jpeg_on(2001, 1, 1, i));
  // With 40 files the names run from p10 to p49. This is p47, the next one is p48, and p49 stays
  // whole to show that the run went on past both.
  const std::string gone = "p" + std::to_string(10 + files - 3) + ".jpg";
  const std::string broken = "p" + std::to_string(10 + files - 2) + ".jpg";
  for (int workers : {1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    // Guards the setup: the first file to vanish has index 37, so both ways of reading ahead must
    // reach less far than that. If the window were enlarged, the files could already be read when
    // they are removed and no error would come.
    ASSERT_LT(std::max<size_t>(SEQUENTIAL_READ_AHEAD, workers * READ_AHEAD_PER_WORKER),
              static_cast<size_t>(files - 3));
    // The rounds share one archive. Without clearing the rows, every file would be a duplicate in
    // the second round; without clearing the folder, the old copies would be taken over.
    db->execute("DELETE FROM media");
    stdfs::remove_all(root / "Photos");
    std::string gone_bytes = orvane::testing::file_md5(src / gone);
    Options o;
    o.workers = workers;
    o.on_progress = [&](int64_t processed, int64_t, const std::string&, const ImportCounters&) {
      // Acts once, after the first item. On later calls the files are gone or replaced, and
      // creating the link again would throw.
      if (processed != 1) return;
      stdfs::remove(src / gone);
      stdfs::remove(src / broken);
      stdfs::create_symlink(dir / "nowhere.jpg", src / broken);  // there, but it cannot be read
    };
    ImportResult r = run(o);
    EXPECT_EQ(r.total, files);
    EXPECT_EQ(r.imported, files - 2);
    EXPECT_EQ(r.errors, 2);
    EXPECT_TRUE(row_named("p" + std::to_string(10 + files - 1) + ".jpg"));
    EXPECT_FALSE(row_named(gone));
    // Put back for the next round.
    stdfs::remove(src / broken);
    // The variant is the index the file had in the first loop, 37 for p47, so the bytes come out
    // the same. The check at the end of the round confirms it against the hash taken before.
    put(gone, jpeg_on(2001, 1, 1, files - 3));
    put(broken, jpeg_on(2001, 1, 1, files - 2));
    EXPECT_EQ(orvane::testing::file_md5(src / gone), gone_bytes);
  }
}

TEST_F(IngestTest, UnreadableFolderCountsAsAnErrorInsteadOfVanishing) {
  put("ok.jpg", jpeg_on(2003, 1, 1));
  put("locked/inside.jpg", jpeg_on(2003, 1, 2));
  stdfs::permissions(src / "locked", stdfs::perms::none);
  ImportResult r;
  bool enforced = false;
  {
    // An administrator reads any folder; without those rights this thread meets the refusal a user
    // would.
    WithoutFileAccessOverride plain_user;
    // Finds out whether the refusal really happens here, since some file systems and environments
    // ignore permissions. The result decides below whether the test can say anything.
    DIR* d = ::opendir((src / "locked").c_str());
    enforced = d == nullptr;
    if (d) ::closedir(d);
    // Has to run inside this scope: the rights come back when plain_user is destroyed.
    r = run();
  }
  // Done before anything can end the test, the skip included, so that the temporary folder can be
  // deleted afterwards.
  stdfs::permissions(src / "locked", stdfs::perms::owner_all);
  if (!enforced) GTEST_SKIP() << "folder permissions are not enforced here";
  // The locked folder stands as one item and one error, however many files it may hold, because
  // its content cannot be listed.
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.errors, 1);
  EXPECT_TRUE(row_named("ok.jpg"));
}

TEST_F(IngestTest, LeftoversOfAKilledRunAreRemovedAndALiveRunsAreKept) {
  stdfs::path dead_stage = root / ZIP_STAGING / "0123456789abcdef0123456789abcdef";
  orvane::testing::write_bytes(dead_stage / "DCIM/IMG.jpg", "half");
  // The file names the process that owns the staging folder. Linux process ids end at 4194304, so
  // this number can belong to no running process.
  orvane::testing::write_bytes(dead_stage / ".owner", "999999999\n");
  stdfs::path unowned_stage = root / ZIP_STAGING / "fedcba9876543210fedcba9876543210";
  stdfs::create_directories(unowned_stage);
  stdfs::path live_stage = root / ZIP_STAGING / "11111111111111111111111111111111";
  // The parent of the test process is surely alive and is not the process doing the import, so it
  // stands for another run still at work.
  orvane::testing::write_bytes(live_stage / ".owner", std::to_string(::getppid()) + "\n");
  stdfs::path dead_temp =
      root / "Photos/2019" / (std::string(COPY_TEMP_PREFIX) + "999999999-0011223344556677.part");
  // A partial copy carries its owner in its name: the prefix, the process id, a dash, some
  // characters and the ending .part. The same process id test therefore decides here without an
  // extra file.
  stdfs::path live_temp =
      root / "Photos/2019" /
      (std::string(COPY_TEMP_PREFIX) + std::to_string(::getppid()) + "-aa.part");
  orvane::testing::write_bytes(dead_temp, "partial");
  orvane::testing::write_bytes(live_temp, "partial");
  // A hidden file without the prefix belongs to the user, and the cleanup must pass it by.
  orvane::testing::write_bytes(root / "Photos/2019/.keep-me", "user file");
  put("a.jpg", jpeg_on(2019, 2, 2));
  run();
  EXPECT_FALSE(stdfs::exists(dead_stage));
  EXPECT_FALSE(stdfs::exists(unowned_stage));
  EXPECT_TRUE(stdfs::exists(live_stage));
  EXPECT_FALSE(stdfs::exists(dead_temp));
  EXPECT_TRUE(stdfs::exists(live_temp));
  EXPECT_TRUE(stdfs::exists(root / "Photos/2019/.keep-me"));
}

// Without a library the thumbnails go below the home folder, so HOME points to a temporary folder
// during the run and the user's own stays untouched.
TEST_F(IngestTest, ImportIntoAFolderWithoutALibrary) {
  TempDir home{"orvane-home"};
  // Copies the value, because the pointer getenv returns may no longer be valid after setenv.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  put("x.jpg", jpeg_on(2008, 8, 8));
  stdfs::path target = dir / "bare";
  stdfs::create_directories(target);
  db::Row source = get_or_create_source(*db, src);
  ImportResult r = import_source_with_db(*db, source, std::nullopt, target, resolve_path(src));
  ::setenv("HOME", old_home.c_str(), 1);
  EXPECT_EQ(r.imported, 1);
  auto row = *row_named("x.jpg");
  EXPECT_TRUE(row["library_id"].is_null());
  EXPECT_TRUE(stdfs::exists(target / "Photos/2008/x.jpg"));
  EXPECT_TRUE(stdfs::exists(
      indexer::get_thumbnail_path(home / ".orvane/thumbs", row["hash"].as_text(), "s")));
}

// ---- Zip files ----------------------------------------------------------------------------------

TEST_F(IngestTest, ZipMembersAreUnpackedSafelyAndFiledLikeLooseFiles) {
  std::time_t stored =
      1514808000;  // 2018-01-01 12:00 UTC, after the photos were taken; read back as local time
  orvane::testing::write_zip(src / "Holiday.zip", {{"../../evil.jpg", jpeg_on(2017, 1, 1), stored},
                                                   {"C:/x/y.jpg", jpeg_on(2017, 1, 2), stored},
                                                   {"/abs/z.jpg", jpeg_on(2017, 1, 3)},
                                                   {"__MACOSX/._IMG.jpg", "resource fork"},
                                                   {"zero.jpg", ""},
                                                   {"readme.txt", "text"}});
  put("loose.jpg", jpeg_on(2017, 2, 2));
  std::vector<std::string> progress;
  Options o;
  o.on_progress = [&](int64_t processed, int64_t total, const std::string& current,
                      const ImportCounters&) {
    progress.push_back(std::to_string(processed) + "/" + std::to_string(total) + " " + current);
    // One member at a time: the staging folder never holds more than the member being filed.
    auto staged = orvane::testing::tree_files(root / ZIP_STAGING);
    // The owner file may stay between members, so it is left out of the count. Whatever else is
    // found would be a member not cleared away after filing.
    size_t members = std::count_if(staged.begin(), staged.end(),
                                   [](const std::string& f) { return !f.ends_with(".owner"); });
    EXPECT_EQ(members, 0u) << "staging still holds a member after " << current;
  };
  ImportResult r = run(o);
  EXPECT_EQ(r.total, 4);
  EXPECT_EQ(r.imported, 4);
  // The loose file comes first although Holiday.zip sorts before it: members follow after the
  // loose files, in the order of the zip.
  EXPECT_EQ(progress,
            (std::vector<std::string>{"1/4 loose.jpg", "2/4 evil.jpg", "3/4 y.jpg", "4/4 z.jpg"}));

  stdfs::path zip = resolve_path(src / "Holiday.zip");
  auto evil = *row_named("evil.jpg");
  EXPECT_EQ(evil["rel_path"].as_text(), "Photos/2017/evil.jpg");
  // Once the double dots are dropped, the member has no folder of its own, and the zip's name
  // without its extension takes that place. For C:/x/y.jpg the folder x is left and is used.
  EXPECT_EQ(evil["source_folder"].as_text(), "Holiday");
  // The origin keeps the member name exactly as the zip stores it, dots and all, after the path of
  // the zip and the separator !/. The cleaned name serves only for unpacking.
  EXPECT_EQ(evil["origin_path"].as_text(), zip.string() + "!/../../evil.jpg");
  // The stored time is an even number of seconds, so it also survives the two-second steps of the
  // DOS time in a zip.
  EXPECT_DOUBLE_EQ(evil["file_mtime"].as_double(), static_cast<double>(stored));
  auto y = *row_named("y.jpg");
  EXPECT_EQ(y["source_folder"].as_text(), "x");
  EXPECT_EQ(y["origin_path"].as_text(), zip.string() + "!/C:/x/y.jpg");
  EXPECT_EQ((*row_named("z.jpg"))["source_folder"].as_text(), "abs");

  // Nothing escaped: the library holds exactly the filed copies, and the staging folder is gone.
  EXPECT_FALSE(stdfs::exists(root / "evil.jpg"));
  EXPECT_FALSE(stdfs::exists(master / "evil.jpg"));
  EXPECT_FALSE(stdfs::exists(root / ZIP_STAGING));
  EXPECT_TRUE(stdfs::exists(src / "Holiday.zip"));
  auto files = orvane::testing::tree_files(root);
  std::vector<std::string> media;
  for (const auto& f : files)
    if (!f.starts_with(".thumbs/")) media.push_back(f);
  EXPECT_EQ(media, (std::vector<std::string>{"Photos/2017/evil.jpg", "Photos/2017/loose.jpg",
                                             "Photos/2017/y.jpg", "Photos/2017/z.jpg"}));
}

// A zip given as the source is opened as if it were a folder. Its name without the extension
// stands in for the folder of members at its top level.
TEST_F(IngestTest, ZipAsTheSourceItself) {
  stdfs::path zip = dir / "Phone dump.zip";
  orvane::testing::write_zip(
      zip, {{"DCIM/Camera/IMG_1.jpg", jpeg_on(2022, 3, 3)}, {"top.jpg", jpeg_on(2022, 3, 4)}});
  std::vector<stdfs::path> hooked;
  Options o;
  o.source = zip;
  o.on_source_file = [&](const stdfs::path& p, int64_t, const std::string&) {
    hooked.push_back(p);
  };
  ImportResult r = run(o);
  EXPECT_EQ(r.imported, 2);
  EXPECT_TRUE(hooked.empty());  // members are not source files
  EXPECT_EQ((*row_named("IMG_1.jpg"))["source_folder"].as_text(), "Camera");
  EXPECT_EQ((*row_named("top.jpg"))["source_folder"].as_text(), "Phone dump");
  EXPECT_FALSE(stdfs::exists(root / ZIP_STAGING));
}

// The member claims 1000 bytes but unpacks to 8 MiB. Unpacking must stop at the claimed size and
// count one error, and the member after it must still be filed.
TEST_F(IngestTest, ZipBombMemberIsAnErrorAndNothingIsWrittenPastItsDeclaredSize) {
  std::string zeros(8 * 1024 * 1024, '\0');  // deflates to a few kilobytes
  orvane::testing::write_zip(
      src / "bomb.zip",
      {{"a.jpg", jpeg_on(2005, 5, 5)}, {"boom.jpg", zeros}, {"b.jpg", jpeg_on(2005, 5, 6)}});
  // Changed after the zip is written, since the writer records the true size. The claimed size is
  // not zero, so the member still counts as media and is attempted.
  orvane::testing::set_declared_size(src / "bomb.zip", "boom.jpg", 1000);
  ImportResult r = run();
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.imported, 2);
  EXPECT_EQ(r.errors, 1);
  EXPECT_FALSE(row_named("boom.jpg"));
  EXPECT_FALSE(stdfs::exists(root / ZIP_STAGING));
}

TEST_F(IngestTest, ZipMemberLargerThanTheFreeSpaceIsAnError) {
  std::string big(300000, 'x'), small = jpeg_on(2006, 6, 6);
  orvane::testing::write_zip(src / "big.zip", {{"big.jpg", big}, {"small.jpg", small}});
  // Pretends that 100000 bytes are free beyond the reserve: the member of 300000 does not fit,
  // while the small photo does. The check goes by member and does not give up the whole zip.
  detail::free_space_for_testing = [](const stdfs::path&) {
    return ZIP_FREE_SPACE_RESERVE + 100000;
  };
  ImportResult r = run();
  // Put back before the checks, as the hook is global and would otherwise reach the tests that
  // follow.
  detail::free_space_for_testing = nullptr;
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.imported, 1);
  EXPECT_TRUE(row_named("small.jpg"));
  EXPECT_FALSE(stdfs::exists(root / ZIP_STAGING));
}

TEST_F(IngestTest, UnreadableZipCountsOnceAndCutOffMemberIsAnError) {
  // Begins with the signature of a zip but has no directory, so its members cannot be listed. The
  // zip itself then stands as one item with one error.
  orvane::testing::write_bytes(src / "broken.zip", "PK\x03\x04 not really");
  orvane::testing::write_zip(
      src / "short.zip", {{"short.jpg", std::string(5000, 'y')}, {"ok.jpg", jpeg_on(2007, 7, 7)}});
  // The opposite of the bomb: 9000 bytes are promised and 5000 arrive. A member that ends early is
  // an error and must not be filed as if it were complete.
  orvane::testing::set_declared_size(src / "short.zip", "short.jpg", 9000);
  put("loose.jpg", jpeg_on(2007, 7, 8));
  ImportResult r = run();
  EXPECT_EQ(r.total, 4);  // loose, the broken zip, two members
  EXPECT_EQ(r.imported, 2);
  EXPECT_EQ(r.errors, 2);
  // In a run that is not cancelled each item ends in exactly one counter, so they add up to the
  // total; here 2 + 0 + 0 + 2 = 4.
  EXPECT_EQ(r.imported + r.skipped_dup + r.skipped_deleted + r.errors, r.total);
  EXPECT_FALSE(stdfs::exists(root / ZIP_STAGING));
}

TEST_F(IngestTest, CancelStopsBeforeTheNextItemAndRemovesTheStaging) {
  std::vector<orvane::testing::ZipEntry> entries;
  for (int i = 0; i < 100; ++i)
    entries.push_back({"m" + std::to_string(100 + i) + ".jpg", jpeg_on(2009, 9, 9, i)});
  stdfs::path zip = dir / "hundred.zip";
  orvane::testing::write_zip(zip, entries);
  int64_t seen = 0;
  bool staging_existed = false;
  Options o;
  o.source = zip;
  o.on_progress = [&](int64_t processed, int64_t, const std::string&, const ImportCounters&) {
    seen = processed;
    // Shows that a staging folder was really in use, so that its absence at the end means it was
    // removed and not that it never existed.
    staging_existed = staging_existed || stdfs::exists(root / ZIP_STAGING);
  };
  // Asked before each item. After the tenth progress call seen is 10, so the eleventh member is
  // not started, while the total still tells of all 100.
  o.cancel = [&] { return seen >= 10; };
  ImportResult r = run(o);
  EXPECT_EQ(seen, 10);
  EXPECT_EQ(r.total, 100);
  EXPECT_EQ(r.imported, 10);
  EXPECT_EQ(rows().size(), 10u);
  EXPECT_TRUE(staging_existed);
  EXPECT_FALSE(stdfs::exists(root / ZIP_STAGING));
}

// The zip member has to be unpacked to be judged, so staging is used even here and must be gone
// afterwards. Rows, media folders, thumbnails and the source all stay as they were.
TEST_F(IngestTest, DryRunWritesNothingButItsStaging) {
  put("a.jpg", jpeg_on(2013, 1, 1));
  orvane::testing::write_zip(src / "z.zip", {{"b.jpg", jpeg_on(2013, 1, 2)}});
  auto before = orvane::testing::tree_fingerprints(src);
  Options o;
  o.dry_run = true;
  ImportResult r = run(o);
  EXPECT_EQ(r.imported, 2);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(library_files().empty());
  EXPECT_FALSE(stdfs::exists(root / ZIP_STAGING));
  EXPECT_EQ(orvane::testing::tree_fingerprints(src), before);
  EXPECT_TRUE(orvane::testing::tree_files(root / ".thumbs").empty());
}

// ---- The console command ------------------------------------------------------------------------

namespace {
struct CliRun {
  int code;
  std::string out;
};
// Runs the real program with the import command and gives back its exit code and what it printed.
CliRun run_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ORVANE_BINARY_DIR "/orvane", "import"};
  argv.insert(argv.end(), args.begin(), args.end());
  orvane::testing::Child child(argv);
  // Reads to the end before waiting. A child that fills the pipe blocks until someone reads, and
  // waiting first could then never finish.
  std::string out = child.read_rest();
  return {child.wait(), out};
}
}  // namespace

TEST_F(IngestTest, ConsoleImportPrintsItsProgressAndTotals) {
  put("a.jpg", jpeg_on(2014, 1, 1));
  put("b.jpg", jpeg_on(2014, 1, 2));
  put("c.jpg", jpeg_on(2014, 1, 1));  // the same bytes as a.jpg
  stdfs::path dbp = master / ".orvane/orvane.db";
  CliRun dry = run_cli({src.string(), "--db", dbp.string(), "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.out;
  EXPECT_NE(dry.out.find("*** DRY RUN — no files or DB rows written ***"), std::string::npos)
      << dry.out;
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM media"), 0);
  // The console preview leaves no source row either, unlike a dry run through the fixture, where
  // run() creates the row itself.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sources"), 0);

  CliRun real = run_cli({src.string(), "--db", dbp.string(), "--label", "Camera"});
  EXPECT_EQ(real.code, 0) << real.out;
  EXPECT_NE(real.out.find("  + a.jpg  (1/3)  imported\n"), std::string::npos) << real.out;
  // The third file has the bytes of the first, so it is reported as a duplicate with its own line
  // and still counts in the 3 of the progress.
  EXPECT_NE(real.out.find("  = c.jpg  (3/3)  duplicate, already in the archive\n"),
            std::string::npos)
      << real.out;
  EXPECT_NE(real.out.find("Imported new files: 2"), std::string::npos) << real.out;
  EXPECT_NE(real.out.find("Skipped duplicates: 1"), std::string::npos) << real.out;
  EXPECT_NE(real.out.find("Non-media files:    0"), std::string::npos) << real.out;
  EXPECT_NE(real.out.find("Errors:             0"), std::string::npos) << real.out;
  EXPECT_EQ(real.out.find("DRY RUN"), std::string::npos);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM media"), 2);
  EXPECT_EQ(db->fetchone("SELECT label FROM sources")->values()[0].as_text(), "Camera");

  CliRun missing = run_cli({(dir / "nope").string(), "--db", dbp.string()});
  // A path that does not exist ends the command with code 2 and a message naming it, for the
  // source as for the master folder below.
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.out.find("Source path does not exist: " + (dir / "nope").string()),
            std::string::npos)
      << missing.out;
  CliRun no_master =
      run_cli({src.string(), "--db", dbp.string(), "--master", (dir / "gone").string()});
  EXPECT_EQ(no_master.code, 2);
  EXPECT_NE(no_master.out.find("Master path does not exist: " + (dir / "gone").string()),
            std::string::npos);
  CliRun no_lib = run_cli({src.string(), "--db", dbp.string(), "--library", "work"});
  EXPECT_NE(no_lib.out.find("Library not found: work"), std::string::npos);
}
