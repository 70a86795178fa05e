// The console import, run as the real `orvane` executable against real archives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "db/database.h"
#include "db/paths.h"
#include "indexer/capabilities.h"
#include "support/import_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using orvane::testing::dated_jpeg;
using orvane::testing::TempDir;
using orvane::testing::write_bytes;
namespace stdfs = std::filesystem;

namespace {

// Runs the built executable on generated source folders and checks its exit status, its two output
// streams, the files on disk and the rows in the database. The fixture gives each test its own
// home, working folder and source; put fills the source, orvane starts the child, and count
// queries the archive once the child has ended. The settings reach the child through the
// environment and the working folder of the test process, so ORVANE_PATH has to be set before a
// run.
struct CliRun {
  // Starts at -1, the value run_process also gives a child that ran out of time, so an unfilled
  // result never looks like success.
  int code = -1;
  std::string out;
  std::string err;
};

// An exact, case-sensitive search. Callers put the newline or the column blanks into part when
// they mean to pin the end of a line or its layout.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets its own home and working folder, so discovery never meets the real user's
// archive; ORVANE_PATH is set per test.
class ImportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("ORVANE_PATH");
    stdfs::create_directories(dir / "home");
    stdfs::create_directories(dir / "work");
    stdfs::create_directories(src);
    // Read before the next line changes the folder, because TearDown goes back to it.
    old_cwd = stdfs::current_path();
    stdfs::current_path(dir / "work");
  }
  // Runs before the fixture's members are destroyed, so the process is no longer standing inside
  // dir when dir goes.
  void TearDown() override { stdfs::current_path(old_cwd); }

  // args leaves out the program name. A hang ends after 120 seconds as a failed expectation, and
  // the caller then gets -1 as the code. Inside the tests this method hides the namespace of the
  // same name, yet `orvane::` still works, since lookup before `::` ignores functions.
  CliRun orvane(const std::vector<std::string>& args) {
    // The macro must expand to a string literal: it is joined to "/orvane" by literal
    // concatenation.
    std::vector<std::string> argv{ORVANE_BINARY_DIR "/orvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv, std::chrono::seconds(120));
    EXPECT_FALSE(r.timed_out);
    return {r.exit_code, r.out, r.err};
  }
  // rel may hold folders, as in sub/b.jpg; SetUp makes no more than src itself.
  void put(const std::string& rel, const std::string& bytes) { write_bytes(src / rel, bytes); }
  // The query must give at least one row with an integer in its first column, as COUNT(*) does;
  // the row is used unchecked. The handle lives for this one query, so none is left over when the
  // next child starts.
  int64_t count(const stdfs::path& db_path, const std::string& sql) {
    db::ScopedDatabase db(db_path);
    return db->fetchone(sql)->values()[0].as_int();
  }

  // Must stay above src, whose initializer uses it: members are initialized in the order they are
  // declared.
  TempDir dir;
  stdfs::path src = dir / "source";
  stdfs::path old_cwd;
};

}  // namespace

// Five files, three of them media, and two of those with the same content. The same source is run
// dry, then for real, then again, and each run must report it differently.
TEST_F(ImportCommandTest, EmptyOrvanePathGetsItsArchiveAndADryRunWritesNothing) {
  put("a.jpg", dated_jpeg(2015, 6, 1));
  put("sub/b.jpg", dated_jpeg(2016, 7, 2));
  put("sub/b copy.jpg", dated_jpeg(2016, 7, 2));
  put("notes.txt", "not a photo");
  put("more/readme.md", "nor this");
  stdfs::path master = dir / "Empty";
  // The folder itself exists and is empty; "does not exist yet" in the output below is about the
  // archive inside it.
  stdfs::create_directories(master);
  ::setenv("ORVANE_PATH", master.c_str(), 1);

  CliRun dry = orvane({"import", src.string(), "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_TRUE(has(dry.out,
                  "Archive:   " + master.string() + " (does not exist yet; a real run creates it)"))
      << dry.out;
  EXPECT_TRUE(has(dry.out, "Library:   Personal (personal) at " + (master / "Personal").string()))
      << dry.out;
  // The total is 3, not 5: the two text files are counted apart, as non-media.
  EXPECT_TRUE(has(dry.out, "  + a.jpg  (1/3)  would import\n")) << dry.out;
  // Both copies of b count here, though the real run imports one of them: a dry run stores nothing
  // that the second copy could be matched against.
  EXPECT_TRUE(has(dry.out, "Would import:       3\n")) << dry.out;
  EXPECT_TRUE(has(dry.out, "Non-media files:    2\n")) << dry.out;
  EXPECT_TRUE(has(dry.out, "*** DRY RUN — no files or DB rows written ***")) << dry.out;
  // Nothing at all: no database, no library folders, no per-user folder.
  EXPECT_TRUE(stdfs::is_empty(master));
  EXPECT_FALSE(stdfs::exists(dir / "home" / ".orvane"));
  EXPECT_TRUE(stdfs::is_empty(dir / "work"));

  CliRun real = orvane({"import", src.string()});
  EXPECT_EQ(real.code, 0) << real.out << real.err;
  stdfs::path db_file = master / ".orvane" / "orvane.db";
  ASSERT_TRUE(stdfs::exists(db_file));
  // The second library gets its folder too, though nothing was imported into it.
  EXPECT_TRUE(stdfs::is_directory(master / "Family"));
  EXPECT_TRUE(has(real.out, "Archive:   " + master.string() + " (new)")) << real.out;
  EXPECT_TRUE(has(real.out, "  + a.jpg  (1/3)  imported\n")) << real.out;
  // The third file is b.jpg because "b copy.jpg" sorts before it: the blank is 0x20, the dot 0x2E.
  // So the copy is imported and b.jpg is the duplicate.
  EXPECT_TRUE(has(real.out, "  = b.jpg  (3/3)  duplicate, already in the archive\n")) << real.out;
  EXPECT_TRUE(has(real.out, "Imported new files: 2\n")) << real.out;
  EXPECT_TRUE(has(real.out, "Skipped duplicates: 1\n")) << real.out;
  EXPECT_TRUE(has(real.out, "Non-media files:    2\n")) << real.out;
  EXPECT_TRUE(has(real.out, "Elapsed:            ")) << real.out;
  // Duplicates and non-media files are no failures, so the closing list must not appear.
  EXPECT_FALSE(has(real.out, "Failed files:")) << real.out;
  // What the subsystems log goes to standard error, never between the progress lines.
  EXPECT_TRUE(has(real.err, "No Orvane folder found")) << real.err;
  EXPECT_FALSE(has(real.out, "No Orvane folder found")) << real.out;
  EXPECT_FALSE(has(real.out, "[init]")) << real.out;
  EXPECT_EQ(count(db_file, "SELECT COUNT(*) FROM media"), 2);
  // The year folder comes from the date put into the JPEG, 2015-06-01.
  EXPECT_TRUE(stdfs::exists(master / "Personal" / "Photos" / "2015" / "a.jpg"));

  // Found the second time, not made again; everything is a duplicate, which is no failure.
  CliRun again = orvane({"import", src.string()});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  // The newline straight after the path shows that neither "(new)" nor the dry run's note follows
  // it.
  EXPECT_TRUE(has(again.out, "Archive:   " + master.string() + "\n")) << again.out;
  EXPECT_TRUE(has(again.out, "Skipped duplicates: 3\n")) << again.out;
  EXPECT_EQ(count(db_file, "SELECT COUNT(*) FROM media"), 2);
}

// One file for each outcome: duplicate, thrown away before, new and unreadable. The broken one
// comes last and must turn the exit status to 1 while the other three keep their own results.
TEST_F(ImportCommandTest, EachLineShowsItsOutcomeAndAFailureMakesTheRunFail) {
  stdfs::path master = db::init_orvane(dir / "Arch");
  stdfs::path db_file = master / ".orvane" / "orvane.db";
  ::setenv("ORVANE_PATH", master.c_str(), 1);
  const std::string known = dated_jpeg(2012, 1, 1, 1);
  const std::string thrown = dated_jpeg(2012, 1, 2, 2);
  // Imported from a folder of its own under another name than a_known.jpg, so the later match has
  // to come from the content.
  write_bytes(dir / "first" / "known.jpg", known);
  ASSERT_EQ(orvane({"import", (dir / "first").string()}).code, 0);
  {
    // The block closes this handle before the next child opens the same database.
    db::ScopedDatabase db(db_file);
    // Plants the record of a deletion directly. The key is the MD5 of the bytes in hex; the stored
    // name differs from b_thrown.jpg, so the hash is what must match.
    db->execute("INSERT INTO deleted_hashes (hash, filename) VALUES (?, 'thrown.jpg')",
                {md5_hex(thrown)});
  }
  // The letters in front fix the order of the files and with it the numbers 1/4 to 4/4 below.
  put("a_known.jpg", known);
  put("b_thrown.jpg", thrown);
  put("c_new.jpg", dated_jpeg(2013, 3, 3, 3));
  put("d_broken.zip", "PK but nothing more");

  // The dry run has to come first: the real one imports c_new.jpg, which would then be a
  // duplicate.
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    std::vector<std::string> args{"import", src.string()};
    if (dry) args.push_back("--dry-run");
    CliRun r = orvane(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  = a_known.jpg  (1/4)  duplicate, already in the archive\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  - b_thrown.jpg  (2/4)  thrown away before, skipped\n")) << r.out;
    EXPECT_TRUE(has(
        r.out, std::string("  + c_new.jpg  (3/4)  ") + (dry ? "would import" : "imported") + "\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "  ! d_broken.zip  (4/4)  error: ZipError: Cannot read zip file "))
        << r.out;
    EXPECT_TRUE(has(r.out, "Thrown away before: 1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Errors:             1\n")) << r.out;
    // The failure is told twice, by file name in its progress line and by full path in this
    // closing list.
    EXPECT_TRUE(has(r.out, "\nFailed files:\n  " + (src / "d_broken.zip").string() +
                               ": ZipError: Cannot read zip file"))
        << r.out;
    EXPECT_TRUE(has(r.err, "[import] Error: ")) << r.err;
    EXPECT_FALSE(has(r.out, "[import]")) << r.out;
  }
  // known.jpg from the first import and c_new.jpg from the real run.
  EXPECT_EQ(count(db_file, "SELECT COUNT(*) FROM media"), 2);
}

// Status 2 means the command was refused before any work, unlike status 1, where files were tried
// and some failed.
TEST_F(ImportCommandTest, WrongCommandLinesExitWithTwoAndTouchNothing) {
  put("a.jpg", dated_jpeg(2015, 6, 1));
  // Not created here, so that a command which went ahead by mistake would show by making it.
  stdfs::path master = dir / "Arch";
  ::setenv("ORVANE_PATH", master.c_str(), 1);
  struct Case {
    std::vector<std::string> args;
    std::string message;  // on standard error
  };
  // Each message is searched for as a part of standard error. The --db case shows that a database
  // named outright must exist even for a dry run, whereas a missing archive at ORVANE_PATH is
  // merely announced.
  const std::vector<Case> cases{
      {{}, "A subcommand is required"},
      {{"import"}, "source is required"},
      {{"import", src.string(), "--mode", "moves"}, "--mode: moves not in {copy,move}"},
      {{"import", src.string(), "--bogus"}, "--bogus"},
      {{"import", (dir / "nope").string()},
       "Error: Source path does not exist: " + (dir / "nope").string()},
      {{"import", (src / "a.jpg").string()}, "Source path is not a folder or .zip file"},
      {{"import", src.string(), "--db", (dir / "none.db").string(), "--dry-run"},
       "No archive database at " + (dir / "none.db").string()},
      {{"import", src.string(), "--master", (dir / "gone").string()},
       "Master path does not exist: " + (dir / "gone").string()},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    CliRun r = orvane(c.args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
  }
  EXPECT_FALSE(stdfs::exists(master));
  EXPECT_FALSE(stdfs::exists(dir / "none.db"));

  // An unknown library is told with the ones there are, once the archive exists.
  db::init_orvane(master);
  CliRun lib = orvane({"import", src.string(), "--library", "work"});
  EXPECT_EQ(lib.code, 2);
  EXPECT_TRUE(has(lib.err, "Library not found: work. This archive has: personal, family"))
      << lib.err;
  // The source folder was valid, but the refusal comes before it is recorded.
  EXPECT_EQ(count(master / ".orvane" / "orvane.db", "SELECT COUNT(*) FROM sources"), 0);
}

TEST_F(ImportCommandTest, VersionAndHelpTellTheValuesAndHowTheArchiveIsFound) {
  CliRun version = orvane({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(has(version.out, "orvane 0.1.0")) << version.out;

  // Before any archive exists the help names the libraries a new one gets ...
  ::setenv("ORVANE_PATH", (dir / "Arch").c_str(), 1);
  CliRun help = orvane({"import", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(has(help.out, "{copy,move}")) << help.out;
  EXPECT_TRUE(has(help.out, "a new archive has: personal, family")) << help.out;
  EXPECT_TRUE(has(help.out, "ORVANE_PATH")) << help.out;
  EXPECT_TRUE(has(help.out, "preferences.json")) << help.out;
  EXPECT_TRUE(has(help.out, "Exit status")) << help.out;
  EXPECT_FALSE(stdfs::exists(dir / "Arch"));

  // ... and afterwards the archive's own, read without changing it.
  stdfs::path master = db::init_orvane(dir / "Arch", std::vector<std::string>{"Home", "Work"});
  // Taken before the help runs, to be compared after it has read the library names from this file.
  auto before = stdfs::last_write_time(master / ".orvane" / "orvane.db");
  help = orvane({"import", "--help"});
  // The help lists the keys, not the names: Home and Work appear as home and work.
  EXPECT_TRUE(has(help.out, "the archive at " + master.string() + " has: home, work")) << help.out;
  EXPECT_EQ(stdfs::last_write_time(master / ".orvane" / "orvane.db"), before);
}

// A HEIC whose EXIF a tagging tool wrote keeps its date and camera through the whole import.
TEST_F(ImportCommandTest, RetaggedHeicComesInWithItsDateAndCamera) {
  if (!indexer::HEIF_SUPPORTED()) GTEST_SKIP() << "no HEIF decoding in this build of libvips";
  // A missing tool fails the test instead of skipping it, unlike missing HEIF support, which
  // depends on how libvips was built.
  ASSERT_TRUE(find_executable("exiftool")) << "exiftool is missing: run scripts/install-deps";
  put("IMG_0042.HEIC",
      orvane::testing::convert_image(orvane::testing::jpeg_with_exif({}, 64, 48), ".heic"));
  // Without -overwrite_original, exiftool would leave a backup copy beside the picture, inside the
  // folder to be imported.
  ProcessResult tag =
      run_process({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2021:03:04 05:06:07",
                   "-Make=Apple", (src / "IMG_0042.HEIC").string()},
                  std::chrono::seconds(60));
  ASSERT_EQ(tag.exit_code, 0) << tag.err;
  stdfs::path master = dir / "Arch";
  ::setenv("ORVANE_PATH", master.c_str(), 1);
  CliRun r = orvane({"import", src.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  db::ScopedDatabase db(master / ".orvane" / "orvane.db");
  auto row = db->fetchone("SELECT rel_path, taken_at, date_source, camera_make FROM media");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["rel_path"].as_text(), "Originals/2021/IMG_0042.HEIC");
  // The EXIF form 2021:03:04 05:06:07 is stored in ISO form, without a zone.
  EXPECT_EQ((*row)["taken_at"].as_text(), "2021-03-04T05:06:07");
  EXPECT_EQ((*row)["date_source"].as_text(), "exif");
  EXPECT_EQ((*row)["camera_make"].as_text(), "Apple");
}

// A camera's Matroska video is filed under its recording year, and its reason says how the date
// was read.
TEST_F(ImportCommandTest, MatroskaVideoGetsItsRecordingDate) {
  if (!orvane::testing::ffmpeg_path()) GTEST_SKIP() << "ffmpeg is not installed";
  orvane::testing::make_video(src / "clip.mkv", {128, 96, 10, 1.0, "2020-08-08T10:11:12Z"});
  stdfs::path master = dir / "Arch";
  ::setenv("ORVANE_PATH", master.c_str(), 1);
  CliRun r = orvane({"import", src.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  db::ScopedDatabase db(master / ".orvane" / "orvane.db");
  auto row = db->fetchone(
      "SELECT rel_path, taken_at, date_source, date_confidence, date_reason, width FROM media");
  ASSERT_TRUE(row);
  // The folder above the year is left open; the year and the kept file name are what count.
  EXPECT_TRUE(has((*row)["rel_path"].as_text(), "/2020/clip.mkv")) << (*row)["rel_path"].as_text();
  // The Z is dropped and the hour stays 10: the time is not shifted to a local zone.
  EXPECT_EQ((*row)["taken_at"].as_text(), "2020-08-08T10:11:12");
  EXPECT_EQ((*row)["date_source"].as_text(), "video");
  EXPECT_EQ((*row)["date_confidence"].as_text(), "certain");
  EXPECT_TRUE(has((*row)["date_reason"].as_text(),
                  "video container creation_time (Matroska/WebM container, read by ffprobe)"))
      << (*row)["date_reason"].as_text();
  // The width given to make_video, so the picture size was read from the container as well.
  EXPECT_EQ((*row)["width"].as_int(), 128);
}
