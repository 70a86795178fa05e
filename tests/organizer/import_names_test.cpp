// Source names that are not UTF-8: bytes of an old code page in a Linux file name, zip members
// named in CP437 or in broken UTF-8. The index holds well-formed text, the archive copy gets a
// well-formed name, and the file itself is still read through its real name.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "db/paths.h"
#include "organizer/import/pipeline.h"
#include "support/import_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::organizer;
using orvane::testing::file_md5;
using orvane::testing::iconv_accepts_utf8;
using orvane::testing::TempDir;
using orvane::testing::texts_not_utf8;
using orvane::testing::ZipEntry;
namespace stdfs = std::filesystem;

namespace {

// A fresh archive with its default libraries and a source folder beside it.
class Archive {
 public:
  Archive() {
    master = db::init_orvane(dir / "Master library");
    db_file = master / ".orvane" / "orvane.db";
    db = std::make_unique<db::Database>(db_file);
    db->connect();
    db->init_schema();
    library = resolve_library(*db);
    root = master / "Personal";
    src = dir / "source";
    stdfs::create_directories(src);
  }

  ImportResult run(bool do_move = false, const ProgressCallback& on_progress = {}) {
    stdfs::path s = resolve_path(src);
    db::Row row = get_or_create_source(*db, s);
    return import_source_with_db(*db, row, library, root, s, do_move, false, on_progress);
  }

  // Every file below the library's media folders has a UTF-8 name in each of its components.
  void expect_library_names_utf8() {
    for (const char* top : {"Photos", "Videos", "Originals"})
      for (const auto& f : orvane::testing::tree_files(root / top))
        EXPECT_TRUE(iconv_accepts_utf8(f)) << top << "/" << f;
  }

  // The archive file of every row is there under its row's name, with the row's content.
  void expect_rows_name_their_files() {
    for (const auto& r : db->fetchall("SELECT * FROM media")) {
      stdfs::path f = root / path_from_utf8(r["rel_path"].as_text());
      ASSERT_TRUE(stdfs::is_regular_file(f)) << r["rel_path"].as_text();
      EXPECT_EQ(file_md5(f), r["hash"].as_text());
      EXPECT_EQ(r["path"].as_text(), r["rel_path"].as_text());
    }
  }

  int64_t count(const std::string& sql) { return db->fetchone(sql)->values()[0].as_int(); }

  TempDir dir{"orvane-names"};
  stdfs::path master, db_file, root, src;
  std::unique_ptr<db::Database> db;
  db::Row library;
};

std::string photo(int variant) {
  return orvane::testing::dated_jpeg(2019, 7, 1 + variant, variant);
}

}  // namespace

TEST(ImportNamesValidator, IconvRefusesWhatIsNotUtf8) {
  // The checks below lean on it; it must tell the two apart.
  EXPECT_TRUE(iconv_accepts_utf8("Caf\xC3\xA9 \xF0\x9F\x93\xB7"));
  EXPECT_FALSE(iconv_accepts_utf8("caf\xE9"));
  EXPECT_FALSE(iconv_accepts_utf8("\xC3\x28"));
}

TEST(ImportNames, FolderAndFileNamesThatAreNotUtf8GetTextOfTheirOwn) {
  const std::string holiday = "Ferien \xE9t\xE9";  // Latin-1 bytes, as an old system wrote them
  struct Case {
    const char* label;
    bool do_move;
  };
  for (const Case& c : {Case{"copy", false}, Case{"move", true}}) {
    SCOPED_TRACE(c.label);
    Archive a;
    auto& db = a.db;
    const stdfs::path& src = a.src;
    // Source byte names, and what their index text must be.
    struct File {
      std::string rel;  // below the source, bytes as on disk
      std::string filename, source_folder;
      std::string content;
    };
    const std::vector<File> files = {
        {holiday + "/caf\xE9.jpg", "caf%E9.jpg", "Ferien %E9t%E9", photo(1)},
        // The very text the name above gets, as a real name: both come in, the second as "_1".
        {holiday + "/caf%E9.jpg", "caf%E9.jpg", "Ferien %E9t%E9", photo(2)},
        {"\xFF\xFE.jpg", "%FF%FE.jpg", "source", photo(3)},
        {"ok/Caf\xC3\xA9.jpg", "Caf\xC3\xA9.jpg", "ok", photo(4)},
    };
    for (const auto& f : files) orvane::testing::write_bytes(src / f.rel, f.content);

    ImportResult r = a.run(c.do_move);
    EXPECT_EQ(r.imported, 4);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(texts_not_utf8(a.db_file), std::vector<std::string>{});
    a.expect_library_names_utf8();
    a.expect_rows_name_their_files();

    const std::string src_text = path_text(resolve_path(src));
    for (const auto& f : files) {
      auto row = db->fetchone("SELECT * FROM media WHERE hash = ?", {md5_hex(f.content)});
      ASSERT_TRUE(row) << f.filename;
      EXPECT_EQ((*row)["filename"].as_text(), f.filename);
      EXPECT_EQ((*row)["source_folder"].as_text(), f.source_folder);
      EXPECT_EQ((*row)["origin_path"].as_text(), src_text + "/" + utf8_text(f.rel));
      // The source was read through its real name; a move took exactly that file away.
      EXPECT_EQ(stdfs::exists(src / f.rel), !c.do_move) << f.filename;
    }
    auto names = db->fetchall("SELECT rel_path FROM media ORDER BY rel_path");
    std::set<std::string> rels;
    for (const auto& n : names) rels.insert(n["rel_path"].as_text());
    EXPECT_EQ(rels, (std::set<std::string>{"Photos/2019/%FF%FE.jpg", "Photos/2019/Caf\xC3\xA9.jpg",
                                           "Photos/2019/caf%E9.jpg", "Photos/2019/caf%E9_1.jpg"}));
    auto source = db->fetchone("SELECT root_path FROM sources");
    EXPECT_EQ((*source)["root_path"].as_text(), src_text);

    // The same files once more (a move took them, so they are put back first): all duplicates.
    for (const auto& f : files)
      if (!stdfs::exists(src / f.rel)) orvane::testing::write_bytes(src / f.rel, f.content);
    ImportResult again = a.run(c.do_move);
    EXPECT_EQ(again.imported, 0);
    EXPECT_EQ(again.skipped_dup, 4);
    EXPECT_EQ(again.errors, 0);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM media"), 4);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sources"), 1);
    for (const auto& f : files) EXPECT_TRUE(stdfs::exists(src / f.rel)) << "duplicates stay";
  }
}

TEST(ImportNames, ZipMemberNamesInCp437OrBrokenUtf8AndAZipNamedInLatin1) {
  Archive a;
  const stdfs::path& src = a.src;
  // A zip whose name on disk is not UTF-8, with members of an old packer (names in CP437, no
  // UTF-8 flag) and one of a new one (flagged UTF-8).
  const stdfs::path zip = src / "Urlaub \xE9t\xE9.zip";
  struct Member {
    std::string stored;  // the name's bytes in the zip
    bool raw;            // stored without the UTF-8 flag
    std::string filename, source_folder;
    std::string content;
  };
  const std::vector<Member> members = {
      {"caf\x82.jpg", true, "caf\xC3\xA9.jpg", "Urlaub %E9t%E9", photo(1)},   // CP437 0x82: é
      {"Ordner\x94/bild.jpg", true, "bild.jpg", "Ordner\xC3\xB6", photo(2)},  // 0x94: ö
      // Not UTF-8 (0xC3 without its continuation) and not flagged: read as CP437, 0xC3 is "├".
      {"bad\xC3\x28.jpg", true, "bad\xE2\x94\x9C(.jpg", "Urlaub %E9t%E9", photo(3)},
      {"gr\xC3\xBC\xC3\x9F"
       "e.jpg",
       false,
       "gr\xC3\xBC\xC3\x9F"
       "e.jpg",
       "Urlaub %E9t%E9", photo(4)},
  };
  std::vector<ZipEntry> entries;
  for (const auto& m : members) entries.emplace_back(m.stored, m.content, 1562000000, false, m.raw);
  orvane::testing::write_zip(zip, entries);
  // A name flagged as UTF-8 whose bytes are not: libzip will not read such a zip at all, which
  // must be one clear error and leave the zip alone.
  const stdfs::path flagged = src / "flagged.zip";
  orvane::testing::write_zip(flagged, {ZipEntry("\xC3\xA9\xC3\xA9.jpg", photo(5))});
  orvane::testing::replace_member_name(flagged, "\xC3\xA9\xC3\xA9.jpg", "\xE9\xE9\xE9\xE9.jpg");
  const std::string flagged_md5 = file_md5(flagged);

  std::vector<std::string> failures;
  ImportResult r = a.run(false, [&](int64_t, int64_t, const std::string&, const ImportCounters& c) {
    if (c.last_outcome == ItemOutcome::error) failures.push_back(c.last_error);
  });
  EXPECT_EQ(r.imported, 4);
  EXPECT_EQ(r.errors, 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("Cannot read zip file "), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("flagged.zip"), std::string::npos) << failures[0];
  EXPECT_TRUE(iconv_accepts_utf8(failures[0]));
  EXPECT_EQ(file_md5(flagged), flagged_md5);

  EXPECT_EQ(texts_not_utf8(a.db_file), std::vector<std::string>{});
  a.expect_library_names_utf8();
  a.expect_rows_name_their_files();
  const std::string zip_text = path_text(resolve_path(zip));
  for (const auto& m : members) {
    auto row = a.db->fetchone("SELECT * FROM media WHERE hash = ?", {md5_hex(m.content)});
    ASSERT_TRUE(row) << m.filename;
    EXPECT_EQ((*row)["filename"].as_text(), m.filename);
    EXPECT_EQ((*row)["source_folder"].as_text(), m.source_folder);
    EXPECT_EQ(path_from_utf8((*row)["rel_path"].as_text()).filename(), path_from_utf8(m.filename));
    const std::string origin = (*row)["origin_path"].as_text();
    EXPECT_EQ(origin.rfind(zip_text + "!/", 0), 0u) << origin;
  }
  EXPECT_FALSE(stdfs::exists(a.root / ZIP_STAGING));

  ImportResult again = a.run();
  EXPECT_EQ(again.imported, 0);
  EXPECT_EQ(again.skipped_dup, 4);
  EXPECT_EQ(again.errors, 1);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM media"), 4);
}

TEST(ImportNames, ALabelTypedInAnotherCodePageIsStoredAsText) {
  Archive a;
  db::Row row =
      get_or_create_source(*a.db, resolve_path(a.src), "local", std::string("Fotos \xE9t\xE9"));
  EXPECT_EQ(row["label"].as_text(), "Fotos %E9t%E9");
  EXPECT_EQ(row["name"].as_text(), "Fotos %E9t%E9");
  EXPECT_EQ(texts_not_utf8(a.db_file), std::vector<std::string>{});
}
