// Content that another writer records after the import looked it up and before its batch is
// written: a duplicate (or thrown away before), never an error, and no stray copy in the archive.
// The other writer is a second connection to the same index file, as another program would be.
#include <gtest/gtest.h>

#include <map>

#include "base/crypto.h"
#include "base/fs.h"
#include "db/paths.h"
#include "indexer/media_rows.h"
#include "organizer/import/media_rows.h"
#include "organizer/import/pipeline.h"
#include "support/import_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::organizer;
using orvane::testing::file_md5;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

class ImportMeanwhileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master = db::init_orvane(dir / "Master library");
    db_file = master / ".orvane" / "orvane.db";
    db = std::make_unique<db::Database>(db_file);
    db->connect();
    db->init_schema();
    library = resolve_library(*db);
    root = master / "Personal";
    src = dir / "source";
    stdfs::create_directories(src);
    other = std::make_unique<db::Database>(db_file);
    other->connect();
  }
  void TearDown() override {
    other.reset();
    db.reset();
  }
  // A fresh archive for the next case of a table.
  void start_over() {
    TearDown();
    stdfs::remove_all(dir.path());
    stdfs::create_directories(dir.path());
    SetUp();
  }

  // What another program's import (or the scanner) writes: a live row of that content.
  void other_records(const std::string& hash, std::optional<int64_t> library_id,
                     const std::string& path) {
    indexer::MediaRecord r;
    r.hash = hash;
    r.path = path;
    if (library_id) r.rel_path = path;
    r.library_id = library_id;
    r.filename = stdfs::path(path).filename().string();
    r.media_type = "photo";
    r.format = "jpg";
    r.dominant_color = "#808080";
    indexer::insert_media_row(*other, r);
  }

  int64_t count(const std::string& sql, const db::Params& p = {}) {
    return db->fetchone(sql, p)->values()[0].as_int();
  }

  // Every file of the library's media folders (hidden names included), by content.
  std::multimap<std::string, std::string> library_by_content() {
    std::multimap<std::string, std::string> out;
    for (const char* top : {"Photos", "Videos", "Originals"})
      for (const auto& f : orvane::testing::tree_files(root / top))
        out.emplace(file_md5(root / top / f), std::string(top) + "/" + f);
    return out;
  }

  TempDir dir{"orvane-meanwhile"};
  stdfs::path master, db_file, root, src;
  std::unique_ptr<db::Database> db;
  db::Row library;
  std::unique_ptr<db::Database> other;  // another program's connection to the same index
};

}  // namespace

TEST_F(ImportMeanwhileTest, ContentRecordedByAnotherWriterBeforeTheBatchIsADuplicate) {
  enum class Other { live_row_elsewhere, live_row_naming_this_copy, thrown_away };
  struct Case {
    const char* label;
    Other what;
  };
  for (const Case& c : {Case{"a row outside the library", Other::live_row_elsewhere},
                        Case{"a row naming this very copy", Other::live_row_naming_this_copy},
                        Case{"the user emptied it from the trash", Other::thrown_away}}) {
    SCOPED_TRACE(c.label);
    start_over();
    // One more than a batch: the first item's row waits in the batch written at the 50th import.
    const int n = static_cast<int>(COMMIT_EVERY) + 1;
    std::vector<std::string> contents;
    for (int i = 0; i < n; ++i) {
      contents.push_back(orvane::testing::dated_jpeg(2018, 1 + i % 12, 1 + i % 28, i));
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%03d.jpg", i);
      orvane::testing::write_bytes(src / name, contents.back());
    }
    const std::string first = md5_hex(contents[0]);
    const bool live = c.what != Other::thrown_away;

    ImportCounters at_batch;
    auto on_progress = [&](int64_t processed, int64_t, const std::string&,
                           const ImportCounters& counters) {
      if (processed == 1) {
        // The first file is looked up, placed and waiting for its row: now another writer
        // records its content.
        auto placed = library_by_content();
        ASSERT_EQ(placed.count(first), 1u);
        if (c.what == Other::live_row_elsewhere)
          other_records(first, std::nullopt, "Scanned/IMG_000.jpg");
        else if (c.what == Other::live_row_naming_this_copy)
          other_records(first, library["id"].as_int(), placed.find(first)->second);
        else
          other->execute("INSERT INTO deleted_hashes (hash, filename) VALUES (?, 'IMG_000.jpg')",
                         {first});
      }
      if (processed == COMMIT_EVERY) at_batch = counters;
    };
    db::Row source = get_or_create_source(*db, resolve_path(src));
    ImportResult r = import_source_with_db(*db, source, library, root, resolve_path(src), false,
                                           false, on_progress);

    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.imported, n - 1);
    EXPECT_EQ(r.skipped_dup, live ? 1 : 0);
    EXPECT_EQ(r.skipped_deleted, live ? 0 : 1);
    // The batch written at the 50th import took the first item back; the 50th is an import.
    EXPECT_EQ(at_batch.last_outcome, ItemOutcome::imported);
    EXPECT_EQ(at_batch.imported, COMMIT_EVERY - 1);
    EXPECT_EQ(at_batch.skipped_dup + at_batch.skipped_deleted, 1);

    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE hash = ?", {first}), live ? 1 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), live ? n : n - 1);
    // The first file's copy went, unless the other writer's row names that very file.
    auto files = library_by_content();
    EXPECT_EQ(files.size(),
              static_cast<size_t>(c.what == Other::live_row_naming_this_copy ? n : n - 1));
    EXPECT_EQ(files.count(first), c.what == Other::live_row_naming_this_copy ? 1u : 0u);
    for (const auto& [hash, rel] : files) {
      EXPECT_EQ(rel.find(COPY_TEMP_PREFIX), std::string::npos) << rel;
      EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE hash = ? AND rel_path = ?", {hash, rel}), 1)
          << rel << " has its row";
    }
    EXPECT_EQ(orvane::testing::tree_files(src).size(), static_cast<size_t>(n)) << "source intact";
  }
}

// A moved file whose content another writer recorded meanwhile goes back to its source: the
// archive keeps that content under the other row, and the source loses nothing.
TEST_F(ImportMeanwhileTest, MovedFileWhoseContentWasRecordedMeanwhileGoesBackToItsSource) {
  struct Case {
    const char* label;
    bool source_name_taken;  // another file took the source's name meanwhile
  };
  for (const Case& c : {Case{"its name is free", false}, Case{"its name is taken", true}}) {
    SCOPED_TRACE(c.label);
    start_over();
    const std::string content = orvane::testing::dated_jpeg(2018, 5, 6, 1);
    const std::string hash = md5_hex(content);
    const stdfs::path from = src / "IMG_1.jpg";
    const stdfs::path placed = root / "Photos" / "2018" / "IMG_1.jpg";
    // As the import leaves it: moved into the archive, its row in the batch.
    orvane::testing::write_bytes(placed, content);
    if (c.source_name_taken) orvane::testing::write_bytes(from, "another file");
    indexer::MediaRecord rec;
    rec.hash = hash;
    rec.filename = "IMG_1.jpg";
    rec.path = "Photos/2018/IMG_1.jpg";
    rec.rel_path = rec.path;
    rec.library_id = library["id"].as_int();
    rec.media_type = "photo";
    rec.format = "jpg";
    rec.dominant_color = "#808080";
    rec.origin_path = path_text(from);
    RowBatch batch(*db, true);
    batch.add(rec, placed, from);
    batch.touched(placed.parent_path());

    other_records(hash, library["id"].as_int(), "Photos/2018/elsewhere.jpg");
    std::vector<Superseded> s = batch.commit();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].hash, hash);
    EXPECT_FALSE(s[0].deleted_before);

    EXPECT_FALSE(stdfs::exists(placed));
    const stdfs::path back = c.source_name_taken ? src / "IMG_1_1.jpg" : from;
    ASSERT_TRUE(stdfs::exists(back));
    EXPECT_EQ(file_md5(back), hash);
    if (c.source_name_taken) {
      EXPECT_EQ(orvane::read_file(from), "another file");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE rel_path = 'Photos/2018/elsewhere.jpg'"), 1);
  }
}

// Without another writer the batch writes its row as always.
TEST_F(ImportMeanwhileTest, ABatchThatMeetsNoOtherWriterWritesItsRows) {
  const std::string content = orvane::testing::dated_jpeg(2018, 5, 6, 1);
  const stdfs::path placed = root / "Photos" / "2018" / "IMG_1.jpg";
  orvane::testing::write_bytes(placed, content);
  indexer::MediaRecord rec;
  rec.hash = md5_hex(content);
  rec.path = "Photos/2018/IMG_1.jpg";
  rec.rel_path = rec.path;
  rec.filename = "IMG_1.jpg";
  rec.library_id = library["id"].as_int();
  rec.media_type = "photo";
  rec.format = "jpg";
  rec.dominant_color = "#808080";
  RowBatch batch(*db, true);
  batch.add(rec, placed, src / "IMG_1.jpg");
  EXPECT_TRUE(batch.commit().empty());
  EXPECT_TRUE(stdfs::exists(placed));
  EXPECT_FALSE(stdfs::exists(src / "IMG_1.jpg"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE rel_path = 'Photos/2018/IMG_1.jpg'"), 1);
}
