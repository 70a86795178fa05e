#pragma once
// The memory budget of an import: how many bytes of source files its workers may hold at once.
// Closing it lets every waiter go, so that a run being torn down never waits for room that the
// parked work it is discarding holds.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/errors.h"

namespace orvane::organizer {

// The budget was closed while its share was waited for: the work stops.
ORVANE_ERROR_KIND(BudgetClosed, OrvaneError);

// A limit on the bytes the workers hold in memory at once.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t limit) : limit_(limit) {}
  // Waits until `bytes` more fit, or until nothing is held at all. Throws BudgetClosed once the
  // budget is closed.
  void acquire(uint64_t bytes);
  // The same without waiting: false when they do not fit now.
  bool try_acquire(uint64_t bytes);
  void release(uint64_t bytes);
  // Wakes every waiter and refuses every later acquire; releases still count.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t limit_;
  uint64_t held_ = 0;
  bool closed_ = false;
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

}  // namespace orvane::organizer
