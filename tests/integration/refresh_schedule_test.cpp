// The background refresh of an in-process agent, driven by an injected
// clock and timer instead of sleeps: when the first refresh comes, how a
// failed one is tried again, and what the log says while the router's clock
// is not set.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include "core/platform.h"
#include "harness.h"
#include "provider_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using kvtest::Agent;

// Stands in for the refresh task's timer. Each wait is recorded and held
// until the test lets the task go on; the fake clock then moves on by the
// wait's length, so the refresh that follows sees the time it would see.
class SteppedTimer {
 public:
  explicit SteppedTimer(Clock::time_point start) : now_(start) {}

  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0 || stopped_; });
    if (stopped_) return false;
    --released_;
    now_ += d;
    return true;
  }
  Clock::time_point now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void setNow(Clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // The n-th wait the task asked for (from 0), once it has asked for it.
  std::chrono::milliseconds waitNumber(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return waits_.size() > n; })) return std::chrono::milliseconds(-1);
    return waits_[n];
  }
  // Ends the current wait (one refresh runs) and returns the next wait.
  std::chrono::milliseconds step() {
    size_t next;
    {
      std::lock_guard lock(mu_);
      ++released_;
      next = waits_.size();
    }
    cv_.notify_all();
    return waitNumber(next);
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point now_;
  std::vector<std::chrono::milliseconds> waits_;
  int released_ = 0;
  bool stopped_ = false;
};

// Puts the stepped timer and its clock into the agent's refresh task and
// starts the background tasks; on the way out the timer lets the task end.
class SteppedRefresh {
 public:
  SteppedRefresh(Agent& a, Clock::time_point start) : agent_(a), timer(std::make_shared<SteppedTimer>(start)) {
    a.server->clock = [t = timer] { return t->now(); };
    a.server->refreshTimer = [t = timer](std::chrono::milliseconds d) { return t->wait(d); };
    a.server->startBackgroundTasks(6h, 45min);
  }
  ~SteppedRefresh() {
    timer->stop();
    agent_.server->stopBackgroundTasks();
  }

 private:
  Agent& agent_;

 public:
  std::shared_ptr<SteppedTimer> timer;
};

// The "auto-refresh error: " lines of a log, without their time stamps.
std::vector<std::string> refreshErrors(const std::string& log) {
  std::vector<std::string> lines;
  static const std::regex line(R"(auto-refresh error: ([^\n]*))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    lines.push_back((*it)[1]);
  }
  return lines;
}

const Clock::time_point kBeforeBuild = Clock::from_time_t(static_cast<std::time_t>(kv::kBuildEpoch)) - 24h * 400;

TEST(BackgroundRefresh, RetriesAFailureSoonAndNamesAnUnsetClock) {
  kvtest::ProviderProcess provider;
  const std::string working = provider.base() + "/s/demo/router";
  // https:// to the plain-HTTP service: the TLS handshake fails, as every
  // one does before NTP has set the clock.
  const std::string tlsFails = "https://127.0.0.1:" + std::to_string(provider.port) + "/s/demo/router";
  const std::string nobody = "http://127.0.0.1:" + std::to_string(kvtest::freePort()) + "/s/demo/router";
  Agent a(kvtest::withState(R"({"sub_url":")" + tlsFails + R"(","enabled":false})"));

  ::testing::internal::CaptureStderr();
  std::vector<std::chrono::milliseconds> waits;
  {
    SteppedRefresh refresh(a, kBeforeBuild);  // a router without a clock, just booted
    SteppedTimer& timer = *refresh.timer;
    waits.push_back(timer.waitNumber(0));  // never refreshed: soon after start
    for (int i = 0; i < 5; ++i) waits.push_back(timer.step());

    // NTP has answered and the link works: the next refresh succeeds.
    timer.setNow(Clock::now());
    a.state->update([&](kv::StateData& s) { s.SubURL = working; });
    waits.push_back(timer.step());
    EXPECT_NE(a.state->Snapshot().SubUpdatedAt, "");
    EXPECT_TRUE(kvtest::exists(a.dataDir + "/config.yaml"));

    // With the clock set, failures are told as they are.
    a.state->update([&](kv::StateData& s) { s.SubURL = tlsFails; });
    waits.push_back(timer.step());
    a.state->update([&](kv::StateData& s) { s.SubURL = nobody; });
    waits.push_back(timer.step());
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2min, 1min, 5min, 15min, 60min, 6h, 6h, 1min, 5min}));

  auto errors = refreshErrors(log);
  ASSERT_EQ(errors.size(), 7u) << log;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(errors[i].starts_with("часы роутера не установлены: https://127.0.0.1:")) << errors[i];
  }
  EXPECT_TRUE(errors[5].starts_with("https://127.0.0.1:")) << errors[5];
  EXPECT_EQ(errors[5].find("часы"), std::string::npos);
  EXPECT_TRUE(errors[6].starts_with(nobody.substr(0, nobody.find("/s/")))) << errors[6];
}

TEST(BackgroundRefresh, FirstRefreshFollowsTheProfilesAge) {
  kvtest::ProviderProcess provider;
  const Clock::time_point now = Clock::from_time_t(1797307200);  // 2026-12-15T04:00:00Z
  struct Case {
    const char* name;
    const char* updatedAt;
    bool profileOnDisk;
    std::chrono::milliseconds want;
    std::string profile = "# profile\n";
  } cases[] = {
      {"refreshed an hour ago", "2026-12-15T03:00:00Z", true, 5h},
      {"refreshed a day ago", "2026-12-14T04:00:00Z", true, 2min},
      {"profile missing", "2026-12-15T03:00:00Z", false, 2min},
      // An older agent's profile the core may no longer start on: as good as none.
      {"profile with a path outside the core's files", "2026-12-15T03:00:00Z", true, 2min,
       "rule-providers:\n  a:\n    type: http\n    path: ./rules/a.yaml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a(kvtest::withState(R"({"sub_url":")" + provider.base() + R"(/s/demo/router","sub_updated_at":")" +
                              c.updatedAt + R"("})"));
    if (c.profileOnDisk) kvtest::writeText(a.dataDir + "/config.yaml", c.profile, 0600);
    SteppedRefresh refresh(a, now);
    EXPECT_EQ(refresh.timer->waitNumber(0), c.want);
  }
}

}  // namespace
