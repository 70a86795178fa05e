/*
 * Worker threads run each job's first part from queue_, park the result in halfway_ if pictures
 * are still to be made, and put the finished outcome in done_, where take() collects it by
 * position. One mutex guards those containers, the count of picture slots in use and the stop
 * flag; jobs and finishes run with it released. Workers sleep on work_cv_, the ordered step on
 * done_cv_. A failure travels as an exception_ptr and surfaces in take().
 */
#include "organizer/import/pool.h"

#include <algorithm>
#include <utility>

#include "base/errors.h"
#include "base/log.h"

namespace orvane::organizer {

// A request for 100 gives 64. Without a request, a machine reporting 12 threads gives 12, and one
// that reports 0 (count unknown) gives 1.
int import_worker_count(int requested) {
  if (requested > 0) return std::min(requested, MAX_IMPORT_WORKERS);
  unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(hardware), 1, MAX_IMPORT_WORKERS);
}

// ---- Pool ---------------------------------------------------------------------------------------

PreparePool::PreparePool(int image_workers, Discard discard, ByteBudget* budget)
    : discard_(std::move(discard)), budget_(budget), image_workers_(std::max(image_workers, 1)) {
  const int threads = image_workers_ + 1;
  threads_.reserve(static_cast<size_t>(threads));
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    {
      // A constructor that throws gets no destructor call, and destroying a joinable std::thread
      // ends the process, so the threads already started are stopped and joined here.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

PreparePool::~PreparePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();  // not started: nothing to undo
  }
  work_cv_.notify_all();
  // Parked results keep their share of the budget until they are cleared away below, after the
  // join; a job waiting for room would wait for ever.
  if (budget_) budget_->close();
  // Once every worker has ended, halfway_ and done_ can be walked without the lock.
  for (auto& t : threads_) t.join();
  auto clear_away = [this](PreparedFile& file) {
    try {
      if (discard_) discard_(file);
    } catch (const std::exception& e) {
      log("import", "Could not clear away " + file.item.origin_path + ": " + describe_exception(e));
    }
  };
  for (auto& [position, half] : halfway_) clear_away(half.file);
  for (auto& [position, outcome] : done_)
    if (outcome.file) clear_away(*outcome.file);
}

void PreparePool::submit(int64_t position, Job job, Finish finish) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(position, Queued{std::move(job), std::move(finish)});
  }
  work_cv_.notify_one();
}

PreparedFile PreparePool::take(int64_t position) {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return done_.count(position) > 0; });
  // Moved out and erased, so the destructor no longer discards it: what the file owns on disk is
  // now the caller's to place or discard.
  Outcome outcome = std::move(done_.at(position));
  done_.erase(position);
  lock.unlock();
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return std::move(*outcome.file);
}

void PreparePool::store(int64_t position, Outcome outcome) {
  {
    std::lock_guard lock(mu_);
    done_.emplace(position, std::move(outcome));
  }
  // Waiters may want different positions, so waking just one could wake the wrong one.
  done_cv_.notify_all();
}

void PreparePool::run() {
  for (;;) {
    std::unique_lock lock(mu_);
    work_cv_.wait(lock, [&] {
      return stopping_ || !queue_.empty() || (!halfway_.empty() && finishing_ < image_workers_);
    });
    // Work still queued or halfway is left where it is; the destructor deals with it.
    if (stopping_) return;
    // Pictures first, earliest in the work order first: they free the bytes held for them and
    // are what the ordered step waits for.
    if (!halfway_.empty() && finishing_ < image_workers_) {
      // The lowest position is first in the map. Extracting the node lets this thread work on it
      // unlocked while others change the map.
      auto node = halfway_.extract(halfway_.begin());
      ++finishing_;
      lock.unlock();
      Outcome outcome;
      try {
        node.mapped().finish(node.mapped().file);
        outcome.file = std::move(node.mapped().file);
      } catch (...) {
        outcome.failure = std::current_exception();
        // What the first part made is cleared away; the failure reaches the ordered step.
        if (discard_) {
          try {
            discard_(node.mapped().file);
          } catch (const std::exception& e) {
            log("import", "Could not clear away " + node.mapped().file.item.origin_path + ": " +
                              describe_exception(e));
          }
        }
      }
      lock.lock();
      --finishing_;
      done_.emplace(node.key(), std::move(outcome));
      lock.unlock();
      done_cv_.notify_all();
      work_cv_.notify_one();  // a picture slot is free
      continue;
    }
    if (queue_.empty()) continue;
    auto [position, queued] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Outcome outcome;
    try {
      outcome.file = queued.job();
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    // A job that threw has no file, so its finish is skipped and the failure is stored directly.
    if (outcome.file && queued.finish) {
      {
        std::lock_guard relock(mu_);
        halfway_.emplace(position, Halfway{std::move(*outcome.file), std::move(queued.finish)});
      }
      work_cv_.notify_one();
      continue;
    }
    store(position, std::move(outcome));
  }
}

}  // namespace orvane::organizer
