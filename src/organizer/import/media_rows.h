#pragma once
// The import's rows. A filed item's row waits in a batch until the batch is written, in one short
// transaction, right after the batch's files and folders are flushed: a committed row never
// points at a name the disk has not recorded, and no other writer waits behind the file work.
// The rows themselves go through the one writer of media rows (indexer/media_rows).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/database.h"
#include "indexer/media_rows.h"
#include "organizer/import/prepare.h"

namespace orvane::organizer {

// The row of a filed item, from what the per-file work found and where it was placed.
indexer::MediaRecord media_record(const PreparedFile& p, const std::string& rel, bool has_thumb,
                                  std::optional<int64_t> source_id,
                                  std::optional<int64_t> library_id);

// A row a batch did not write because, by the time it was written, the index held its content:
// another writer (another program's import, the scanner) recorded it after the item was looked
// up. It counts as a duplicate, or as thrown away before, instead of an import.
struct Superseded {
  std::string hash;
  bool deleted_before = false;
};

class RowBatch {
 public:
  // `skip_deleted` as for the run: whether content the user threw away meanwhile stays out.
  RowBatch(db::Database& db, bool skip_deleted) : db_(db), skip_deleted_(skip_deleted) {}

  // Filed earlier in this batch: its fingerprint, its place in the library.
  bool holds_hash(const std::string& hash) const { return hashes_.count(hash) > 0; }
  bool holds_rel(const std::string& rel) const { return rels_.count(rel) > 0; }
  size_t size() const { return rows_.size(); }

  // `placed` is the archive file the row is for; `moved_from` the source it was moved from (a
  // moved loose file), where it goes back should the row be superseded. `replaces` is the set-aside
  // or deleted row of the same content, and `trashed` its file in the trash: both give way only in
  // the transaction that records the new row.
  void add(indexer::MediaRecord row, std::filesystem::path placed,
           std::optional<std::filesystem::path> moved_from = std::nullopt,
           std::optional<int64_t> replaces = std::nullopt, std::string trashed = {});
  // A folder that received a file of this batch.
  void touched(const std::filesystem::path& dir) { dirs_.insert(dir); }

  // Flushes the touched folders, then writes every row of the batch in one transaction, then
  // removes the replaced items' trashed files. A row whose content the index holds by then is not
  // written; its file goes (a moved one back to its source) unless a row names that very file,
  // and it is answered. Throws on a failed flush or write; the batch's files stay where they are
  // (the next run adopts them) and its rows are not recorded.
  std::vector<Superseded> commit();

 private:
  struct Pending {
    indexer::MediaRecord row;
    std::filesystem::path placed;
    std::optional<std::filesystem::path> moved_from;
    std::optional<int64_t> replaces;
    std::string trashed;
  };
  // Decides, inside the batch's transaction, whether `p` may still be written (updating what it
  // replaces) or what it counts as instead.
  std::optional<Superseded> recheck(Pending& p);
  void clear_away(const Pending& p, bool file_is_recorded);

  db::Database& db_;
  bool skip_deleted_;
  std::vector<Pending> rows_;
  std::set<std::string> hashes_, rels_;
  std::set<std::filesystem::path> dirs_;
};

}  // namespace orvane::organizer
