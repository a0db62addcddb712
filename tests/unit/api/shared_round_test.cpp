#include "api/shared_round.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using Round = kv::api::SharedRound<int>;

// What one caller was told.
struct Told {
  std::mutex mu;
  std::vector<int> values;
  std::vector<std::string> failures;
  std::vector<std::thread::id> threads;

  Round::Done done() {
    return [this](const int* value, const std::exception_ptr& failure) {
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
      if (value != nullptr) {
        values.push_back(*value);
        return;
      }
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return values.size() + failures.size();
  }
};

// Starts each round on a thread of its own, joined at the end.
struct Starter {
  std::vector<std::thread> threads;
  int starts = 0;
  Round::Start start() {
    return [this](std::function<void()> round) {
      ++starts;
      threads.emplace_back(std::move(round));
    };
  }
  ~Starter() {
    for (auto& t : threads) t.join();
  }
};

TEST(SharedRound, CallersThatOverlapShareOneCallAndNothingIsKeptAfter) {
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> answer{42};
  Round round([&] {
    ++calls;
    released.wait();
    return answer.load();
  });
  Starter starter;
  Told told;
  round.join(told.done(), starter.start());
  ASSERT_TRUE(kvtest::waitFor([&] { return calls == 1; }));
  // Eight more join the round in flight: no call, no thread of their own.
  for (int i = 0; i < 8; ++i) round.join(told.done(), starter.start());
  EXPECT_EQ(round.waiters(), 8u);
  EXPECT_EQ(starter.starts, 1);
  EXPECT_EQ(told.count(), 0u);
  release.set_value();
  ASSERT_TRUE(kvtest::waitFor([&] { return told.count() == 9; }));
  EXPECT_EQ(told.values, std::vector<int>(9, 42));
  // Every caller is told on the round's thread.
  for (const auto& t : told.threads) EXPECT_EQ(t, starter.threads[0].get_id());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(round.waiters(), 0u);

  // A caller after the round ends gets a fresh call, not the old answer.
  answer = 5;
  Told later;
  round.join(later.done(), starter.start());
  ASSERT_TRUE(kvtest::waitFor([&] { return later.count() == 1; }));
  EXPECT_EQ(later.values, std::vector<int>{5});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(starter.starts, 2);
}

TEST(SharedRound, AFailureReachesEveryCallerOfThatRoundAndIsNotKept) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<bool> failing{true};
  Round round([&]() -> int {
    if (!failing) return 3;
    started = true;
    released.wait();
    throw std::runtime_error("controller gone");
  });
  Starter starter;
  Told told;
  round.join(told.done(), starter.start());
  ASSERT_TRUE(kvtest::waitFor([&] { return started.load(); }));
  round.join(told.done(), starter.start());
  EXPECT_EQ(round.waiters(), 1u);
  release.set_value();
  ASSERT_TRUE(kvtest::waitFor([&] { return told.count() == 2; }));
  EXPECT_EQ(told.failures, (std::vector<std::string>{"controller gone", "controller gone"}));
  EXPECT_TRUE(told.values.empty());

  failing = false;
  Told next;
  round.join(next.done(), starter.start());
  ASSERT_TRUE(kvtest::waitFor([&] { return next.count() == 1; }));
  EXPECT_EQ(next.values, std::vector<int>{3});
}

TEST(SharedRound, ARoundThatCannotStartFailsItsCallersAndTheNextStartsAgain) {
  std::atomic<int> calls{0};
  Round round([&] { return ++calls; });
  Told told;
  round.join(told.done(), [](std::function<void()>) { throw std::runtime_error("no thread"); });
  // Told at once, on the caller's own thread.
  ASSERT_EQ(told.count(), 1u);
  EXPECT_EQ(told.failures, std::vector<std::string>{"no thread"});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(round.waiters(), 0u);

  // Run on the caller's thread: the caller is told before join returns.
  Told next;
  round.join(next.done(), [](std::function<void()> r) { r(); });
  EXPECT_EQ(next.values, std::vector<int>{1});
}

}  // namespace
