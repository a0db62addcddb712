#include "api/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using kv::api::WorkerPool;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerPool, StartsThreadsOnDemandUpToTheCapAndEndsThemWhenIdle) {
  WorkerPool pool(3, 50ms);
  EXPECT_EQ(pool.threads(), 0u);  // nothing runs before the first task
  Gate gate;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 7; ++i) {
    pool.submit([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(kvtest::waitFor([&] { return running == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  gate.open();
  pool.waitIdle();
  EXPECT_EQ(done, 7);
  EXPECT_EQ(most, 3);
  // With nothing to do they end.
  EXPECT_TRUE(kvtest::waitFor([&] { return pool.threads() == 0; }));
  // And start again for the next task.
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  pool.waitIdle();
  EXPECT_TRUE(ran);
}

TEST(WorkerPool, TasksBeyondTheCapRunInOrderOfArrival) {
  WorkerPool pool(1, 1s);
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    pool.submit([&, i] {
      if (i == 0) gate.wait();
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  gate.open();
  pool.waitIdle();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPool, ABlockedTaskDoesNotHoldUpTheNextWhileAThreadIsFree) {
  WorkerPool pool(2, 1s);
  Gate gate;
  std::atomic<bool> quick{false};
  pool.submit([&] { gate.wait(); });
  pool.submit([&] { quick = true; });
  EXPECT_TRUE(kvtest::waitFor([&] { return quick.load(); }));
  gate.open();
}

TEST(WorkerPool, DestructionRunsWhatIsQueued) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(2, 10s);
    Gate gate;
    for (int i = 0; i < 10; ++i) {
      pool.submit([&] {
        gate.wait();
        ++done;
      });
    }
    gate.open();
  }
  EXPECT_EQ(done, 10);
}

TEST(WorkerPool, ATaskThatWaitsPastItsDeadlineGivesWayToItsFallback) {
  WorkerPool pool(1, 1s);
  Gate gate;
  std::atomic<bool> blockerRan{false};
  pool.submit([&] {
    blockerRan = true;
    gate.wait();
  });
  ASSERT_TRUE(kvtest::waitFor([&] { return blockerRan.load(); }));
  const auto now = WorkerPool::Clock::now();
  std::atomic<int> ran{0}, expired{0};
  // Two wait behind the blocked one: the first until now, the second a minute.
  pool.submit([&] { ran += 1; }, now, [&] { expired += 1; });
  pool.submit([&] { ran += 10; }, now + 60s, [&] { expired += 10; });
  // A task without a deadline never expires.
  pool.submit([&] { ran += 100; });
  EXPECT_EQ(pool.expire(now), now + 60s);
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(pool.expire(now), now + 60s);  // an expired task is gone
  EXPECT_EQ(expired, 1);
  gate.open();
  pool.waitIdle();
  EXPECT_EQ(ran, 110);
  // Once started, a task is past expiring.
  EXPECT_EQ(pool.expire(now + 120s), WorkerPool::Clock::time_point::max());
  EXPECT_EQ(expired, 1);
}

}  // namespace
