#pragma once
// The worker threads of an import: they run the per-file work ahead of the ordered step, which
// alone decides duplicates, names, rows and counters.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "organizer/import/prepare.h"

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
  // `budget`, when given, is the one the jobs draw from: it is closed when the pool stops, so a
  // job waiting for room gives up instead of waiting for work that will never be finished.
  PreparePool(int image_workers, Discard discard, ByteBudget* budget = nullptr);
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
  ByteBudget* budget_;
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
