// Calls gathered into one run of a job.
#include "api/apply_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Calls made while a run is under way wait for the next run, and share it.
TEST(ApplyBatch, CallsDuringARunShareTheNextRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  kv::api::ApplyBatch<int> batch(
      [&] {
        const int n = ++runs;
        while (n == 1 && !release) std::this_thread::sleep_for(1ms);
        return n;
      },
      0ms, 0ms);
  int a = 0, b = 0, c = 0;
  std::thread first([&] { a = batch.run(); });
  ASSERT_TRUE(kvtest::waitFor([&] { return runs == 1; }));
  std::thread second([&] { b = batch.run(); });
  std::thread third([&] { c = batch.run(); });
  ASSERT_TRUE(kvtest::waitFor([&] { return batch.inside() == 3; }));
  EXPECT_EQ(runs, 1);  // nothing runs beside the run under way
  release = true;
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(batch.inside(), 0u);
  // A later call is a run of its own.
  EXPECT_EQ(batch.run(), 3);
}

}  // namespace
