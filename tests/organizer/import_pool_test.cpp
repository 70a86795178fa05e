// The worker pool of an import: the next files' first parts run while a picture is being made,
// never more pictures at once than asked, every result at its position, and nothing made for a
// result that was not taken is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "organizer/import/pool.h"

using namespace orvane::organizer;
using namespace std::chrono_literals;

namespace {

PreparedFile named(const std::string& name) {
  PreparedFile p;
  p.item.name = name;
  p.item.origin_path = name;
  return p;
}

// Which results were cleared away, by name.
struct Discarded {
  std::mutex mu;
  std::set<std::string> names;
  PreparePool::Discard hook() {
    return [this](PreparedFile& p) {
      std::lock_guard lock(mu);
      names.insert(p.item.name);
    };
  }
  std::set<std::string> get() {
    std::lock_guard lock(mu);
    return names;
  }
};

}  // namespace

TEST(PreparePool, OneWorkerReadsTheNextFileWhileThePictureIsMade) {
  std::mutex mu;
  std::condition_variable cv;
  bool second_read = false;
  bool overlapped = false;
  PreparePool pool(1, nullptr);
  pool.submit(
      0, [] { return named("a"); },
      [&](PreparedFile&) {
        // Waits (briefly) for the second file's first part: it can only come while this runs
        // if the first parts have a thread of their own.
        std::unique_lock lock(mu);
        overlapped = cv.wait_for(lock, 5s, [&] { return second_read; });
      });
  pool.submit(
      1,
      [&] {
        {
          std::lock_guard lock(mu);
          second_read = true;
        }
        cv.notify_all();
        return named("b");
      },
      [](PreparedFile&) {});
  EXPECT_EQ(pool.take(0).item.name, "a");
  EXPECT_EQ(pool.take(1).item.name, "b");
  EXPECT_TRUE(overlapped);
}

TEST(PreparePool, NeverMorePicturesAtOnceThanWorkersAndEveryResultAtItsPosition) {
  for (int workers : {1, 3}) {
    std::atomic<int> running{0}, most{0};
    PreparePool pool(workers, nullptr);
    const int count = 24;
    for (int i = 0; i < count; ++i) {
      pool.submit(
          i,
          [i] {
            // Later positions finish their first part sooner, so they come back out of order.
            std::this_thread::sleep_for(std::chrono::microseconds((count - i) * 50));
            return named(std::to_string(i));
          },
          [&](PreparedFile& p) {
            int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(2ms);
            p.dominant_color = "#" + p.item.name;
            --running;
          });
    }
    for (int i = 0; i < count; ++i) {
      PreparedFile p = pool.take(i);
      EXPECT_EQ(p.item.name, std::to_string(i));
      EXPECT_EQ(p.dominant_color, "#" + std::to_string(i));
    }
    EXPECT_LE(most.load(), workers);
    EXPECT_GE(most.load(), 1);
  }
}

TEST(PreparePool, FailuresReachTheTakerAndWhatWasNotTakenIsClearedAway) {
  Discarded discarded;
  std::mutex mu;
  std::condition_variable cv;
  bool last_made = false;
  {
    PreparePool pool(2, discarded.hook());
    pool.submit(
        0, [] { return named("fine"); }, [](PreparedFile&) {});
    pool.submit(1, []() -> PreparedFile { throw std::runtime_error("first part failed"); });
    pool.submit(
        2, [] { return named("picture fails"); },
        [](PreparedFile&) { throw std::runtime_error("picture failed"); });
    pool.submit(
        3, [] { return named("never taken"); },
        [&](PreparedFile&) {
          {
            std::lock_guard lock(mu);
            last_made = true;
          }
          cv.notify_all();
        });
    EXPECT_EQ(pool.take(0).item.name, "fine");
    EXPECT_THROW(
        {
          try {
            pool.take(1);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "first part failed");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_THROW(pool.take(2), std::runtime_error);
    // The failed picture's first part made something; it is cleared away at once.
    EXPECT_EQ(discarded.get(), std::set<std::string>{"picture fails"});
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return last_made; }));
  }
  EXPECT_EQ(discarded.get(), (std::set<std::string>{"picture fails", "never taken"}));
}

namespace {

// Runs `body` on a thread of its own and waits for it; a body that does not return within a
// bound far beyond any slow machine is a hang, which ends the test binary with a failure
// (the stuck thread cannot be joined).
void within_watchdog(const std::function<void()>& body) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    body();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, 120s, [&] { return done; })) {
    std::fprintf(stderr, "the pool did not stop: hang\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  lock.unlock();
  t.join();
}

}  // namespace

// A pool torn down while one job waits for room in the budget that a parked result holds (its
// first part done, its picture not yet started) stops all the same: the waiting job gives up.
TEST(PreparePool, StopsWhileAJobWaitsForRoomThatParkedResultsHold) {
  for (int round = 0; round < 30; ++round) {
    ByteBudget budget(100);
    Discarded discarded;
    std::mutex mu;
    std::condition_variable cv;
    bool gate_open = false;
    std::atomic<bool> waiting_for_room{false};
    auto held = [&budget](const std::string& name, uint64_t bytes) {
      PreparedFile p = named(name);
      p.data_hold = BudgetHold(&budget, bytes);
      return p;
    };
    std::thread opener;
    within_watchdog([&] {
      PreparePool pool(1, discarded.hook(), &budget);
      // The first picture waits at the gate, so the second result parks with its 40 bytes.
      pool.submit(
          0, [&] { return held("first", 40); },
          [&](PreparedFile& p) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return gate_open; });
            p.data_hold.reset();
          });
      pool.submit(
          1, [&] { return held("parked", 40); }, [](PreparedFile& p) { p.data_hold.reset(); });
      // 40 + 40 + 70 does not fit, nor does 40 + 70 once the first picture is done.
      pool.submit(
          2,
          [&] {
            waiting_for_room = true;
            return held("waits", 70);
          },
          [](PreparedFile& p) { p.data_hold.reset(); });
      while (!waiting_for_room) std::this_thread::yield();
      std::this_thread::sleep_for(2ms);
      // The gate opens only while the pool is being torn down.
      opener = std::thread([&] {
        std::this_thread::sleep_for(2ms);
        std::lock_guard lock(mu);
        gate_open = true;
        cv.notify_all();
      });
    });  // ~PreparePool
    opener.join();
    EXPECT_TRUE(discarded.get().count("parked")) << round;
  }
}

TEST(ByteBudget, ClosingWakesWaitersAndRefusesLaterShares) {
  ByteBudget budget(10);
  BudgetHold first(&budget, 8);
  std::atomic<bool> refused{false};
  std::thread waiter([&] {
    try {
      BudgetHold more(&budget, 5);
    } catch (const BudgetClosed&) {
      refused = true;
    }
  });
  std::this_thread::sleep_for(5ms);
  budget.close();
  waiter.join();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(BudgetHold::try_take(&budget, 1).held());
  EXPECT_THROW(BudgetHold(&budget, 1), BudgetClosed);
}
