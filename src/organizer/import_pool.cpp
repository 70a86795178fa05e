/*
 * Runs import jobs on worker threads and hands each result back by its position, with helpers that
 * limit held bytes, reuse read buffers and track folders in use. A submitted job goes from queue_
 * to a worker; if it has a second step, its file waits in halfway_ until a picture slot is free,
 * and otherwise goes straight to done_. take() blocks until its position is in done_, so results
 * can be collected in order even though they finish in any order. Each helper guards its state
 * with its own mutex.
 */
#include "organizer/import_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/log.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

// Zero or a negative request means choosing from the hardware. hardware_concurrency() may return 0
// when the count is unknown, which the clamp turns into 1.
int import_worker_count(int requested) {
  if (requested > 0) return std::min(requested, MAX_IMPORT_WORKERS);
  unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(hardware), 1, MAX_IMPORT_WORKERS);
}

// ---- Budget -------------------------------------------------------------------------------------

void ByteBudget::acquire(uint64_t bytes) {
  std::unique_lock lock(mu_);
  // A request larger than the whole limit would never fit, so it is let in when nothing is held.
  // With a limit of 100 and 80 held, 20 passes and 30 waits; once held_ is 0, even 500 passes.
  cv_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= limit_; });
  held_ += bytes;
}

bool ByteBudget::try_acquire(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (held_ != 0 && held_ + bytes > limit_) return false;
  held_ += bytes;
  return true;
}

void ByteBudget::release(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    // Capped at held_, because the unsigned count would otherwise wrap round to a huge value and
    // block later requests.
    held_ -= std::min(bytes, held_);
  }
  // Waiters ask for different amounts, so waking just one could pick a request that still does not
  // fit while another would.
  cv_.notify_all();
}

BudgetHold::BudgetHold(ByteBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {
  if (budget_) budget_->acquire(bytes_);
}

BudgetHold BudgetHold::try_take(ByteBudget* budget, uint64_t bytes) {
  BudgetHold hold;
  if (budget && budget->try_acquire(bytes)) {
    hold.budget_ = budget;
    hold.bytes_ = bytes;
  }
  return hold;
}

BudgetHold::BudgetHold(BudgetHold&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

BudgetHold& BudgetHold::operator=(BudgetHold&& o) noexcept {
  if (this != &o) {
    // The bytes held so far go back first, or they would stay counted in their budget for good.
    reset();
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

// Clearing budget_ makes a second call harmless: the bytes are released once.
void BudgetHold::reset() {
  if (budget_) budget_->release(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

// ---- Destination folders ------------------------------------------------------------------------

std::vector<fs::path> DestinationFolders::enter(const fs::path& dir) {
  // With only /lib present, entering /lib/2024/05 returns /lib/2024 and then /lib/2024/05, parents
  // first. Each successful call needs a matching leave().
  std::lock_guard lock(mu_);
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path d = dir; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
    missing.push_back(d);
    // A root is its own parent, so without this the loop would not end when the root itself does
    // not exist.
    if (d == d.parent_path()) break;
  }
  std::reverse(missing.begin(), missing.end());
  try {
    fs::create_directories(dir);
  } catch (...) {
    // create_directories may have made some of the parents before it failed.
    remove_empty_locked(missing);
    throw;
  }
  ++users_[dir];
  return missing;
}

void DestinationFolders::leave(const fs::path& dir) {
  std::lock_guard lock(mu_);
  auto it = users_.find(dir);
  if (it != users_.end() && --it->second <= 0) users_.erase(it);
}

void DestinationFolders::remove_unused(const std::vector<fs::path>& created) {
  std::lock_guard lock(mu_);
  remove_empty_locked(created);
}

// Expects mu_ to be held. Goes from the deepest folder up and stops at the first one that is in
// use, not empty or unreadable, since its parents still contain it.
void DestinationFolders::remove_empty_locked(const std::vector<fs::path>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (users_.count(*it)) return;
    std::error_code ec;
    if (!fs::is_directory(*it, ec) || !fs::is_empty(*it, ec) || ec) return;
    fs::remove(*it, ec);
  }
}

// ---- Read buffers -------------------------------------------------------------------------------

void ReadBuffers::take(std::string& data) {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return;
  // The buffer comes with whatever bytes it last held; the swap saves allocating its memory again.
  data.swap(spare_.back());
  spare_.pop_back();
}

void ReadBuffers::give_back(std::string& data) {
  std::string buffer = std::exchange(data, std::string());
  if (buffer.capacity() > KEEP_CAPACITY) return;
  std::lock_guard lock(mu_);
  if (spare_.size() < KEEP_COUNT) spare_.push_back(std::move(buffer));
}

// ---- Pool ---------------------------------------------------------------------------------------

PreparePool::PreparePool(int image_workers, Discard discard)
    : discard_(std::move(discard)), image_workers_(std::max(image_workers, 1)) {
  // One thread more than there are picture slots, so finishing steps can never occupy every worker
  // and keep queued jobs from starting.
  const int threads = image_workers_ + 1;
  threads_.reserve(static_cast<size_t>(threads));
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    {
      // The destructor does not run when a constructor throws, and destroying a joinable
      // std::thread ends the program, so the threads already started are stopped and joined here.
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
  // Steps already running are completed first. After the joins no worker touches halfway_ or
  // done_, so they are read without the lock.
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
  // The result is erased once taken, so a position that was never submitted, or is taken twice,
  // waits forever.
  done_cv_.wait(lock, [&] { return done_.count(position) > 0; });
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
  done_cv_.notify_all();
}

void PreparePool::run() {
  for (;;) {
    std::unique_lock lock(mu_);
    work_cv_.wait(lock, [&] {
      return stopping_ || !queue_.empty() || (!halfway_.empty() && finishing_ < image_workers_);
    });
    if (stopping_) return;
    // Pictures first, earliest in the work order first: they free the bytes held for them and
    // are what the ordered step waits for.
    if (!halfway_.empty() && finishing_ < image_workers_) {
      // Taking the node out of the map lets finish run without the lock while the position travels
      // along as its key.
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
          } catch (...) {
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
    if (outcome.file && queued.finish) {
      {
        // The file is parked rather than finished here, so that the picture limit and the work
        // order decide who finishes it.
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
