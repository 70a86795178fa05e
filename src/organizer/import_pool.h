#pragma once
// The per-file work of an import (read, fingerprint, metadata, date, dominant colour, small
// thumbnail and a flushed copy under a hidden name) and the worker threads that run it ahead of
// the ordered step, which alone decides duplicates, names, rows and counters.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "indexer/date_resolver.h"
#include "indexer/exif.h"

namespace orvane::organizer {

// Most worker threads an import uses, whatever the machine has.
inline constexpr int MAX_IMPORT_WORKERS = 64;
// Bytes of source files the workers may hold in memory at once; a file larger than this is still
// read, but alone.
inline constexpr uint64_t IN_FLIGHT_BYTES = 256ULL * 1024 * 1024;
// Items read ahead of the ordered step, per worker; with a single worker, the items it works on
// before the ordered step takes them.
inline constexpr int READ_AHEAD_PER_WORKER = 4;
inline constexpr size_t SEQUENTIAL_READ_AHEAD = 8;

// The number of workers (threads making pictures) for a requested count: `requested` when
// positive, else the machine's hardware threads; at most MAX_IMPORT_WORKERS.
int import_worker_count(int requested);

// One unit of work, ready to be read: a loose file, an unpacked zip member, or an item that could
// not be produced (unreadable zip or member).
struct WorkItem {
  std::filesystem::path file;  // the file to read (for a member: its unpacked copy)
  std::string name;            // file name as it was at the source
  std::string origin_path;     // absolute source path, or "<zip>!/<member name>"
  std::string source_folder;   // name of the folder that held it
  bool from_zip = false;
  std::optional<std::string> error;  // set when the item could not be produced
};

// A file's times: seconds since the Unix epoch for the index, exact nanoseconds for copying them.
struct FileTimes {
  std::optional<double> mtime, ctime, atime;
  std::optional<int64_t> mtime_ns, atime_ns;
};

// A limit on the bytes the workers hold in memory at once.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t limit) : limit_(limit) {}
  // Waits until `bytes` more fit, or until nothing is held at all.
  void acquire(uint64_t bytes);
  // The same without waiting: false when they do not fit now.
  bool try_acquire(uint64_t bytes);
  void release(uint64_t bytes);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t limit_;
  uint64_t held_ = 0;
};

// Holds a share of a budget for as long as it lives.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(ByteBudget* budget, uint64_t bytes);
  // A hold of `bytes` if they fit now; an empty hold otherwise (`held()` false).
  static BudgetHold try_take(ByteBudget* budget, uint64_t bytes);
  bool held() const { return budget_ != nullptr; }
  ~BudgetHold() { reset(); }
  BudgetHold(BudgetHold&& o) noexcept;
  BudgetHold& operator=(BudgetHold&& o) noexcept;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  void reset();

 private:
  ByteBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

// The destination folders workers create for their hidden copies. A folder that turns out to be
// needed by no item is removed again, but never while a worker is about to write into it.
class DestinationFolders {
 public:
  // Creates `dir` and its missing parents and marks it in use; answers the folders it created,
  // outermost first.
  std::vector<std::filesystem::path> enter(const std::filesystem::path& dir);
  void leave(const std::filesystem::path& dir);
  // Removes those of `created` that are empty and not in use, innermost first.
  void remove_unused(const std::vector<std::filesystem::path>& created);

 private:
  void remove_empty_locked(const std::vector<std::filesystem::path>& created);
  std::mutex mu_;
  std::map<std::filesystem::path, int> users_;
};

// Everything the ordered step needs about one file, computed without touching the index.
struct PreparedFile {
  WorkItem item;
  std::optional<std::string> error;  // reading failed: counts as one error
  std::string data;                  // the bytes read; released once the per-file work is done
  bool streamed = false;             // large video: fingerprinted in blocks, copied from disk
  int64_t size = 0;
  std::string hash;
  FileTimes times;  // of the file as found (for a member: its unpacked copy)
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

// Runs per-file work ahead of the ordered step and hands each result back by its position in the
// work order. A job comes in two parts: the first (reading, fingerprinting, copying) and the
// pictures (decoding). At most `image_workers` pictures are made at once, each on a thread of its
// own, and one thread more than that serves the first parts, so that the next files are read
// and fingerprinted while the current ones are decoded. Whatever ends the run, the destructor
// stops the threads and discards every result that was not taken.
class PreparePool {
 public:
  using Job = std::function<PreparedFile()>;
  using Finish = std::function<void(PreparedFile&)>;
  using Discard = std::function<void(PreparedFile&)>;
  PreparePool(int image_workers, Discard discard);
  ~PreparePool();
  PreparePool(const PreparePool&) = delete;
  PreparePool& operator=(const PreparePool&) = delete;

  // `finish`, when given, runs on the first part's result once a picture slot is free.
  void submit(int64_t position, Job job, Finish finish = {});
  // Waits for the result at `position` (which must have been submitted); rethrows the failure of
  // a job that threw.
  PreparedFile take(int64_t position);

 private:
  struct Outcome {
    std::optional<PreparedFile> file;
    std::exception_ptr failure;
  };
  struct Queued {
    Job job;
    Finish finish;
  };
  struct Halfway {
    PreparedFile file;
    Finish finish;
  };
  void run();
  void store(int64_t position, Outcome outcome);

  Discard discard_;
  const int image_workers_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::pair<int64_t, Queued>> queue_;
  std::map<int64_t, Halfway> halfway_;  // first part done, pictures waiting for a slot
  int finishing_ = 0;
  std::map<int64_t, Outcome> done_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvane::organizer
