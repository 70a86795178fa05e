#pragma once
// The per-file work of an import, done on the worker pool ahead of the ordered step: read,
// fingerprint, metadata, date, destination, dominant colour and small thumbnail. It never decides
// anything for good and never writes the index.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "indexer/date_resolver.h"
#include "indexer/exif.h"
#include "organizer/import/budget.h"
#include "organizer/import/sources.h"
#include "platform/file_times.h"

namespace orvane::organizer {

// Videos larger than this are fingerprinted and copied in blocks instead of being held in memory.
inline constexpr int64_t STREAM_THRESHOLD = 64LL * 1024 * 1024;

class DestinationFolders;  // placement.h

// Everything the ordered step needs about one file, computed without touching the index.
struct PreparedFile {
  WorkItem item;
  std::optional<std::string> error;  // reading failed: counts as one error
  std::string data;                  // the bytes read; released once the per-file work is done
  bool streamed = false;             // large video: fingerprinted in blocks, copied from disk
  int64_t size = 0;
  std::string hash;
  platform::FileTimes times;  // of the file as found (for a member: its unpacked copy)
  // Metadata is filled only when the file may be imported: its tags (`tags_read`), then its date
  // and destination (`has_metadata`).
  bool tags_read = false;
  bool has_metadata = false;
  std::string media_type;  // "photo" or "video"
  std::string format;
  std::optional<std::string> mime_type;
  indexer::ExifData exif;
  std::optional<int> width, height;
  std::optional<indexer::NaiveDateTime> video_date;  // of a video's movie header
  std::optional<std::string> video_date_read_by;     // VideoMeta::read_by of that date
  std::string dominant_color = "#808080";
  indexer::DateResolution date;
  std::string dest_rel;                   // "Photos/<year>/<name>", "Videos/..." or "Originals/..."
  std::optional<std::string> thumb_jpeg;  // the small thumbnail (photo bytes or a video's frame)
  // The archive copy of a loose file, complete and flushed under a hidden name in its destination
  // folder, waiting for the ordered step to name it or throw it away.
  std::filesystem::path staged_copy;
  bool copy_unflushed = false;            // written, but not yet known to be on stable storage
  std::optional<std::string> copy_error;  // making that copy failed
  std::vector<std::filesystem::path> created_folders;  // made for the copy, outermost first
  // A zip member read ahead keeps its bytes (and their share of the budget) until its turn, when
  // they are unpacked into the staging folder.
  BudgetHold member_hold;
  // A loose file's share of the budget, held while its bytes are.
  BudgetHold data_hold;
  bool pictures_pending = false;  // read and placed; colour and thumbnail still to make
};

// Read buffers of one run, kept for its next files: a fresh one per file would be mapped, zeroed
// and unmapped again every time, which costs more than the read on many threads at once. A file
// is read on one thread and let go on another, so they are shared.
class ReadBuffers {
 public:
  void take(std::string& data);
  void give_back(std::string& data);

 private:
  static constexpr size_t KEEP_CAPACITY = 16 * 1024 * 1024;
  static constexpr size_t KEEP_COUNT = 16;
  std::mutex mu_;
  std::vector<std::string> spare_;
};

// What the per-file work needs to know about the run.
struct PrepareContext {
  db::Database* db = nullptr;  // read-only lookups that spare work on files already in the archive
  bool skip_deleted = true;
  bool dry_run = false;  // no thumbnail, colour or copy: nothing of it would be kept
  // Loose files are copied by the worker into their destination folder below `root` (only inside
  // `master`), under a hidden name; off for moves and dry runs.
  bool copy_ahead = false;
  std::filesystem::path root, master;
  bool flush_copies = false;  // the worker waits for its copy to reach the disk
  ByteBudget* budget = nullptr;
  DestinationFolders* folders = nullptr;
  ReadBuffers* buffers = nullptr;
};

// Reads and fingerprints one file and, unless the archive obviously has it already, gathers its
// metadata, date, destination, colour and thumbnail, and makes its hidden copy. Never touches the
// index; per-file failures land in `error` (reading) or `copy_error`.
PreparedFile prepare_file(WorkItem item, const PrepareContext& ctx);
// The same in two parts: start_file reads, fingerprints, places and copies; finish_prepared makes
// the colour and the thumbnail (decoding the picture, most of the cost) and lets the bytes go.
PreparedFile start_file(WorkItem item, const PrepareContext& ctx);
void finish_prepared(PreparedFile& p, const PrepareContext& ctx);

// Removes what the per-file work made for an item the ordered step does not file: its hidden copy
// and the folders only that copy needed.
void discard_prepared(PreparedFile& p, DestinationFolders* folders);

// The per-file work on a zip member, read from the zip ahead of its turn by a worker: everything
// that needs only its bytes. The date and the destination depend on its unpacked copy, which is
// made at its turn (finish_member), one member at a time.
PreparedFile start_member(const std::filesystem::path& zip, const ZipMember& member,
                          ZipReaders& readers, const PrepareContext& ctx, BudgetHold hold);

// What the file says about itself (type, EXIF or movie header, size in pixels), then its capture
// date and destination.
void read_tags(PreparedFile& p);
void place(PreparedFile& p);

// A member read ahead at its turn: unpacked into the staging folder from the bytes read (the very
// bytes fingerprinted), then dated and placed by that copy like any other member.
template <class Unpack>
void finish_member(PreparedFile& p, Unpack&& unpack) {
  if (!p.item.error) {
    WorkItem unpacked = unpack(p.data);
    p.item.file = unpacked.file;
    p.item.error = unpacked.error;
    if (!p.item.error) {
      p.times = platform::read_file_times(p.item.file);
      if (p.tags_read) place(p);
    }
  }
  p.data = std::string();
  p.member_hold.reset();
}

// Photos are read from the zip ahead; videos need their unpacked file for everything.
bool member_read_ahead(const ZipMember& member);

// The standard MIME type of a file name's extension, absent when unknown.
std::optional<std::string> guess_mime_type(const std::string& filename);

// What the archive knows about a fingerprint.
enum class Known { none, live, deleted_by_user, set_aside };

struct HashLookup {
  Known state = Known::none;
  std::optional<db::Row> row;  // the media row, live or deleted
  bool tombstone = false;      // in deleted_hashes
};

HashLookup lookup_hash(db::Database& db, const std::string& hash);
// Whether content in that state is left out: live, or deleted by the user while `skip_deleted`.
bool should_skip(Known k, bool skip_deleted);

}  // namespace orvane::organizer
