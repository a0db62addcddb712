#include "api/shared_round.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(SharedRound, CallersThatOverlapShareOneCallAndNothingIsKeptAfter) {
  kv::api::SharedRound<int> round;
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slowCall = [&] {
    ++calls;
    released.wait();
    return 42;
  };
  std::vector<std::future<int>> callers;
  callers.push_back(std::async(std::launch::async, [&] { return round.run(slowCall); }));
  ASSERT_TRUE(kvtest::waitFor([&] { return calls == 1; }));
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return round.run([&] {
        ++calls;
        return 7;
      });
    }));
  }
  ASSERT_TRUE(kvtest::waitFor([&] { return round.waiters() == 8; }));
  release.set_value();
  for (auto& c : callers) EXPECT_EQ(c.get(), 42);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(round.waiters(), 0u);
  // A caller after the round ends gets a fresh call, not the old answer.
  const int before = calls;
  EXPECT_EQ(round.run([&] {
    ++calls;
    return 5;
  }),
            5);
  EXPECT_EQ(calls, before + 1);
}

TEST(SharedRound, AFailureReachesEveryCallerOfThatRound) {
  kv::api::SharedRound<int> round;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  auto first = std::async(std::launch::async, [&] {
    return round.run([&]() -> int {
      started = true;
      released.wait();
      throw std::runtime_error("controller gone");
    });
  });
  ASSERT_TRUE(kvtest::waitFor([&] { return started.load(); }));
  auto second = std::async(std::launch::async, [&] { return round.run([] { return 1; }); });
  ASSERT_TRUE(kvtest::waitFor([&] { return round.waiters() == 1; }));
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  // The failure is not kept either.
  EXPECT_EQ(round.run([] { return 3; }), 3);
}

}  // namespace
