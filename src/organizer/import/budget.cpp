#include "organizer/import/budget.h"

#include <algorithm>
#include <utility>

namespace orvane::organizer {

// ---- Budget -------------------------------------------------------------------------------------

void ByteBudget::acquire(uint64_t bytes) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || held_ == 0 || held_ + bytes <= limit_; });
  if (closed_) throw BudgetClosed("The import stopped before this file was read");
  held_ += bytes;
}

bool ByteBudget::try_acquire(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (closed_ || (held_ != 0 && held_ + bytes > limit_)) return false;
  held_ += bytes;
  return true;
}

void ByteBudget::release(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
  }
  cv_.notify_all();
}

void ByteBudget::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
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
    reset();
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void BudgetHold::reset() {
  if (budget_) budget_->release(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace orvane::organizer
