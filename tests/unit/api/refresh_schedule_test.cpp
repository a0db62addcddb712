#include "api/refresh_schedule.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/platform.h"

namespace {

using namespace std::chrono_literals;
using kv::api::RefreshSchedule;
using Clock = std::chrono::system_clock;

// 2026-12-15T04:00:00Z
const Clock::time_point kNow = Clock::from_time_t(1797307200);

TEST(RefreshSchedule, FirstRefreshByTheProfilesAge) {
  struct Case {
    const char* name;
    std::string updatedAt;
    bool onDisk;
    std::chrono::milliseconds want;
  } cases[] = {
      {"an hour old: the rest of the interval", "2026-12-15T03:00:00Z", true, 5h},
      {"just refreshed: a whole interval", "2026-12-15T04:00:00Z", true, 6h},
      {"one interval old: soon", "2026-12-14T22:00:00Z", true, 2min},
      {"a week old: soon", "2026-12-08T04:00:00Z", true, 2min},
      {"almost stale: never sooner than the stale start", "2026-12-14T22:01:00Z", true, 2min},
      {"young, but no profile on disk", "2026-12-15T03:00:00Z", false, 2min},
      {"never refreshed", "", true, 2min},
      {"in the future: the clock is not set", "2026-12-15T05:00:00Z", true, 2min},
      {"unreadable", "yesterday", true, 2min},
      {"not UTC", "2026-12-15T03:00:00+03", true, 2min},
      {"trailing bytes", "2026-12-15T03:00:00Zx", true, 2min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefreshSchedule(6h).first(c.updatedAt, c.onDisk, kNow), c.want);
  }
  // An interval shorter than the stale start (tests) is never waited past.
  EXPECT_EQ(RefreshSchedule(30s).first("", true, kNow), 30s);
}

TEST(RefreshSchedule, FailuresAreTriedAgainAfterOneFiveFifteenAndSixtyMinutes) {
  RefreshSchedule s(6h);
  std::vector<std::chrono::milliseconds> waits;
  for (bool ok : {true, false, false, false, false, false, false, false, true, false, true})
    waits.push_back(s.after(ok));
  const std::vector<std::chrono::milliseconds> want = {
      6h,                        // success: the interval
      1min, 5min, 15min, 60min,  // four quick tries
      6h,                        // back on the interval
      1min, 5min,                // the interval's refresh failed too: the series again
      6h,                        // success resets it
      1min, 6h,
  };
  EXPECT_EQ(waits, want);

  RefreshSchedule shortInterval(10min);
  EXPECT_EQ(shortInterval.after(false), 1min);
  EXPECT_EQ(shortInterval.after(false), 5min);
  EXPECT_EQ(shortInterval.after(false), 10min);  // never longer than the interval
}

TEST(ClockBeforeBuild, ComparesWithTheBuildDate) {
  const auto built = Clock::from_time_t(static_cast<std::time_t>(kv::kBuildEpoch));
  EXPECT_TRUE(kv::api::clockBeforeBuild(Clock::from_time_t(0)));  // 1970: no RTC, no NTP yet
  EXPECT_TRUE(kv::api::clockBeforeBuild(built - 1s));
  EXPECT_FALSE(kv::api::clockBeforeBuild(built));
  EXPECT_FALSE(kv::api::clockBeforeBuild(built + 24h));
  // The build is this source's commit: it lies in the past, and after 2020.
  EXPECT_GT(kv::kBuildEpoch, 1577836800);
  EXPECT_FALSE(kv::api::clockBeforeBuild(Clock::now()));
}

}  // namespace
