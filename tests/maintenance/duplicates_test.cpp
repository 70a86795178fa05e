/*
 * Runs the duplicate finder and its removal over real files in a scratch folder, with a real index
 * beside them. Source files and archive items are written first, a scan lists the source files,
 * analyse turns that list into groups and the within, library and both plans, and a removal
 * carries one plan out. Scans and removals started the normal way go on after the call returns, so
 * the tests poll a snapshot of the scan until its status moves on. Scans sit in a registry shared
 * by the whole process, which the fixture clears around each test. The expectations then read both
 * the snapshot and the disk, since a file wrongly removed matters more than a wrong count.
 */
#include "maintenance/duplicates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/fs.h"
#include "db/database.h"
#include "db/paths.h"
#include "platform/drives.h"
#include "platform/trash.h"
#include "support/duplicates_fixtures.h"
#include "support/temp_dir.h"

namespace orvane::maintenance {
namespace {

namespace stdfs = std::filesystem;
using testing::LocalScratch;
using testing::set_mtime;
using testing::wait_until;
using testing::write_bytes;

std::string slurp(const stdfs::path& p) {
  return read_file(p);
}

// Keeps the order of the group, so a test can also check that the kept file is listed first.
std::vector<std::string> paths_of(const std::vector<GroupFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// Every .trashinfo file of a trash folder, by the name it reserved.
std::map<std::string, std::string> trash_infos(const stdfs::path& trash) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error code overload, a trash folder that does not exist gives an empty map instead of
  // an exception, so the size check in the test reports the problem.
  for (const auto& e : stdfs::directory_iterator(trash / "info", ec))
    out[e.path().filename().string()] = slurp(e.path());
  return out;
}

// Gives a test its own master folder with an initialised index, and a source folder next to it.
// The two are siblings on purpose: files inside the master folder count as the archive and are
// left out of scans, so a source below it would yield nothing.
class DuplicatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry outlives a single test and holds a limited number of scans, so leftovers would
    // push out the ones a test is about to look up.
    clear_scans();
    master = db::init_orvane(scratch / "Master library");
    // The path is known only after init_orvane has returned the master folder, which is why the
    // database is an optional filled in here and not a plain member.
    database.emplace(master / ".orvane" / "orvane.db");
    database->connect();
    database->init_schema();
    source = scratch / "Source";
    stdfs::create_directories(source);
  }
  void TearDown() override {
    database->close();
    clear_scans();
  }

  db::Database& db() { return *database; }

  // A file in the source folder with that content and modification time.
  std::string put(const std::string& rel, const std::string& content, double mtime = 1600000000.0) {
    auto p = source / rel;
    write_bytes(p, content);
    // Set after the write, because writing the file stamps it with the current time. The shared
    // default makes files equal in age, so age decides which copy is kept only where a test passes
    // its own time.
    set_mtime(p, mtime);
    return p.string();
  }

  // An archive item whose file lies in the default library.
  stdfs::path put_archive(const std::string& name, const std::string& content) {
    auto lib = db().fetchone("SELECT id FROM libraries WHERE folder = 'Personal'");
    std::string rel = "Photos/2020/" + name;
    // The row stores the path relative to the library folder, so the file has to lie at master
    // folder, then Personal, then rel_path: for x.jpg that is Personal/Photos/2020/x.jpg. Row and
    // file agree in hash and size until a test changes one of them.
    auto p = master / "Personal" / rel;
    write_bytes(p, content);
    db().execute(
        "INSERT INTO media (hash, filename, media_type, file_size, library_id, rel_path) VALUES "
        "(?, ?, 'photo', ?, ?, "
        "?)",
        {md5_hex(content), name, static_cast<int64_t>(content.size()), (*lib)["id"], rel});
    return p;
  }

  // The scan is still running when scan_folder returns, so this polls until the status leaves
  // "scanning" and then insists on "ready", printing the scan's own error otherwise. It uses
  // EXPECT because the ASSERT macros need a function that returns void.
  ScanPtr scan_and_wait(const stdfs::path& root) {
    auto scan = scan_folder(db(), root);
    EXPECT_TRUE(wait_until([&] { return snapshot(*scan).status != "scanning"; }));
    EXPECT_EQ(snapshot(*scan).status, "ready") << snapshot(*scan).error.value_or("");
    return scan;
  }

  // Builds a finished scan from a chosen list without walking a folder. Every listed file gets a
  // hash and the same time, and nothing is filtered, so a test can bring in paths that a folder
  // scan would leave out, such as files inside the archive.
  ScanPtr recorded(const std::vector<std::string>& paths) {
    ScanRecorder rec(source.string());
    for (const auto& p : paths) {
      auto content = slurp(p);
      rec.add(p, static_cast<int64_t>(content.size()), md5_hex(content), 1600000000.0);
    }
    return rec.finish();
  }

  // The removal state is optional and absent until a removal has begun, so both its presence and
  // its status are checked. Without this wait the counts read afterwards could belong to a
  // half-finished run.
  void wait_removal(const ScanPtr& scan) {
    ASSERT_TRUE(wait_until([&] {
      auto s = snapshot(*scan);
      return s.removal && s.removal->status != "running";
    }));
  }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the index file lies below this folder.
  LocalScratch scratch{stdfs::path(ORVANE_BINARY_DIR)};
  stdfs::path master, source;
  std::optional<db::Database> database;
};

// ---- Fingerprint, keep rank, registry ---------------------------------------------------------

TEST_F(DuplicatesTest, Md5FileReadsInBlocksAndMatchesWholeContentDigest) {
  // Two full blocks and a partial third, so the digest has to carry over between reads and must
  // take just the bytes that the last read returned.
  std::string big(CHUNK * 2 + 12345, '\0');
  // The values run 0, 131, 11, 142 and so on, and repeat after 251 bytes. Unlike a constant fill,
  // this makes the digest sensitive to blocks that are mixed up, not merely to the total length.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  auto p = put("big.mp4", big);
  EXPECT_EQ(md5_file(p), md5_hex(big));
  EXPECT_EQ(md5_file(put("empty.jpg", "")), md5_hex(""));
  EXPECT_THROW(md5_file(source / "missing.jpg"), std::system_error);
}

// The first element of the rank is 1 for a name that looks like a copy and 0 otherwise, and the
// file with the smallest rank is kept. Case is ignored. Inside a name the word needs a separator
// before it, so IMG_copy counts and IMGcopy does not, and a number in brackets counts only at the
// end of the stem.
TEST(KeepRank, CopyNamePatternOnTheStem) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"/p/IMG_1.jpg", 0},          {"/p/IMG_1 (1).jpg", 1},       {"/p/Copy of IMG_1.jpg", 1},
      {"/p/kopio IMG.jpg", 1},      {"/p/kopio_IMG.jpg", 1},       {"/p/IMG - Copy.jpg", 1},
      {"/p/IMG - Copy (2).jpg", 1}, {"/p/IMG - kopio (3).jpg", 1}, {"/p/IMG_copy.jpg", 1},
      {"/p/IMG-copy2.jpg", 1},      {"/p/IMG copy.JPG", 1},        {"/p/COPY OF x.jpg", 1},
      {"/p/IMGcopy.jpg", 0},        {"/p/copyright.jpg", 0},       {"/p/IMG (1)x.jpg", 0},
      {"/p/x (1).tar.jpg", 0},  // the pattern looks at the name without its last extension only
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(std::get<0>(keep_rank(path, 0)), expected) << path;
}

// The second element is 1 when the folder directly above the file has a catch-all name, optionally
// followed by a number in brackets. The whole name must match, so "my downloads" and "New folder
// copy" give 0, as does a file in the root. Case is ignored for letters outside ASCII too.
TEST(KeepRank, GenericFolderPatternOnTheWholeParentName) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"/a/New folder/x.jpg", 1},   {"/a/New folder (2)/x.jpg", 1},  {"/a/Downloads/x.jpg", 1},
      {"/a/download/x.jpg", 1},     {"/a/TYÖPÖYTÄ/x.jpg", 1},        {"/a/tmp/x.jpg", 1},
      {"/a/Backup (3)/x.jpg", 1},   {"/a/unsorted/x.jpg", 1},        {"/a/Lapland 2019/x.jpg", 0},
      {"/a/my downloads/x.jpg", 0}, {"/a/New folder copy/x.jpg", 0}, {"/x.jpg", 0},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(std::get<1>(keep_rank(path, 0)), expected) << path;
}

TEST(KeepRank, DepthThenAgeThenLowerCasePath) {
  // The depth is the negated number of path parts, here the root, a, b, c and x.jpg, which makes
  // 5. Negating it lets a deeper file compare as smaller and so be kept.
  EXPECT_EQ(std::get<2>(keep_rank("/a/b/c/x.jpg", 0)), -5);
  // The ranks compare element by element: -5 against -4 settles it before the times 9 and 1 are
  // looked at.
  EXPECT_LT(keep_rank("/a/b/c/x.jpg", 9), keep_rank("/a/b/x.jpg", 1));  // deeper wins over older
  EXPECT_LT(keep_rank("/a/b/x.jpg", 1), keep_rank("/a/c/x.jpg", 2));    // then older
  EXPECT_LT(keep_rank("/a/B/x.jpg", 1), keep_rank("/a/c/x.jpg", 1));  // then the path in lower case
  EXPECT_EQ(std::get<4>(keep_rank("/A/B.JPG", 0)), "/a/b.jpg");
}

// The registry holds five scans, and registering a sixth drops the first. The dropped scan can
// still be read here because the test has its own pointer to it; only the lookup by id comes back
// empty.
TEST_F(DuplicatesTest, SixthScanDropsTheOldest) {
  std::vector<ScanPtr> scans;
  for (int i = 0; i < 6; ++i) scans.push_back(ScanRecorder("/r" + std::to_string(i)).finish());
  EXPECT_EQ(get_scan(scans[0]->id), nullptr);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(get_scan(scans[i]->id), scans[i]) << i;
  EXPECT_EQ(scans[5]->id.size(), 12u);
  EXPECT_EQ(scans[5]->id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Neither path exists on disk: the recorder takes what it is told and opens no file. A missing
// time is stored as 0.0, while a missing hash stays empty, so a file without a fingerprint can be
// told from one that has been read.
TEST_F(DuplicatesTest, RecorderRegistersAReadyImportScan) {
  ScanRecorder rec(source.string());
  rec.add((source / "a.jpg").string(), 10, std::string(32, 'a'), std::nullopt);
  rec.add((source / "b.jpg").string(), 20, std::nullopt, 5.5);
  auto scan = rec.finish();
  ASSERT_EQ(get_scan(scan->id), scan);
  auto s = snapshot(*scan);
  EXPECT_EQ(scan->kind, "import");
  EXPECT_EQ(scan->root, source.string());
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.done, 2);
  EXPECT_EQ(s.total, 2);
  ASSERT_EQ(s.files->size(), 2u);
  EXPECT_EQ((*s.files)[0].mtime, 0.0);
  EXPECT_EQ((*s.files)[0].hash, std::string(32, 'a'));
  EXPECT_EQ((*s.files)[1].mtime, 5.5);
  EXPECT_FALSE((*s.files)[1].hash);
}

// ---- Folder scan --------------------------------------------------------------------------------

TEST_F(DuplicatesTest, FolderScanFingerprintsOnlyFilesThatCouldHaveATwin) {
  // The two IMG_1.jpg files share a size of 10 bytes, and the png has the size of an archive item,
  // so these three need a fingerprint. A size found nowhere else rules out a twin without reading
  // the file, and empty files are listed but not read.
  put("a/IMG_1.jpg", "same bytes");
  put("b/IMG_1.jpg", "same bytes");
  put("lonely.jpg", "a size nobody else has");
  put("zero1.jpg", "");
  put("zero2.jpg", "");
  put("twin-of-archive.png", "archive content");
  put_archive("kept.png", "archive content");
  // These five hold the same bytes as the real pair, so letting one in would change both the list
  // of names and the total below. They cover a dot folder at the top and further down, a thumbs
  // folder, a thumbnail-style file name and a file type that is not media.
  put(".hidden/c.jpg", "same bytes");
  put("x/.cache/d.jpg", "same bytes");
  put("thumbs/e.jpg", "same bytes");
  put("0123456789abcdef0123456789abcdef.s.jpg", "same bytes");
  put("notes.txt", "same bytes");

  auto scan = scan_and_wait(source);
  auto s = snapshot(*scan);
  EXPECT_EQ(scan->kind, "folder");
  std::map<std::string, SourceFile> by_name;
  for (const auto& f : *s.files)
    by_name[stdfs::path(f.path).lexically_relative(source).generic_string()] = f;
  std::set<std::string> names;
  for (const auto& [n, f] : by_name) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"a/IMG_1.jpg", "b/IMG_1.jpg", "lonely.jpg", "zero1.jpg",
                                          "zero2.jpg", "twin-of-archive.png"}));
  EXPECT_EQ(by_name["a/IMG_1.jpg"].hash, md5_hex("same bytes"));
  EXPECT_EQ(by_name["twin-of-archive.png"].hash, md5_hex("archive content"));
  EXPECT_FALSE(by_name["lonely.jpg"].hash);
  EXPECT_FALSE(by_name["zero1.jpg"].hash);
  EXPECT_EQ(by_name["a/IMG_1.jpg"].size, 10);
  EXPECT_DOUBLE_EQ(by_name["a/IMG_1.jpg"].mtime, 1600000000.0);
  // Progress counts the files to be fingerprinted, not the six files listed.
  EXPECT_EQ(s.total, 3);
  EXPECT_EQ(s.done, 3);

  auto a = analyse(db(), *scan);
  for (const auto& g : a.groups)
    for (const auto& f : g.files)
      EXPECT_EQ(f.path.find("zero"), std::string::npos) << "empty files never listed";
}

TEST_F(DuplicatesTest, FolderScanAroundTheArchiveLeavesTheArchiveOut) {
  put_archive("IMG_8.jpg", "twin of the archive");
  auto src = put("IMG_8.jpg", "twin of the archive");
  // The scratch folder holds both the master folder and the source, so this walk meets the archive
  // on its way and has to step around it. Listing the archive's own file would offer the item
  // itself as a duplicate.
  auto scan = scan_and_wait(scratch.path());
  std::vector<std::string> seen;
  for (const auto& f : *snapshot(*scan).files) seen.push_back(f.path);
  EXPECT_EQ(seen, std::vector<std::string>{src});
  // Leaving the archive out of the walk does not hide the twin, because the match comes from the
  // media table.
  auto a = analyse(db(), *scan);
  ASSERT_EQ(a.groups.size(), 1u);
  EXPECT_EQ(a.library, std::vector<std::string>{src});
}

// Nothing is thrown to the caller: the failure ends up in the scan as status "error", with a text
// that starts with the kind of exception. Position 0 from find means the text begins that way.
TEST_F(DuplicatesTest, FolderScanOfAMissingFolderEndsInError) {
  auto scan = scan_folder(db(), source / "nope");
  ASSERT_TRUE(wait_until([&] { return snapshot(*scan).status != "scanning"; }));
  auto s = snapshot(*scan);
  EXPECT_EQ(s.status, "error");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->find("filesystem_error: "), 0u) << *s.error;
}

// ---- Analysis -----------------------------------------------------------------------------------

TEST_F(DuplicatesTest, NumberedCopyGoesAndTheOriginalStays) {
  auto orig = put("IMG_1.jpg", "photo one");
  auto copy = put("IMG_1 (1).jpg", "photo one", 1500000000.0);  // older, yet a copy by name
  auto a = analyse(db(), *scan_and_wait(source));
  ASSERT_EQ(a.groups.size(), 1u);
  EXPECT_EQ(a.groups[0].keep, orig);
  // The kept file comes first in the group. The copy is 100 million seconds older, but the name
  // element of the rank is 0 against 1 and is compared before the age.
  EXPECT_EQ(paths_of(a.groups[0].files), (std::vector<std::string>{orig, copy}));
  EXPECT_EQ(a.within, std::vector<std::string>{copy});
  EXPECT_TRUE(a.library.empty());
  EXPECT_EQ(a.within_totals.files, 1);
  EXPECT_EQ(a.within_totals.bytes, 9);
}

TEST_F(DuplicatesTest, EventFolderWinsOverGenericFolder) {
  auto generic = put("New folder (2)/IMG_5.jpg", "party");
  // Newer than the file in the generic folder, so age alone would keep the other one. Both names
  // are plain, and the folder element, 0 against 1, is compared before depth and age.
  auto event = put("Midsummer 2019/IMG_5.jpg", "party", 1700000000.0);
  auto a = analyse(db(), *scan_and_wait(source));
  ASSERT_EQ(a.groups.size(), 1u);
  EXPECT_EQ(a.groups[0].keep, event);
  EXPECT_EQ(a.within, std::vector<std::string>{generic});
}

TEST_F(DuplicatesTest, DeeperThenOlderThenPathOrderDecides) {
  struct Case {
    std::vector<std::pair<std::string, double>> files;
    std::string keep;
  };
  // One case for each later element of the rank. In the first the deeper file is kept although it
  // is newer, in the second the depth is equal and time 1 beats 9, and in the third the times tie
  // as well, so d3/a sorts before d3/b once in lower case.
  const std::vector<Case> cases = {
      {{{"d1/x.jpg", 1}, {"d1/deep/x.jpg", 9}}, "d1/deep/x.jpg"},
      {{{"d2/a/x.jpg", 9}, {"d2/b/x.jpg", 1}}, "d2/b/x.jpg"},
      {{{"d3/b/x.jpg", 5}, {"d3/A/x.jpg", 5}}, "d3/A/x.jpg"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own content and so forms its own group; with shared content all six files
    // would compete in one.
    std::string content = "content " + std::to_string(n++);
    for (const auto& [rel, t] : c.files) put(rel, content, 1600000000.0 + t);
  }
  auto a = analyse(db(), *scan_and_wait(source));
  ASSERT_EQ(a.groups.size(), cases.size());
  std::set<std::string> keeps;
  for (const auto& g : a.groups)
    keeps.insert(stdfs::path(g.keep).lexically_relative(source).generic_string());
  for (const auto& c : cases) EXPECT_TRUE(keeps.count(c.keep)) << c.keep;
}

// One source file is enough for a group when the archive has the same content. Nothing goes from
// the within plan, since the source has no second copy, while library and both each list the file
// with its 14 bytes.
TEST_F(DuplicatesTest, SingleFileWhoseContentIsInTheArchiveCountsUnderLibraryAndBothOnly) {
  auto lib = put_archive("IMG_9.jpg", "in the archive");
  auto src = put("IMG_9.jpg", "in the archive");
  auto a = analyse(db(), *scan_and_wait(source));
  ASSERT_EQ(a.groups.size(), 1u);
  EXPECT_EQ(a.groups[0].library_path, lib.string());
  EXPECT_TRUE(a.within.empty());
  EXPECT_EQ(a.library, std::vector<std::string>{src});
  EXPECT_EQ(a.both, std::vector<std::string>{src});
  EXPECT_EQ(a.library_totals.bytes, 14);
  EXPECT_EQ(a.both_totals.files, 1);
  EXPECT_EQ(a.within_totals.files, 0);
}

TEST_F(DuplicatesTest, BothCountsAFileInBothPlansOnce) {
  put_archive("x.jpg", "shared");
  auto keep = put("x.jpg", "shared");
  auto extra = put("x (1).jpg", "shared");
  auto a = analyse(db(), *scan_and_wait(source));
  EXPECT_EQ(a.within, std::vector<std::string>{extra});
  EXPECT_EQ(a.library, (std::vector<std::string>{keep, extra}));
  // The union lists the within plan first and then the library files not yet in it. Adding up the
  // two plans instead would count the extra copy twice and give 3 files and 18 bytes, not 2 files
  // and 12 bytes.
  EXPECT_EQ(a.both, (std::vector<std::string>{extra, keep}));
  EXPECT_EQ(a.both_totals.files, 2);
  EXPECT_EQ(a.both_totals.bytes, 12);
  auto summary = a.summary_json();
  EXPECT_EQ(
      summary.dump(),
      R"({"within":{"files":1,"bytes":6},"library":{"files":2,"bytes":12},"both":{"files":2,"bytes":12}})");
}

TEST_F(DuplicatesTest, KeepOverrideInsideTheGroupWinsOutsideIsIgnored) {
  auto orig = put("IMG_1.jpg", "photo");
  auto copy = put("IMG_1 (1).jpg", "photo");
  auto scan = scan_and_wait(source);
  auto h = md5_hex("photo");
  // The choice is keyed by the content hash. A path that belongs to the group replaces the ranked
  // choice, so the file with the plain name becomes the one to go.
  auto a = analyse(db(), *scan, {{h, copy}});
  EXPECT_EQ(a.groups[0].keep, copy);
  EXPECT_EQ(a.within, std::vector<std::string>{orig});
  // A path outside the group falls back to the ranking. Accepting it would leave the group without
  // a kept file and put all its members in the plan.
  auto b = analyse(db(), *scan, {{h, "/somewhere/else.jpg"}});
  EXPECT_EQ(b.groups[0].keep, orig);
}

TEST_F(DuplicatesTest, GroupsSortByBytesFreedThenKeptPath) {
  put("small/a.jpg", "ab");
  put("small/b.jpg", "ab");
  put("big/a.jpg", "abcdefgh");
  put("big/b.jpg", "abcdefgh");
  put("three/a.jpg", "abcde");
  put("three/b.jpg", "abcde");
  put("three/c.jpg", "abcde");
  put("tie2/a.jpg", "cd");
  put("tie2/b.jpg", "cd");
  // Freed bytes are the size times the copies beyond the kept one: three frees 5 x 2 = 10, big 8,
  // small and tie2 2 each. Sorting by total size would put big first, with 16 against 15. The tie
  // is settled by the kept path, so small comes before tie2.
  auto a = analyse(db(), *scan_and_wait(source));
  std::vector<std::string> order;
  for (const auto& g : a.groups)
    order.push_back(stdfs::path(g.keep).parent_path().filename().string());
  EXPECT_EQ(order, (std::vector<std::string>{"three", "big", "small", "tie2"}));
}

TEST_F(DuplicatesTest, VanishedFilesAndFilesInsideTheArchiveDropOut) {
  auto a1 = put("a.jpg", "gone soon");
  auto a2 = put("b.jpg", "gone soon");
  auto inside = master / "Personal" / "stray.jpg";
  write_bytes(inside, "gone soon");
  auto scan = recorded({a1, a2, inside.string()});
  // Removed after recording, so the analysis has to look at the disk again. With this file gone
  // and the stray one ruled out as part of the archive, a single file is left, which is no group.
  // The stray file has no media row, so it does not count as a library copy either.
  stdfs::remove(a2);
  auto a = analyse(db(), *scan);
  EXPECT_TRUE(a.groups.empty());
  EXPECT_TRUE(a.both.empty());
  EXPECT_TRUE(inside_archive(db(), inside));
  EXPECT_FALSE(inside_archive(db(), a1));
  EXPECT_FALSE(inside_archive(db(), inside, scratch / "elsewhere"));
}

TEST_F(DuplicatesTest, AnIndexedRowPointingAtTheSourceFileIsNoLibraryCopy) {
  // An in-place index of the source folder names the very file the scan found.
  auto src = put("IMG_3.jpg", "indexed here");
  // The lone file's hash is in the index, but retrieval_link leads back to the file itself.
  // Counting that row as a library copy would put the last copy of the photo in the removal plan.
  db().execute(
      "INSERT INTO media (hash, path, retrieval_link, source_type, file_size) VALUES (?, ?, ?, "
      "'local', ?)",
      {md5_hex("indexed here"), "IMG_3.jpg", src, 12});
  auto a = analyse(db(), *scan_and_wait(source));
  EXPECT_TRUE(a.groups.empty());
  EXPECT_TRUE(a.library.empty());
}

// ---- Removal guards -----------------------------------------------------------------------------

TEST_F(DuplicatesTest, RemovalBlockedForSyncedFolders) {
  // The check goes by the names in the path, in any case and at any depth; these folders need not
  // exist.
  const std::vector<std::string> synced = {"/home/u/OneDrive/Pics", "/home/u/OneDrive - Contoso",
                                           "/home/u/Dropbox",       "/x/GOOGLE DRIVE/y",
                                           "/x/googledrive",        "/x/My Drive/z",
                                           "/x/iCloudDrive",        "/x/icloud drive",
                                           "/x/pCloud Drive",       "/x/Box"};
  for (const auto& root : synced) {
    auto why = removal_blocked(root);
    ASSERT_TRUE(why) << root;
    EXPECT_EQ(*why,
              "This folder is synced by a cloud service; removing files here would also remove "
              "them there. Clean it "
              "up in that service instead.");
  }
  EXPECT_EQ(removal_blocked(source.string()), std::nullopt);
  // Both names contain the name of a service but are not equal to it, so an ordinary folder like
  // these must stay usable.
  auto boxes = source / "Boxes" / "dropboxes";
  stdfs::create_directories(boxes);
  EXPECT_EQ(removal_blocked(boxes.string()), std::nullopt);
}

TEST_F(DuplicatesTest, RemovalBlockedNamesTheKindOfDrive) {
  std::ifstream in("/proc/self/mountinfo");
  std::string info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The expected wording depends on the mount, so the test first makes sure that /dev/shm is a RAM
  // disk and skips itself elsewhere.
  auto shm = platform::find_mount(info, "/dev/shm");
  if (!shm || shm->fs_type != "tmpfs") GTEST_SKIP() << "/dev/shm is not a RAM disk here";
  EXPECT_EQ(removal_blocked("/dev/shm"),
            "This folder is on a RAM disk, which has no Recycle Bin, so nothing is removed here. "
            "Copy the folder to "
            "this PC first, or clean it up by hand.");
  // This file system has no wording of its own, so the general phrase is put into the same
  // sentence.
  EXPECT_EQ(removal_blocked("/proc/self"),
            "This folder is on a drive without a Recycle Bin, which has no Recycle Bin, so nothing "
            "is removed here. "
            "Copy the folder to this PC first, or clean it up by hand.");
}

TEST_F(DuplicatesTest, StartRemovalRefusesBadRequests) {
  auto scan = recorded({put("a.jpg", "x"), put("a (1).jpg", "x")});
  EXPECT_THROW(start_removal(db(), scan, "report"), InvalidChoice);
  try {
    start_removal(db(), scan, "everything");
    FAIL();
  } catch (const InvalidChoice& e) {
    EXPECT_STREQ(e.what(), "choice must be within, library or both");
  }

  // A new scan starts as "scanning". Its list of files is not complete yet, so a plan made from it
  // could miss the copies that matter.
  auto scanning = new_scan(source.string(), "folder");
  register_scan(scanning);
  EXPECT_THROW(start_removal(db(), scanning, "within"), ScanNotReady);

  // The folder is not created and the scan is empty: the name of the root alone is enough for the
  // refusal.
  ScanRecorder synced_rec((scratch / "Dropbox").string());
  auto synced = synced_rec.finish();
  EXPECT_THROW(start_removal(db(), synced, "within"), RemovalBlocked);

  {
    // The removal state is shared with the thread that does the removing, so it is changed under
    // the scan's mutex. A default RemovalState has the status "running", which is what the second
    // request runs into.
    std::lock_guard lock(scan->mutex);
    scan->removal = RemovalState{};  // a removal still running
  }
  try {
    start_removal(db(), scan, "within");
    FAIL();
  } catch (const AlreadyRemoving& e) {
    EXPECT_STREQ(e.what(), "already removing");
  }
  EXPECT_TRUE(stdfs::exists(source / "a (1).jpg"));
}

TEST_F(DuplicatesTest, WithinRemovalMovesTheExtraCopyToTheTrashWithItsInfo) {
  auto keep = put("IMG_1.jpg", "photo one!");
  // Deeper than the other file, but the copy name is compared first, so this is the one to go. The
  // space and the brackets in its path also put the escaping in the trash info to the test.
  auto extra = put("Trip 2020/IMG_1 (1).jpg", "photo one!");
  auto scan = scan_and_wait(source);
  start_removal(db(), scan, "within");
  wait_removal(scan);
  auto r = *snapshot(*scan).removal;
  EXPECT_EQ(r.status, "done") << r.error.value_or("");
  EXPECT_EQ(r.choice, "within");
  EXPECT_EQ(r.total, 1);
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.freed, 10);
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_TRUE(stdfs::exists(keep));
  EXPECT_FALSE(stdfs::exists(extra));

  auto trash = scratch.home().trash();
  EXPECT_EQ(slurp(trash / "files" / "IMG_1 (1).jpg"), "photo one!");
  auto infos = trash_infos(trash);
  ASSERT_EQ(infos.size(), 1u);
  const auto& text = infos["IMG_1 (1).jpg.trashinfo"];
  EXPECT_EQ(text.rfind("[Trash Info]\nPath=", 0), 0u) << text;
  EXPECT_NE(text.find("Path=" + platform::trashinfo_escape(extra) + "\n"), std::string::npos)
      << text;
  // Spaces and brackets are percent-encoded, while the slashes stay as they are.
  EXPECT_NE(text.find("/Trip%202020/IMG_1%20%281%29.jpg\n"), std::string::npos) << text;
  auto date_at = text.find("DeletionDate=");
  ASSERT_NE(date_at, std::string::npos);
  // "DeletionDate=" is 13 characters long, and the date after it takes 19, as in
  // 2020-01-31T12:30:00: dashes at 4 and 7, the T at 10 and colons at 13 and 16.
  std::string date = text.substr(date_at + 13, 19);
  EXPECT_EQ(date.size(), 19u);
  for (size_t i : {4u, 7u}) EXPECT_EQ(date[i], '-');
  EXPECT_EQ(date[10], 'T');
  for (size_t i : {13u, 16u}) EXPECT_EQ(date[i], ':');
}

TEST_F(DuplicatesTest, FileChangedAfterTheScanIsNotRemoved) {
  put("IMG_2.jpg", "original");
  auto extra = put("IMG_2 (1).jpg", "original");
  auto scan = scan_and_wait(source);
  // Both texts are 8 bytes long, so comparing sizes would not notice the edit and the content has
  // to be compared. The skipped file leaves the status at "done": it is a result, not a failure.
  write_bytes(extra, "edited!!");  // same size, other content
  start_removal(db(), scan, "within");
  wait_removal(scan);
  auto r = *snapshot(*scan).removal;
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.removed, 0);
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].path, extra);
  EXPECT_EQ(r.skipped[0].reason, "changed since the scan");
  EXPECT_EQ(slurp(extra), "edited!!");
}

TEST_F(DuplicatesTest, KeptCopyThatChangedBlocksItsWholeGroup) {
  auto keep = put("IMG_3.jpg", "the photo");
  auto c1 = put("IMG_3 (1).jpg", "the photo");
  auto c2 = put("IMG_3 (2).jpg", "the photo");
  auto scan = scan_and_wait(source);
  // The edit keeps the length of 9 bytes. Both extra copies are still intact, but they are now the
  // last ones with the original content, so the group's whole removal is refused and each copy is
  // listed with the same reason.
  write_bytes(keep, "the edit!");
  start_removal(db(), scan, "within");
  wait_removal(scan);
  auto r = *snapshot(*scan).removal;
  EXPECT_EQ(r.removed, 0);
  ASSERT_EQ(r.skipped.size(), 2u);
  for (const auto& s : r.skipped) EXPECT_EQ(s.reason, "the copy to keep couldn't be verified");
  EXPECT_TRUE(stdfs::exists(c1));
  EXPECT_TRUE(stdfs::exists(c2));
}

TEST_F(DuplicatesTest, KeptCopyDeletedBeforeRemovalBlocksRemoval) {
  auto keep = put("IMG_4.jpg", "only two");
  auto extra = put("IMG_4 (1).jpg", "only two");
  auto scan = scan_and_wait(source);

  // Deleted before the removal starts: the extra copy is the last one and stays.
  stdfs::remove(keep);
  start_removal(db(), scan, "within");
  wait_removal(scan);
  // start_removal makes a fresh analysis, which sees a single remaining file and therefore plans
  // nothing.
  EXPECT_EQ(snapshot(*scan).removal->total, 0);
  EXPECT_TRUE(stdfs::exists(extra));

  // Deleted after the plan was made: the removal re-reads the kept copy and stops.
  write_bytes(keep, "only two");
  auto a = analyse(db(), *scan);
  ASSERT_EQ(a.within, std::vector<std::string>{extra});
  stdfs::remove(keep);
  {
    std::lock_guard lock(scan->mutex);
    // Clears the finished state of the first removal, so that what is read below comes from the
    // second run.
    scan->removal.reset();
  }
  // Called directly with the plan made earlier, because start_removal would analyse again and
  // notice the missing file. It works on the calling thread, so the result can be read without
  // waiting.
  detail::run_removal(db(), scan, a, "within");
  auto r = *snapshot(*scan).removal;
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.removed, 0);
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].reason, "the copy to keep couldn't be verified");
  EXPECT_TRUE(stdfs::exists(extra));
}

TEST_F(DuplicatesTest, LibraryRemovalNeedsTheArchiveFile) {
  auto lib = put_archive("IMG_7.jpg", "archived photo");
  auto src = put("IMG_7.jpg", "archived photo");
  auto scan = scan_and_wait(source);
  auto a = analyse(db(), *scan);
  ASSERT_EQ(a.library, std::vector<std::string>{src});

  stdfs::remove(lib);
  // The plan dates from when the archive still had its file. Just before taking the source copy
  // the removal looks for the library copy again, and the media row alone is not accepted as proof
  // that it exists.
  detail::run_removal(db(), scan, a, "library");
  auto r = *snapshot(*scan).removal;
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].reason, "library copy not found");
  EXPECT_TRUE(stdfs::exists(src));

  // Edited in the archive since it was recorded: the source holds the only copy of the original.
  write_bytes(lib, "archived photo, cropped");
  {
    std::lock_guard lock(scan->mutex);
    scan->removal.reset();
  }
  detail::run_removal(db(), scan, a, "library");
  r = *snapshot(*scan).removal;
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].reason, "the library copy has changed");
  EXPECT_EQ(slurp(src), "archived photo");

  // With the archive's file back, the source copy goes and the archive's stays.
  write_bytes(lib, "archived photo");
  start_removal(db(), scan, "library");
  wait_removal(scan);
  r = *snapshot(*scan).removal;
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(stdfs::exists(src));
  EXPECT_EQ(slurp(lib), "archived photo");
}

TEST_F(DuplicatesTest, PathsInsideTheMasterFolderAreNeverRemoved) {
  auto inside1 = master / "Personal" / "Photos" / "2020" / "a.jpg";
  auto inside2 = master / "Personal" / "Photos" / "2020" / "a (1).jpg";
  write_bytes(inside1, "archive twin");
  write_bytes(inside2, "archive twin");
  auto scan = recorded({inside1.string(), inside2.string()});
  auto a = analyse(db(), *scan);
  EXPECT_TRUE(a.groups.empty());

  // Even a plan that names them (the master folder moved in between) leaves them alone.
  Analysis forged;
  // The analysis already filters such paths, so this plan is put together by hand to reach the
  // second check, made by the removal itself for the file it is about to move.
  DuplicateGroup g;
  g.hash = md5_hex("archive twin");
  g.size = 12;
  g.keep = inside1.string();
  g.files = {{inside1.string(), 0}, {inside2.string(), 0}};
  forged.groups.push_back(g);
  forged.within = {inside2.string()};
  detail::run_removal(db(), scan, forged, "within");
  auto r = *snapshot(*scan).removal;
  EXPECT_EQ(r.removed, 0);
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].reason, "it is inside your Orvane archive");
  EXPECT_TRUE(stdfs::exists(inside1));
  EXPECT_TRUE(stdfs::exists(inside2));
}

TEST_F(DuplicatesTest, SkippedListIsCutTo500AndBatchesCarryOn) {
  const int copies = 505;
  // The one name without a copy number, so the ranking keeps it and the 505 others form the plan.
  put("keep/base.jpg", "abc");
  for (int i = 0; i < copies; ++i) put("c/copy" + std::to_string(i) + " (1).jpg", "abc");
  auto scan = scan_and_wait(source);
  // Every extra copy but three changes after the scan.
  for (int i = 3; i < copies; ++i)
    write_bytes(source / "c" / ("copy" + std::to_string(i) + " (1).jpg"), "xyz");
  start_removal(db(), scan, "within");
  wait_removal(scan);
  // 502 copies were changed and 3 were not, so 3 x 3 = 9 bytes are freed. The counts cover the
  // whole plan, with done including the skipped files, while the list of skipped files stops at
  // MAX_SKIPPED to keep the state small.
  auto r = *snapshot(*scan).removal;
  EXPECT_EQ(r.total, copies);
  EXPECT_EQ(r.done, copies);
  EXPECT_EQ(r.removed, 3);
  EXPECT_EQ(r.freed, 9);
  EXPECT_EQ(r.skipped.size(), MAX_SKIPPED);
  EXPECT_TRUE(stdfs::exists(source / "keep" / "base.jpg"));
}

TEST_F(DuplicatesTest, RemovalStateJsonCarriesEveryField) {
  RemovalState s;
  s.choice = "both";
  s.total = 2;
  s.skipped.push_back({"/p", "changed since the scan"});
  // Compares the exact text, so the order of the fields is checked too. Fields not set here show
  // their defaults: status "running", counts of 0 and a null error.
  EXPECT_EQ(s.to_json().dump(),
            R"({"status":"running","choice":"both","done":0,"total":2,"removed":0,"freed":0,)"
            R"("skipped":[{"path":"/p","reason":"changed since the scan"}],"error":null})");
}

}  // namespace
}  // namespace orvane::maintenance
