// The live rate: one reading thread while panels ask, none once they stop.
#include "proxy/traffic_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A stream that says one line per call of its pump, until keepGoing says no.
struct FakeStream {
  std::atomic<int> open{0};
  std::atomic<int> lines{0};
  kv::Status operator()(const std::function<void(std::string_view)>& onLine, const std::function<bool()>& keepGoing) {
    ++open;
    while (keepGoing()) {
      const int n = ++lines;
      onLine(R"({"up":)" + std::to_string(n) + R"(,"down":)" + std::to_string(2 * n) + "}");
      onLine("not a sample");
      std::this_thread::sleep_for(5ms);
    }
    --open;
    return {};
  }
};

TEST(TrafficMonitor, OneStreamWhileAskedNoneWhenIdle) {
  FakeStream stream;
  kv::TrafficMonitor monitor([&](const auto& onLine, const auto& keepGoing) { return stream(onLine, keepGoing); },
                             300ms, 10ms);
  EXPECT_FALSE(monitor.reading());
  EXPECT_EQ(monitor.streamsOpened(), 0u);
  auto first = monitor.ask();
  EXPECT_TRUE(first.samples.empty());
  EXPECT_EQ(first.now.up, 0);
  ASSERT_TRUE(kvtest::waitFor([&] {
    auto v = monitor.ask();
    return v.samples.size() == kv::TrafficMonitor::kSamples && v.samples.front().up > 1;
  }));
  // Two panels asking see the same stream; the window keeps the newest 60.
  auto a = monitor.ask();
  auto b = monitor.ask();
  EXPECT_EQ(monitor.streamsOpened(), 1u);
  EXPECT_EQ(stream.open.load(), 1);
  EXPECT_EQ(a.samples.size(), kv::TrafficMonitor::kSamples);
  EXPECT_GE(b.samples.front().up, a.samples.front().up);
  EXPECT_EQ(a.now.up, a.samples.back().up);
  EXPECT_EQ(a.now.down, 2 * a.now.up);
  EXPECT_EQ(a.samples.back().up - a.samples.front().up, 59);  // the newest 60, in order
  // Nobody asks: the thread and the stream end, the samples go.
  ASSERT_TRUE(kvtest::waitFor([&] { return !monitor.reading(); }));
  EXPECT_EQ(stream.open.load(), 0);
  const int said = stream.lines.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stream.lines.load(), said);
  // The next ask starts afresh.
  EXPECT_TRUE(monitor.ask().samples.empty());
  ASSERT_TRUE(kvtest::waitFor([&] { return !monitor.ask().samples.empty(); }));
  EXPECT_EQ(monitor.streamsOpened(), 2u);
}

TEST(TrafficMonitor, LinesThatAreNoSample) {
  kv::TrafficMonitor::Sample s;
  EXPECT_TRUE(kv::TrafficMonitor::parseLine(R"({"up":5,"down":7,"upTotal":1})", s));
  EXPECT_EQ(s.up, 5);
  EXPECT_EQ(s.down, 7);
  for (const char* bad : {"", "{}", R"({"up":1})", R"({"up":-1,"down":2})", R"({"up":1.5,"down":2})", "[1,2]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(kv::TrafficMonitor::parseLine(bad, s));
  }
}

}  // namespace
